import { useEffect, useState } from 'react';
import { OutsideText } from './Common.jsx';
import { normalizeError } from '../lib/client.js';
import { isRecord, listOf, textOf } from '../lib/read.js';

// How devices reach this host, as it stands: no public relay exists, so
// without a private relay (or a relay some device is using right now) a
// device that cannot reach the host directly cannot reach it at all, and the
// row must not promise otherwise.
export function connectionText(relay, snapshot) {
  if (relay === undefined) return { title: '优先直连', note: '正在读取中继配置…' };
  if (relay.failure) return { title: '连接方式未知', note: relay.failure.message };
  const privateRelay = isRecord(relay.settings) && relay.settings.enabled === true
    ? textOf(relay.settings.relay_url)
    : '';
  if (privateRelay !== '') {
    return { title: '优先直连 · 私有中继', note: ['直连不可用时通过私有中继 ', privateRelay, ' 连接。'] };
  }
  const relayed = listOf(snapshot.devices).some(
    (device) => device.connection === 'online' && device.path_kind === 'relay',
  );
  if (relayed) return { title: '优先直连 · 中继', note: '直连不可用时通过中继连接，已有设备经由中继在线。' };
  return {
    title: '仅直连',
    note: '设备需能直接连到这台主机（例如在同一网络中）。本版本不提供公共中继，使用移动数据的手机可能无法连接。',
  };
}

export default function ConnectionRow({ api, snapshot }) {
  // undefined while reading, then {settings} or {failure}.
  const [relay, setRelay] = useState(undefined);
  useEffect(() => {
    let live = true;
    api.networkSettings().then(
      (settings) => live && setRelay({ settings }),
      (failure) => live && setRelay({ failure: normalizeError(failure) }),
    );
    return () => {
      live = false;
    };
  }, [api]);
  const { title, note } = connectionText(relay, snapshot);
  return (
    <div className="setting-row connection">
      <div className="setting-label">连接方式</div>
      <div className="setting-title">{title}</div>
      <p className="setting-note">
        {Array.isArray(note) ? (
          <>
            {note[0]}
            <OutsideText text={note[1]} />
            {note[2]}
          </>
        ) : (
          note
        )}
      </p>
    </div>
  );
}
