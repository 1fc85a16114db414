import { useEffect, useState } from 'react';
import { OutsideText } from './Common.jsx';
import { normalizeError } from '../lib/client.js';
import { isRecord, listOf, textOf } from '../lib/read.js';

// How devices reach this host, as it stands: no public relay exists, so
// without a private relay the host is registered at (or a relay some device is
// using right now) a device that cannot reach the host directly cannot reach
// it at all, and the row must not promise otherwise. A note is a list of
// parts whose odd entries are texts from outside.
const RELAY_STATES = new Set(['default', 'invalid', 'configured', 'connecting', 'registered', 'failed']);
const DIRECT_ONLY = '设备需能直接连到这台主机';

// The shell's relay state, or null from a shell that does not send one (or
// sends it ill-shaped): the row then reads the stored settings alone.
function relayStateOf(settings) {
  const state = isRecord(settings) ? settings.relay_state : null;
  if (!isRecord(state) || !RELAY_STATES.has(state.state)) return null;
  return { state: state.state, reason: textOf(state.reason), item: textOf(state.keyring_item) };
}

function withoutPrivateRelay(snapshot) {
  const relayed = listOf(snapshot.devices).some(
    (device) => device.connection === 'online' && device.path_kind === 'relay',
  );
  if (relayed) return { title: '优先直连 · 中继', note: ['直连不可用时通过中继连接，已有设备经由中继在线。'] };
  return {
    title: '仅直连',
    note: [`${DIRECT_ONLY}（例如在同一网络中）。本版本不提供公共中继，使用移动数据的手机可能无法连接。`],
  };
}

export function connectionText(relay, snapshot) {
  if (relay === undefined) return { title: '优先直连', note: ['正在读取中继配置…'] };
  if (relay.failure) return { title: '连接方式未知', note: [relay.failure.message] };
  const { settings } = relay;
  const url = isRecord(settings) && settings.enabled === true ? textOf(settings.relay_url) : '';
  const state = relayStateOf(settings);
  const working = { title: '优先直连 · 私有中继', note: ['直连不可用时通过私有中继 ', url, ' 连接。'] };
  switch (state?.state) {
    case 'invalid':
      return {
        title: '私有中继设置无效',
        note: ['钥匙串项目 ', state.item, ' 无法使用：', state.reason, `。主机改用默认设置，${DIRECT_ONLY}。`],
      };
    case 'configured':
      return {
        title: '私有中继尚未启用',
        note: ['私有中继 ', url, ` 已保存，重新启动应用后生效；在此之前${DIRECT_ONLY}。`],
      };
    case 'connecting':
      return { title: '正在连接私有中继', note: ['正在连接私有中继 ', url, `，连接成功前${DIRECT_ONLY}。`] };
    case 'failed':
      return {
        title: '私有中继不可用',
        note: ['无法连接私有中继 ', url, '：', state.reason, `。在此期间${DIRECT_ONLY}。`],
      };
    case 'registered':
      return working;
    case 'default':
      return withoutPrivateRelay(snapshot);
    default:
      return url !== '' ? working : withoutPrivateRelay(snapshot);
  }
}

export default function ConnectionRow({ api, snapshot }) {
  // undefined while reading, then {settings} or {failure}; read again on every
  // change notice, keeping the last answer on screen meanwhile.
  const [relay, setRelay] = useState(undefined);
  const [changes, setChanges] = useState(0);
  useEffect(() => {
    let live = true;
    let stop = null;
    api.onChanged(() => setChanges((count) => count + 1)).then((remove) => {
      if (live) stop = remove;
      else remove();
    });
    return () => {
      live = false;
      stop?.();
    };
  }, [api]);
  useEffect(() => {
    let live = true;
    api.networkSettings().then(
      (settings) => live && setRelay({ settings }),
      (failure) => live && setRelay({ failure: normalizeError(failure) }),
    );
    return () => {
      live = false;
    };
  }, [api, changes]);
  const { title, note } = connectionText(relay, snapshot);
  return (
    <div className="setting-row connection">
      <div className="setting-label">连接方式</div>
      <div className="setting-title">{title}</div>
      <p className="setting-note">
        {note.map((part, index) =>
          index % 2 === 1 ? <OutsideText key={index} text={part} /> : part,
        )}
      </p>
    </div>
  );
}
