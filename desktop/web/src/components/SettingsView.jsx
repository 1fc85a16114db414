import { useEffect, useRef, useState } from 'react';
import ConnectionRow from './ConnectionRow.jsx';
import { ErrorBanner, OutsideText } from './Common.jsx';
import { normalizeError } from '../lib/client.js';
import { isRecord, textOf } from '../lib/read.js';

export default function SettingsView({ api, snapshot, onExit, onSaved }) {
  const [entered, setEntered] = useState(() => ({
    device_name: textOf(isRecord(snapshot.settings) ? snapshot.settings.device_name : null),
  }));
  const [autostart, setAutostart] = useState(null);
  const [busy, setBusy] = useState(false);
  const [saved, setSaved] = useState(false);
  const [error, setError] = useState(null);
  const mounted = useRef(true);

  const readAutostart = async () => {
    try {
      const answer = await api.getAutostart();
      if (mounted.current) setAutostart(answer.enabled);
      return true;
    } catch (failure) {
      if (mounted.current) setError(normalizeError(failure));
      return false;
    }
  };

  useEffect(() => {
    mounted.current = true;
    readAutostart();
    return () => {
      mounted.current = false;
    };
  }, [api]);

  const name = entered.device_name ?? '';
  const current = snapshot.settings?.device_name;
  const canSave = !busy && name.trim() !== '' && name !== current;

  const save = async () => {
    setBusy(true);
    setSaved(false);
    setError(null);
    try {
      await api.updateSettings({ device_name: name.trim() });
      if (mounted.current) setSaved(true);
      onSaved();
    } catch (failure) {
      if (mounted.current) setError(normalizeError(failure));
    }
    if (mounted.current) setBusy(false);
  };

  const toggle = async () => {
    if (autostart === null) return;
    setBusy(true);
    setError(null);
    try {
      const answer = await api.setAutostart(!autostart);
      if (mounted.current) setAutostart(answer.enabled);
    } catch (failure) {
      if (mounted.current) setError(normalizeError(failure));
      try {
        const answer = await api.getAutostart();
        if (mounted.current) setAutostart(answer.enabled);
      } catch {
        if (mounted.current) setAutostart(null);
      }
    }
    if (mounted.current) setBusy(false);
  };

  let saveText = '保存名称';
  if (saved) saveText = '已保存';
  else if (busy) saveText = '保存中…';
  const endpoint = textOf(snapshot.status?.network?.endpoint_id, null);

  return (
    <section className="panel settings">
      {error && <ErrorBanner error={error} />}
      <div className="field">
        <label htmlFor="device-name">主机名称</label>
        <input
          id="device-name"
          type="text"
          maxLength={64}
          value={name}
          onChange={(event) => {
            setEntered({ ...entered, device_name: event.target.value });
            setSaved(false);
          }}
        />
        <button type="button" className="button secondary" disabled={!canSave} onClick={save}>
          {saveText}
        </button>
      </div>
      <div className="setting-row">
        <div className="setting-line">
          <div>
            <div className="setting-title">登录时启动</div>
            <div className="setting-note">登录后在菜单栏保持可用</div>
          </div>
          <button
            type="button"
            role="switch"
            aria-label="登录时启动"
            aria-checked={autostart === true}
            className={`switch ${autostart === true ? 'on' : ''}`}
            disabled={busy || autostart === null}
            onClick={toggle}
          >
            <span className="knob" />
          </button>
        </div>
        {autostart === null && <p className="setting-note">尚未读取系统登录启动状态</p>}
      </div>
      <ConnectionRow api={api} snapshot={snapshot} />
      <div className="setting-row">
        <div className="setting-label">连接身份</div>
        <code className="endpoint">
          {endpoint === null ? '等待网络服务启动' : <OutsideText text={endpoint} />}
        </code>
        <p className="setting-note">仅向你信任的设备授予访问权限。</p>
      </div>
      <div className="setting-row last-row">
        <span className="subtle">Quorvel 0.1.0</span>
        <button type="button" className="text-button danger-text" onClick={onExit}>
          退出应用
        </button>
      </div>
    </section>
  );
}
