import { useCallback, useEffect, useReducer, useState } from 'react';
import ConfirmDialog from './ConfirmDialog.jsx';
import DrawGuard from './DrawGuard.jsx';
import Icon from './Icon.jsx';
import PairingView, { encodeQr } from './PairingView.jsx';
import SettingsView from './SettingsView.jsx';
import { ErrorBanner, OutsideText } from './Common.jsx';
import { AgentsTab, DevicesTab, ProcessesTab } from './Tabs.jsx';
import { LOGO_URL } from './logo.js';
import useSnapshot from '../hooks/useSnapshot.js';
import useUptime from '../hooks/useUptime.js';
import { ActionRunner } from '../lib/actions.js';
import { GENERIC_FAILURE, normalizeError, panelApi } from '../lib/client.js';
import { PairingFlow } from '../lib/pairing.js';
import { liveProcesses, networkError, statusLine } from '../lib/labels.js';
import { drawnSnapshot, escapeAction, initialPanelState, panelReducer } from '../lib/panelState.js';
import { textOf } from '../lib/read.js';
import { formatUptime } from '../lib/time.js';

const TABS = [
  ['devices', '设备'],
  ['agents', 'Agent'],
  ['processes', '进程'],
];

function ActionError({ error }) {
  return error ? (
    <p className="dialog-error" role="alert">
      <OutsideText text={error.message} />
    </p>
  ) : null;
}

