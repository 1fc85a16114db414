// callCommand, the one way a view reaches the shell, and the command object
// (panelApi) that the views are given.
import { insideShell, invoke, listen } from './bridge.js';

export const COMMAND_LIMIT_MS = 30_000;

export const DESKTOP_REQUIRED = Object.freeze({
  code: 'desktop_required',
  message: '请在 Quorvel 桌面客户端中打开。浏览器无法访问本机服务。',
});

export const TIMEOUT_MESSAGE = '操作超时，结果尚不确定。请刷新状态后再决定是否重试。';
export const GENERIC_FAILURE = '操作失败，请重试或查看日志。';

// Reads may be repeated safely, so they time out plainly; for anything that
// changes state the outcome is unknown.
export function timeoutCode(cmd) {
  return cmd.startsWith('get_') || cmd === 'refresh_agents' ? 'timeout' : 'outcome_unknown';
}

export function normalizeError(value) {
  // A script error (a reply that could not be read, a bug of the page) is
  // written in the engine's language: the user gets the panel's own words and
  // the console keeps the detail.
  if (value instanceof Error) {
    console.error(value);
    return { code: 'unknown', message: GENERIC_FAILURE };
  }
  if (value !== null && typeof value === 'object' && typeof value.message === 'string') {
    return {
      code: typeof value.code === 'string' ? value.code : 'unknown',
      message: value.message,
    };
  }
  if (typeof value === 'string') return { code: 'unknown', message: value };
  return { code: 'unknown', message: GENERIC_FAILURE };
}

export function createCallCommand(getWindow = () => globalThis.window) {
  return async function callCommand(cmd, args = {}) {
    const win = getWindow();
    if (!insideShell(win)) throw { ...DESKTOP_REQUIRED };
    let timer;
    const limit = new Promise((_, reject) => {
      timer = setTimeout(
        () => reject({ code: timeoutCode(cmd), message: TIMEOUT_MESSAGE }),
        COMMAND_LIMIT_MS,
      );
    });
    const call = invoke(win, cmd, args).catch((failure) => {
      throw normalizeError(failure);
    });
    try {
      return await Promise.race([call, limit]);
    } finally {
      clearTimeout(timer);
    }
  };
}

export const PANEL_EVENTS = ['tessel-snapshot', 'tessel-changed', 'show-settings', 'confirm-exit'];

export function createPanelApi(
  callCommand,
  getWindow = () => globalThis.window,
  listenTo = listen,
) {
  return {
    snapshot: () => callCommand('get_snapshot'),
    refreshAgents: () => callCommand('refresh_agents'),
    startPairing: () => callCommand('start_pairing'),
    cancelPairing: (sessionId) => callCommand('cancel_pairing', { sessionId: sessionId ?? null }),
    approvePairing: (requestId, permissions) =>
      callCommand('approve_pairing', { requestId, permissions }),
    rejectPairing: (requestId) => callCommand('reject_pairing', { requestId }),
    revokeDevice: (deviceId) => callCommand('revoke_device', { deviceId }),
    updateSettings: (settings) =>
      callCommand('update_settings', { settings: { device_name: settings.device_name } }),
    getAutostart: () => callCommand('get_autostart'),
    // The relay settings, read to tell how devices connect; never changed here.
    networkSettings: () => callCommand('get_network_settings'),
    setAutostart: (enabled) => callCommand('set_autostart', { enabled }),
    openLogs: () => callCommand('open_logs'),
    retry: () => callCommand('retry_daemon'),
    hide: () => callCommand('hide_panel'),
    exit: (confirmed) => callCommand('request_exit', { confirmed }),
    // Calls `handler` on every "tessel-changed" besides the snapshot's own
    // listener; resolves with the function that stops it.
    async onChanged(handler) {
      const win = getWindow();
      if (!insideShell(win)) return () => {};
      return listenTo(win, 'tessel-changed', () => handler());
    },
    // Registers the four listeners in order, each awaited; resolves with the
    // function that removes them all.
    async subscribe(onSnapshot, onChanged, onShowSettings, onConfirmExit) {
      const win = getWindow();
      if (!insideShell(win)) return () => {};
      const handlers = [onSnapshot, onChanged, onShowSettings, onConfirmExit];
      const removers = [];
      const removeAll = () => {
        for (const remove of removers.splice(0)) remove();
      };
      try {
        for (let i = 0; i < PANEL_EVENTS.length; i += 1) {
          const handler = handlers[i];
          removers.push(await listenTo(win, PANEL_EVENTS[i], (payload) => handler(payload)));
        }
      } catch (failure) {
        removeAll();
        throw normalizeError(failure);
      }
      return removeAll;
    },
  };
}

export const callCommand = createCallCommand();
export const panelApi = createPanelApi(callCommand);
