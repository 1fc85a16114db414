// What the lists and the status bar derive from a snapshot.
import { countOf, listOf } from './read.js';

export const AGENT_STATUS_LABELS = Object.freeze({
  not_found: '未发现',
  available: '就绪',
  running: '运行中',
  version_mismatch: '未验证',
  probe_failed: '检测失败',
});

export function agentStatusLabel(status) {
  return Object.hasOwn(AGENT_STATUS_LABELS, status) ? AGENT_STATUS_LABELS[status] : '';
}

export function agentTone(status) {
  if (status === 'running') return 'accent';
  if (status === 'available') return 'success';
  if (status === 'not_found') return 'muted';
  return 'warning';
}

// "1.2.0" and "v1.2.0" both read "v1.2.0"; anything else is shown as it is.
export function agentDetail(agent) {
  const { version, status } = agent;
  if (typeof version === 'string' && version !== '') {
    const bare = version.startsWith('v') ? version.slice(1) : version;
    return /^[0-9]/.test(bare) ? `v${bare}` : version;
  }
  return status === 'not_found' ? '未安装' : '版本未知';
}

export function connectionLabel(device) {
  if (device.connection !== 'online') return '离线';
  if (device.path_kind === 'direct') return '直连';
  if (device.path_kind === 'relay') return '中继';
  return '在线';
}

const LIVE_STATES = new Set(['starting', 'running', 'stopping']);

export function liveProcesses(snapshot) {
  return listOf(snapshot?.processes).filter((p) => LIVE_STATES.has(p.state));
}

export function processStateText(state) {
  if (state === 'running') return '进程运行中';
  if (state === 'stopping') return '正在停止';
  return '正在启动';
}

export const NETWORK_FALLBACK = '网络连接失败，请重试或查看日志。';

export function networkError(network) {
  if (network?.state !== 'error') return null;
  const detail = network.detail;
  return { code: 'network_error', message: typeof detail === 'string' ? detail : NETWORK_FALLBACK };
}

// The status bar: dot, text and detail.
export function statusLine(snapshot, loading) {
  const network = snapshot?.status?.network;
  const running = snapshot?.status?.running ?? false;
  const state = network?.state;
  let dot = 'offline';
  if (running && state !== 'error') dot = 'online';
  else if (loading || state === 'starting') dot = 'connecting';
  let text = '服务不可用';
  if (loading) text = '正在启动';
  else if (running) text = state === 'error' ? '网络异常' : '运行中';
  const connected = countOf(snapshot?.status?.connected_devices);
  let detail = '未连接';
  if (connected > 0) detail = `${connected} 台在线`;
  else if (state === 'ready') detail = '等待连接';
  else if (state === 'starting') detail = '连接中';
  return { dot, text, detail };
}