export default function PanelApp({ api = panelApi }) {
  const [state, dispatch] = useReducer(panelReducer, initialPanelState);
  const { view, tab, action, revokeTarget, exitOpen, pairingBusy, pairingFlow } = state;

  const openSettings = useCallback(() => dispatch({ type: 'open-settings' }), []);
  const openExit = useCallback(() => dispatch({ type: 'open-exit' }), []);
  const { snapshot: latest, error, loading, refresh } = useSnapshot(api, openSettings, openExit);

  const snapshot = drawnSnapshot(state, latest);
  const drawFailed = latest !== null && latest === state.undrawable;
  const drawError = drawFailed ? { code: 'unknown', message: GENERIC_FAILURE } : null;
  const onDrawn = useCallback((drawn) => dispatch({ type: 'drawn', snapshot: drawn }), []);
  const onDrawFailure = useCallback((failed) => dispatch({ type: 'draw-failed', snapshot: failed }), []);

  // `refresh` is the same function for the root's whole life.
  const [runner] = useState(
    () => new ActionRunner((next) => dispatch({ type: 'action', action: next }), refresh),
  );
  const run = (name, work) => runner.run(name, work);

  const uptime = useUptime(snapshot);
  const now = Date.now();
  const network = snapshot?.status?.network;
  const running = snapshot?.status?.running ?? false;
  const shownError = action.error ?? error ?? drawError ?? networkError(network);
  const live = liveProcesses(snapshot);
  const busy = action.busy !== null;
  const canPair = !busy && network?.state === 'ready';
  const pairingOpen = view === 'pairing';
  const mainView = view === 'main';
  const status = statusLine(snapshot, loading);

  const retry = () =>
    run('retry', async () => {
      await api.retry();
      await refresh();
    });
  const openLogs = () => run('logs', () => api.openLogs());
  const closeSettings = () => dispatch({ type: 'close-settings' });
  const pairingFinished = () => {
    dispatch({ type: 'pairing-finished' });
    refresh();
  };
  const openPairing = () => {
    runner.setError(null);
    const flow = new PairingFlow({
      api,
      encode: encodeQr,
      publish: () => {},
      onFinished: pairingFinished,
      onBusyChange: (value) => dispatch({ type: 'pairing-busy', busy: value }),
    });
    dispatch({ type: 'open-pairing', flow });
  };

  // The listener is registered again whenever what Escape would do changes.
  const onEscape = escapeAction(state);
  useEffect(() => {
    const onKey = (event) => {
      if (event.key !== 'Escape') return;
      if (onEscape === 'cancel-pairing') pairingFlow?.cancel();
      else if (onEscape === 'close-settings') dispatch({ type: 'close-settings' });
      else if (onEscape === 'hide') api.hide().catch((failure) => runner.setError(normalizeError(failure)));
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [api, runner, onEscape, pairingFlow]);

  let title = 'Quorvel';
  if (view === 'pairing') title = '配对新设备';
  else if (view === 'settings') title = '设置';

  let content = null;
  if (pairingOpen) {
    content = (
      <PairingView flow={pairingFlow} snapshot={snapshot} />
    );
  } else if (view === 'settings') {
    content = snapshot ? (
      <SettingsView api={api} snapshot={snapshot} onExit={openExit} onSaved={refresh} />
    ) : (
      <section className="panel">
        <p className="subtle">服务启动后可修改设置。</p>
        <button type="button" className="button danger full" onClick={openExit}>
          退出应用
        </button>
      </section>
    );
  } else if (loading && !snapshot) {
    content = (
      <div className="loading">
        <span className="spinner" aria-hidden="true" />
        <span>正在连接本机服务…</span>
      </div>
    );
  } else if (snapshot) {
    if (tab === 'devices') {
      content = (
        <DevicesTab
          snapshot={snapshot}
          now={now}
          canPair={canPair}
          onPair={openPairing}
          onRevoke={(device) => dispatch({ type: 'ask-revoke', device })}
          onShowAgents={() => dispatch({ type: 'select-tab', tab: 'agents' })}
        />
      );
    } else if (tab === 'agents') {
      content = (
        <AgentsTab
          snapshot={snapshot}
          busy={busy}
          refreshing={action.busy === 'refresh'}
          onRefresh={() => run('refresh', () => api.refreshAgents())}
        />
      );
    } else {
      content = <ProcessesTab snapshot={snapshot} />;
    }
  }

  return (
    <main className="shell">
      <DrawGuard snapshot={snapshot} onFailure={onDrawFailure} onDrawn={onDrawn}>
        <header className="panel header">
          <div className="header-row">
            <div className="header-title">
              {mainView ? (
                <img className="logo" src={LOGO_URL} alt="" width="28" height="28" />
              ) : (
                <button
                  type="button"
                  className="icon-button"
                  aria-label={pairingOpen ? '返回设备列表' : '返回面板'}
                  disabled={pairingOpen && pairingBusy}
                  onClick={() => (pairingOpen ? pairingFlow?.cancel() : closeSettings())}
                >
                  <Icon name="arrow" />
                </button>
              )}
              <h1>{title}</h1>
            </div>
            {mainView && (
              <button type="button" className="icon-button" aria-label="设置" onClick={openSettings}>
                <Icon name="settings" />
              </button>
            )}
          </div>
          {mainView && (
            <>
              <div className="status-bar" role="status" aria-live="polite">
                <span className={`status-dot ${status.dot}`} data-state={status.dot} />
                <span className="status-text">{status.text}</span>
                <span className="status-detail">{status.detail}</span>
              </div>
              <nav className="tabs" aria-label="面板视图">
                {TABS.map(([id, label]) => (
                  <button
                    type="button"
                    key={id}
                    className={`tab ${tab === id ? 'active' : ''}`}
                    aria-current={tab === id ? 'page' : undefined}
                    onClick={() => dispatch({ type: 'select-tab', tab: id })}
                  >
                    {label}
                    {id === 'processes' && live.length > 0 && (
                      <span className="tab-count">{live.length}</span>
                    )}
                  </button>
                ))}
              </nav>
            </>
          )}
        </header>
        <div className="scroll-content">
          {!pairingOpen && shownError && (
            <div className="panel banner-panel">
              <ErrorBanner error={shownError} onRetry={retry} onLogs={openLogs} />
            </div>
          )}
          {content}
        </div>
        {!pairingOpen && (
          <footer className="panel footer">
            <span>agentd · {running ? `运行 ${formatUptime(uptime)}` : '等待启动'}</span>
            <button type="button" className="text-button" disabled={busy} onClick={openLogs}>
              查看日志
            </button>
          </footer>
        )}
        {revokeTarget && (
          <ConfirmDialog
            title="撤销设备访问"
            confirm="撤销"
            busy={action.busy === 'revoke'}
            onCancel={() => dispatch({ type: 'close-revoke' })}
            onConfirm={() =>
              run('revoke', async () => {
                await api.revokeDevice(revokeTarget.device_id);
                dispatch({ type: 'close-revoke' });
              })
            }
          >
            <p>
              确定撤销{' '}
              <strong>
                <OutsideText text={textOf(revokeTarget.name)} />
              </strong>{' '}
              的访问权限？
            </p>
            <ul>
              <li>将立即断开当前连接</li>
              <li>正在运行的 Agent 进程不会停止，但该设备无法继续控制</li>
              <li>需要重新配对才能连接</li>
            </ul>
            <ActionError error={action.error} />
          </ConfirmDialog>
        )}
        {exitOpen && (
          <ConfirmDialog
            title="退出 Quorvel"
            confirm="退出应用"
            busy={action.busy === 'exit'}
            onCancel={() => dispatch({ type: 'close-exit' })}
            onConfirm={() => run('exit', () => api.exit(true))}
          >
            <p>
              {live.length > 0
                ? `当前 ${live.length} 个 Agent 进程将被停止，已连接设备会断开。`
                : '本机服务将停止，已连接设备会断开。'}
            </p>
            <ActionError error={action.error} />
          </ConfirmDialog>
        )}
      </DrawGuard>
    </main>
  );
}
