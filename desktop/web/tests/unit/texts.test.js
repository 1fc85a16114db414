import { test } from 'node:test';
import assert from 'node:assert/strict';
import { formatCountdown, formatLastSeen, formatUptime, parseRfc3339 } from '../../src/lib/time.js';
import { agentDetail, agentStatusLabel, agentTone, connectionLabel, liveProcesses, networkError, statusLine } from '../../src/lib/labels.js';

test('RFC 3339 texts are read by pattern; anything else is not a time', () => {
  const valid = [
    ['2026-12-16T18:00:00Z', Date.UTC(2026, 11, 16, 18)],
    ['2026-12-16T18:00:00.123Z', Date.UTC(2026, 11, 16, 18, 0, 0, 123)],
    ['2026-12-16T18:00:00.123456789Z', Date.UTC(2026, 11, 16, 18, 0, 0, 123)],
    ['2026-12-16t18:00:00.5z', Date.UTC(2026, 11, 16, 18, 0, 0, 500)],
    ['2026-12-16T20:30:00+02:30', Date.UTC(2026, 11, 16, 18)],
    ['2026-12-16T15:00:00-03:00', Date.UTC(2026, 11, 16, 18)],
    ['2024-02-29T00:00:00Z', Date.UTC(2024, 1, 29)],
    ['0099-01-01T00:00:00Z', Date.parse('0099-01-01T00:00:00Z')],
  ];
  for (const [text, ms] of valid) assert.equal(parseRfc3339(text), ms, text);
  const invalid = [
    'yesterday', '', '2026-12-16', '2026-12-16 18:00:00Z', '2026-12-16T18:00:00',
    '2026-13-01T00:00:00Z', '2026-02-29T00:00:00Z', '2026-04-31T00:00:00Z', '2026-12-16T24:00:00Z',
    '2026-12-16T18:60:00Z', '2026-12-16T18:00:00+24:00', 'Wed, 16 Dec 2026 18:00:00 GMT',
    '2026-12-16T18:00:00.Z', ' 2026-12-16T18:00:00Z', '2026-12-16T18:00:00Z ', '+002026-12-16T18:00:00Z',
  ];
  for (const text of invalid) assert.ok(Number.isNaN(parseRfc3339(text)), text);
  assert.ok(Number.isNaN(parseRfc3339(null)));
});

test('last seen texts at their edges', () => {
  const now = Date.UTC(2026, 11, 16, 12);
  const ago = (s) => new Date(now - s * 1000).toISOString();
  const cases = [
    [null, '尚无连接记录'],
    [undefined, '尚无连接记录'],
    ['not a time', '时间未知'],
    ['2026-12-16 11:59:00', '时间未知'],
    [ago(-30), '刚刚连接'],
    [ago(0), '刚刚连接'],
    [ago(59.999), '刚刚连接'],
    [ago(60), '1 分钟前'],
    [ago(90), '1 分钟前'],
    [ago(3599), '59 分钟前'],
    [ago(3600), '1 小时前'],
    [ago(86_399), '23 小时前'],
    [ago(86_400), '1 天前'],
    [ago(86_400 * 400), '400 天前'],
  ];
  for (const [input, expected] of cases) assert.equal(formatLastSeen(input, now), expected, String(input));
});

test('uptime and countdown texts', () => {
  const uptime = [[0, '0s'], [59, '59s'], [60, '1m'], [125, '2m'], [3599, '59m'], [3600, '1h 0m'], [3725, '1h 2m'], [90061, '25h 1m']];
  for (const [s, text] of uptime) assert.equal(formatUptime(s), text, String(s));
  const countdown = [[120, '2:00'], [65, '1:05'], [62, '1:02'], [9, '0:09'], [0, '0:00']];
  for (const [s, text] of countdown) assert.equal(formatCountdown(s), text, String(s));
});

test('agent rows: labels, tones and the version line', () => {
  const rows = [
    [{ status: 'available', version: '1.2.0' }, '就绪', 'success', 'v1.2.0'],
    [{ status: 'available', version: 'v1.2.0' }, '就绪', 'success', 'v1.2.0'],
    [{ status: 'running', version: '0.165.0' }, '运行中', 'accent', 'v0.165.0'],
    [{ status: 'version_mismatch', version: 'codex-cli 0.165.0' }, '未验证', 'warning', 'codex-cli 0.165.0'],
    [{ status: 'probe_failed', version: 'vx' }, '检测失败', 'warning', 'vx'],
    [{ status: 'probe_failed', version: 'vv1' }, '检测失败', 'warning', 'vv1'],
    [{ status: 'not_found', version: null }, '未发现', 'muted', '未安装'],
    [{ status: 'available', version: null }, '就绪', 'success', '版本未知'],
    [{ status: 'something_new' }, '', 'warning', '版本未知'],
    [{ status: 'toString' }, '', 'warning', '版本未知'],
  ];
  for (const [agent, label, tone, detail] of rows) {
    assert.equal(agentStatusLabel(agent.status), label, agent.status);
    assert.equal(agentTone(agent.status), tone, agent.status);
    assert.equal(agentDetail(agent), detail, JSON.stringify(agent));
  }
});

test('connection labels, live processes and the network error', () => {
  assert.equal(connectionLabel({ connection: 'online', path_kind: 'direct' }), '直连');
  assert.equal(connectionLabel({ connection: 'online', path_kind: 'relay' }), '中继');
  assert.equal(connectionLabel({ connection: 'online' }), '在线');
  assert.equal(connectionLabel({ connection: 'offline', path_kind: 'relay' }), '离线');
  const states = ['starting', 'running', 'stopping', 'exited', 'failed', 'lost'];
  const processes = states.map((state, i) => ({ process_id: `p${i}`, state }));
  assert.deepEqual(liveProcesses({ processes }).map((p) => p.state), ['starting', 'running', 'stopping']);
  assert.deepEqual(liveProcesses(null), []);
  assert.equal(networkError({ state: 'ready', detail: 'x' }), null);
  assert.deepEqual(networkError({ state: 'error', detail: 'bind failed' }), { code: 'network_error', message: 'bind failed' });
  assert.deepEqual(networkError({ state: 'error', detail: null }), { code: 'network_error', message: '网络连接失败，请重试或查看日志。' });
});

test('the status bar', () => {
  const s = (running, state, connected = 0) => ({ status: { running, connected_devices: connected, network: { state } } });
  const cases = [
    ['no snapshot yet', null, true, 'connecting', '正在启动', '未连接'],
    ['first fetch failed', null, false, 'offline', '服务不可用', '未连接'],
    ['ready', s(true, 'ready'), false, 'online', '运行中', '等待连接'],
    ['network starting', s(true, 'starting'), false, 'online', '运行中', '连接中'],
    ['network error', s(true, 'error'), false, 'offline', '网络异常', '未连接'],
    ['network error, stopped daemon', s(false, 'error'), false, 'offline', '服务不可用', '未连接'],
    ['stopped daemon, network starting', s(false, 'starting'), false, 'connecting', '服务不可用', '连接中'],
    ['two devices whatever the network', s(true, 'error', 2), false, 'offline', '网络异常', '2 台在线'],
    ['network stopped', s(true, 'stopped'), false, 'online', '运行中', '未连接'],
  ];
  for (const [name, snapshot, loading, dot, text, detail] of cases) {
    assert.deepEqual(statusLine(snapshot, loading), { dot, text, detail }, name);
  }
});
