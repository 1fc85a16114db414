// The panel application: lists, status bar, banner, action runner, dialogs,
// time texts and the appearance.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { StandInShell, openPanel, snapshot, useBrowser } from './harness.js';

useBrowser();

const NOW = Date.UTC(2026, 11, 16, 18, 0, 0);
const ago = (s) => new Date(NOW - s * 1000).toISOString();
const texts = (locator) => locator.allTextContents();

async function panelWith(snap, handlers = {}, options = {}) {
  const shell = new StandInShell({ get_snapshot: () => snap, ...handlers });
  const panel = await openPanel({ shell, clock: NOW, ...options });
  await panel.page.locator('.status-text').getByText(snap.status.running ? /运行中|网络异常/ : '服务不可用').waitFor();
  return { shell, panel, page: panel.page };
}

test('devices: cards in the snapshot order with connection, last seen and revoke labels', async () => {
  const devices = [
    { device_id: 'd1', name: 'Relay phone', last_seen: ago(90), connection: 'online', path_kind: 'relay', permissions: ['view'] },
    { device_id: 'd2', name: 'Never seen', last_seen: null, connection: 'offline', permissions: ['view'] },
    { device_id: 'd3', name: 'Odd clock', last_seen: '2026-12-16 17:00:00', connection: 'online', path_kind: 'direct', permissions: ['view'] },
    { device_id: 'd4', name: 'Just now', last_seen: ago(59), connection: 'online', permissions: ['view'] },
    { device_id: 'd5', name: 'Almost a day', last_seen: ago(86_399), connection: 'offline', path_kind: 'relay', permissions: ['view'] },
    { device_id: 'd6', name: 'A day', last_seen: ago(86_400), connection: 'offline', permissions: ['view'] },
  ];
  const { page, panel } = await panelWith(snapshot({ devices }));
  assert.deepEqual(await texts(page.locator('.device-name')), devices.map((d) => d.name));
  assert.deepEqual(await texts(page.locator('.device-meta')), [
    '中继 · 1 分钟前',
    '离线 · 尚无连接记录',
    '直连 · 时间未知',
    '在线 · 刚刚连接',
    '离线 · 23 小时前',
    '离线 · 1 天前',
  ]);
  assert.equal(await page.locator('.device-card .meta-dot.online').count(), 3);
  assert.equal(await page.getByRole('button', { name: '撤销 Relay phone 的访问' }).count(), 1);
  assert.equal(await page.locator('.device-name').first().getAttribute('title'), 'Relay phone');
  // The texts move on with the clock: 90 s + 30 s is 2 minutes.
  await page.clock.runFor(30_000);
  await page.getByText('中继 · 2 分钟前').waitFor();
  assert.equal(await page.locator('.status-detail').textContent(), '1 台在线');
  await panel.screenshot('devices-light');
  await panel.close();
});

test('empty lists: devices, agents, processes', async () => {
  const { page, panel } = await panelWith(snapshot({ devices: [], processes: [], agents: [] }));
  await page.getByRole('heading', { name: '尚未配对任何设备' }).waitFor();
  await page.getByText('连接你的手机，让本机 Agent 随时为你工作。').waitFor();
  assert.equal(await page.getByText('正在检查本机 Agent…').count(), 1);
  await page.getByRole('button', { name: '查看全部' }).click();
  assert.equal(await page.getByRole('button', { name: 'Agent' }).getAttribute('aria-current'), 'page');
  await page.getByText('正在检查本机 Agent…').waitFor();
  await page.getByRole('button', { name: /^进程/ }).click();
  await page.getByRole('heading', { name: '暂无活跃进程' }).waitFor();
  assert.equal(await page.locator('.section-count').textContent(), '0 个运行中');
  assert.equal(await page.locator('.tab-count').count(), 0);
  await panel.screenshot('processes-empty-light');
  await panel.close();
});

test('agents: rows in order with badges, version lines and diagnostics; compact list of two', async () => {
  const agents = [
    { id: 'a', name: 'Claude Code', version: '1.2.0', status: 'available', diagnostic: null },
    { id: 'b', name: 'Codex CLI', version: 'codex-cli 0.165.0', status: 'version_mismatch', diagnostic: 'not verified' },
    { id: 'c', name: 'Mirel', version: null, status: 'not_found', diagnostic: null },
    { id: 'd', name: 'Runner', version: 'v0.165.0', status: 'running', diagnostic: '' },
    { id: 'e', name: 'Broken', version: null, status: 'probe_failed', diagnostic: 'exit status 2' },
  ].map((a) => ({ validation: 'unverified', capabilities: [], ...a }));
  const { page, panel } = await panelWith(snapshot({ agents, devices: [] }));
  assert.deepEqual(await texts(page.locator('.agent-name')), ['Claude Code', 'Codex CLI']);
  assert.equal(await page.locator('.agent-diagnostic').count(), 0, 'the compact list leaves diagnostics out');
  await page.getByRole('button', { name: 'Agent' }).click();
  await page.locator('.agent-row').nth(4).waitFor();
  assert.deepEqual(await texts(page.locator('.agent-name')), agents.map((a) => a.name));
  assert.deepEqual(await texts(page.locator('.agent-detail')), ['v1.2.0', 'codex-cli 0.165.0', '未安装', 'v0.165.0', '版本未知']);
  assert.deepEqual(await texts(page.locator('.badge')), ['就绪', '未验证', '未发现', '运行中', '检测失败']);
  assert.deepEqual(await texts(page.locator('.agent-indicator')), ['', '!', '\u2212', '▶', '!']);
  assert.equal(await page.locator('.agent-indicator').first().locator('svg').count(), 1);
  assert.deepEqual(await texts(page.locator('.agent-diagnostic')), ['not verified', 'exit status 2']);
  await page.getByText('仅经过协议验证的版本可接受远程控制。').waitFor();
  await panel.screenshot('agents-light');
  await panel.close();
});

test('processes: only live ones, with agent and owner names or their fallbacks (an owner no longer paired is a revoked device)', async () => {
  const { page, panel } = await panelWith(snapshot());
  assert.equal(await page.locator('.tab-count').textContent(), '2');
  await page.getByRole('button', { name: /^进程/ }).click();
  await page.locator('.process-card').nth(1).waitFor();
  assert.equal(await page.locator('.process-card').count(), 2);
  assert.deepEqual(await texts(page.locator('.process-name')), ['Claude Code', 'gemini']);
  assert.deepEqual(await texts(page.locator('.process-pid')), ['PID 41872', 'PID —']);
  assert.deepEqual(await texts(page.locator('.process-meta')), ['进程运行中', "由 Lin's iPhone 启动", '正在启动', '由 已撤销的设备 启动']);
  assert.equal(await page.locator('.section-count').textContent(), '2 个运行中');
  await panel.screenshot('processes-light');
  // The exit dialog counts the same live processes.
  await panel.emit('confirm-exit');
  await page.getByText('当前 2 个 Agent 进程将被停止，已连接设备会断开。').waitFor();
  await panel.close();
});

test('the shown error: the action error, then the fetch error, then the network error', async () => {
  let fetchFails = false;
  const snap = snapshot({ network: { state: 'error', detail: null } });
  const shell = new StandInShell({
    get_snapshot: () => {
      if (fetchFails) throw { code: 'storage_error', message: 'fetch failed' };
      return snap;
    },
    open_logs: () => {
      throw { code: 'native_error', message: '无法打开日志目录。' };
    },
    retry_daemon: () => null,
  });
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  const banner = page.getByRole('alert').locator('.error-message');
  await banner.getByText('网络连接失败，请重试或查看日志。').waitFor();
  assert.equal(await page.locator('.status-text').textContent(), '网络异常');
  fetchFails = true;
  await panel.emit('tessel-changed');
  await banner.getByText('fetch failed').waitFor();
  await page.locator('footer button').click();
  await banner.getByText('无法打开日志目录。').waitFor();
  // The next action clears the action error; the fetch error then shows again.
  await page.getByRole('alert').getByRole('button', { name: '重试' }).click();
  await shell.waitForCall('retry_daemon');
  await banner.getByText('fetch failed').waitFor();
  fetchFails = false;
  await panel.emit('tessel-changed');
  await banner.getByText('网络连接失败，请重试或查看日志。').waitFor();
  await panel.emit('tessel-snapshot', { ...snap, revision: '43', status: { ...snap.status, network: { ...snap.status.network, detail: 'relay refused' } } });
  await banner.getByText('relay refused').waitFor();
  await panel.screenshot('network-error-light');
  await panel.close();
});

test('one action at a time; busy until the refresh after it has ended', async () => {
  const shell = new StandInShell({ get_snapshot: () => snapshot() });
  const refreshes = shell.hold('refresh_agents');
  const panel = await openPanel({ shell, clock: NOW });
  const p = panel.page;
  await p.locator('.device-card').first().waitFor();
  await p.getByRole('button', { name: 'Agent' }).click();
  await p.getByRole('button', { name: '刷新' }).click();
  await p.getByRole('button', { name: '检测中…' }).waitFor();
  assert.equal(await p.locator('footer button').isDisabled(), true);
  // The banner's buttons stay enabled but are ignored while an action runs.
  const fetchesBefore = shell.count('get_snapshot');
  const fetches = shell.hold('get_snapshot');
  refreshes[0].resolve([]);
  await shell.waitForCall('get_snapshot', fetchesBefore + 1);
  assert.equal(await p.getByRole('button', { name: '检测中…' }).isDisabled(), true, 'still busy during the refresh');
  await p.locator('footer button').click({ force: true });
  assert.equal(shell.count('open_logs'), 0);
  fetches[0].resolve(snapshot({ revision: '50' }));
  await p.getByRole('button', { name: '刷新' }).waitFor();
  assert.equal(await p.getByRole('button', { name: '刷新' }).isEnabled(), true);
  assert.equal(shell.count('refresh_agents'), 1);
  await panel.close();
});

test('revoke asks, calls revoke_device with the id, refreshes; a failure stays in the dialog', async () => {
  let revoked = false;
  const shell = new StandInShell({
    get_snapshot: () => (revoked ? snapshot({ revision: '43', devices: [snapshot().devices[1]] }) : snapshot()),
  });
  const answers = shell.hold('revoke_device');
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  const revokeButton = page.getByRole('button', { name: "撤销 Lin's iPhone 的访问" });
  await revokeButton.click();
  const dialog = page.getByRole('dialog', { name: '撤销设备访问' });
  await dialog.waitFor();
  assert.equal(await dialog.locator('strong').textContent(), "Lin's iPhone");
  assert.deepEqual(await texts(dialog.locator('li')), ['将立即断开当前连接', '正在运行的 Agent 进程不会停止，但该设备无法继续控制', '需要重新配对才能连接']);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '取消', 'focus on cancel');
  await panel.screenshot('revoke-dialog-light');
  await dialog.getByRole('button', { name: '撤销' }).click();
  await shell.waitForCall('revoke_device');
  assert.deepEqual(shell.argsOf('revoke_device'), [{ deviceId: 'dev-phone-7c1e' }]);
  await dialog.getByRole('button', { name: '处理中…' }).waitFor();
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'dialog', 'focus on the box while busy');
  await page.keyboard.press('Escape');
  assert.equal(await dialog.count(), 1, 'Escape while busy does nothing');
  assert.equal(shell.count('hide_panel'), 0);
  answers[0].reject({ code: 'not_found', message: 'Device is not paired.' });
  await dialog.getByRole('alert').getByText('Device is not paired.').waitFor();
  const fetches = shell.count('get_snapshot');
  assert.ok(fetches >= 2, 'the refresh followed the failure');
  revoked = true;
  await dialog.getByRole('button', { name: '撤销' }).click();
  await shell.waitForCall('revoke_device', 2);
  answers[1].resolve(null);
  await dialog.waitFor({ state: 'detached' });
  await page.locator('.device-card').first().getByText('Studio laptop').waitFor();
  assert.equal(await page.locator('.device-card').count(), 1);
  await panel.close();
});

test('the exit dialog: request_exit with confirmation, Escape, and focus kept inside', async () => {
  const shell = new StandInShell({ get_snapshot: () => snapshot({ processes: [] }) });
  const exits = shell.hold('request_exit');
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  await page.locator('.device-card').first().waitFor();
  await page.getByRole('button', { name: '设置' }).focus();
  await panel.emit('confirm-exit');
  const dialog = page.getByRole('dialog', { name: '退出 Quorvel' });
  await dialog.getByText('本机服务将停止，已连接设备会断开。').waitFor();
  const focused = () => page.evaluate(() => document.activeElement.textContent);
  assert.equal(await focused(), '取消');
  const keys = [['Tab', '退出应用'], ['Tab', '取消'], ['Shift+Tab', '退出应用'], ['Shift+Tab', '取消']];
  for (const [key, expected] of keys) {
    await page.keyboard.press(key);
    assert.equal(await focused(), expected, key);
  }
  // Escape closes it without reaching the root (which would hide the panel),
  // and focus returns to where it was.
  await page.keyboard.press('Escape');
  await dialog.waitFor({ state: 'detached' });
  assert.equal(shell.count('hide_panel'), 0);
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('aria-label')), '设置');
  await panel.emit('confirm-exit');
  await dialog.getByRole('button', { name: '退出应用' }).click();
  await shell.waitForCall('request_exit');
  assert.deepEqual(shell.argsOf('request_exit'), [{ confirmed: true }]);
  await dialog.getByRole('button', { name: '处理中…' }).waitFor();
  await page.keyboard.press('Tab');
  assert.equal(await page.evaluate(() => document.activeElement.getAttribute('role')), 'dialog', 'no enabled button: focus stays on the box');
  exits[0].reject({ code: 'outcome_unknown', message: 'An agent process did not stop in time.' });
  await dialog.getByRole('alert').getByText('An agent process did not stop in time.').waitFor();
  await panel.close();
});

test('stacked dialogs: only the top one takes the keys, and focus comes back when it closes', async () => {
  const shell = new StandInShell({ get_snapshot: () => snapshot() });
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  await page.getByRole('button', { name: "撤销 Lin's iPhone 的访问" }).click();
  const revoke = page.getByRole('dialog', { name: '撤销设备访问' });
  await revoke.waitFor();
  await panel.emit('confirm-exit');
  const exit = page.getByRole('dialog', { name: '退出 Quorvel' });
  await exit.waitFor();
  // Where the focus is: the dialog holding it and the button's text.
  const focused = () =>
    page.evaluate(() => {
      const active = document.activeElement;
      return [active.closest('[role=dialog]')?.querySelector('h2')?.textContent ?? null, active.textContent];
    });
  assert.deepEqual(await focused(), ['退出 Quorvel', '取消']);
  for (const [key, expected] of [['Tab', '退出应用'], ['Tab', '取消'], ['Shift+Tab', '退出应用']]) {
    await page.keyboard.press(key);
    assert.deepEqual(await focused(), ['退出 Quorvel', expected], key);
  }
  await panel.screenshot('stacked-dialogs-light');
  await page.keyboard.press('Escape');
  await exit.waitFor({ state: 'detached' });
  assert.equal(await revoke.count(), 1, 'one Escape closes one dialog');
  assert.deepEqual(await focused(), ['撤销设备访问', '取消']);
  await page.keyboard.press('Tab');
  assert.deepEqual(await focused(), ['撤销设备访问', '撤销']);
  await page.keyboard.press('Escape');
  await revoke.waitFor({ state: 'detached' });
  assert.equal(shell.count('hide_panel'), 0);
  assert.equal(shell.count('revoke_device'), 0);
  await panel.close();
});

test('Escape outside a dialog: the settings view closes, then the panel hides; a hide failure is shown', async () => {
  let hideFails = false;
  const shell = new StandInShell({
    get_snapshot: () => snapshot(),
    get_autostart: () => ({ enabled: false }),
    hide_panel: () => {
      if (hideFails) throw { code: 'native_error', message: '无法隐藏面板。' };
      return null;
    },
  });
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  await page.locator('.device-card').first().waitFor();
  await page.getByRole('button', { name: '设置' }).click();
  await page.getByRole('heading', { name: '设置' }).waitFor();
  await page.keyboard.press('Escape');
  await page.getByRole('heading', { name: 'Quorvel' }).waitFor();
  assert.equal(shell.count('hide_panel'), 0);
  await page.keyboard.press('Escape');
  await shell.waitForCall('hide_panel');
  hideFails = true;
  await page.keyboard.press('Escape');
  await page.getByRole('alert').getByText('无法隐藏面板。').waitFor();
  await panel.close();
});

test('uptime in the footer counts on between snapshots at its edges', async () => {
  const { page, panel } = await panelWith(snapshot({ status: { uptime_secs: 3598 } }));
  const footer = page.locator('footer span');
  await footer.getByText('agentd · 运行 59m').waitFor();
  await page.clock.runFor(1000);
  assert.equal(await footer.textContent(), 'agentd · 运行 59m', '3,599 s');
  await page.clock.runFor(1000);
  await footer.getByText('agentd · 运行 1h 0m').waitFor();
  await panel.emit('tessel-snapshot', snapshot({ revision: '43', status: { uptime_secs: 3725 } }));
  await footer.getByText('agentd · 运行 1h 2m').waitFor();
  await panel.emit('tessel-snapshot', snapshot({ revision: '44', status: { uptime_secs: 59 } }));
  await footer.getByText('agentd · 运行 59s').waitFor();
  await page.clock.runFor(1000);
  await footer.getByText('agentd · 运行 1m').waitFor();
  // A stopped daemon's uptime stands still and the footer says so.
  await panel.emit('tessel-snapshot', snapshot({ revision: '45', status: { running: false, uptime_secs: 10 } }));
  await footer.getByText('agentd · 等待启动').waitFor();
  assert.equal(await page.locator('.status-text').textContent(), '服务不可用');
  await panel.close();
});

test('names from remote devices are shown as text, never as markup', async () => {
  const hostile = '<img src=x onerror=alert(1)>';
  const { page, panel } = await panelWith(
    snapshot({ devices: [{ ...snapshot().devices[0], name: hostile, device_id: '<b>id</b>' }] }),
  );
  let dialogs = 0;
  page.on('dialog', (d) => {
    dialogs += 1;
    d.dismiss();
  });
  assert.equal(await page.locator('.device-name').textContent(), hostile);
  await page.getByRole('button', { name: `撤销 ${hostile} 的访问` }).click();
  const dialog = page.getByRole('dialog', { name: '撤销设备访问' });
  assert.equal(await dialog.locator('strong').textContent(), hostile);
  assert.equal(await page.locator('img').count(), 1, 'only the logo is an image');
  assert.equal(dialogs, 0);
  await panel.close();
});

test('starting: spinner and connecting dot; network starting disables pairing', async () => {
  const shell = new StandInShell();
  const fetches = shell.hold('get_snapshot');
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  await page.getByText('正在连接本机服务…').waitFor();
  assert.equal(await page.locator('.status-text').textContent(), '正在启动');
  assert.equal(await page.locator('.status-dot').getAttribute('data-state'), 'connecting');
  assert.equal(await page.locator('footer span').textContent(), 'agentd · 等待启动');
  await panel.screenshot('starting-light');
  fetches[0].resolve(snapshot({ network: { state: 'starting', endpoint_id: null }, status: { connected_devices: 0 } }));
  await page.locator('.status-detail').getByText('连接中').waitFor();
  assert.equal(await page.locator('.status-dot').getAttribute('data-state'), 'online');
  assert.equal(await page.getByRole('button', { name: '+ 配对' }).isDisabled(), true);
  await panel.close();
});

test('light and dark appearance, reduced motion', async () => {
  const tokens = ['--card', '--fg', '--accent', '--border', '--warning-soft'];
  const expected = {
    light: ['#fff', '#1b1b1b', '#1d4ed8', '#e2e2e2', '#fef9c3'],
    dark: ['#242424', '#e8e8e8', '#60a5fa', '#383838', '#422006'],
  };
  for (const colorScheme of ['light', 'dark']) {
    const { page, panel } = await panelWith(snapshot(), {}, { colorScheme });
    const values = await page.evaluate(
      (names) => names.map((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim()),
      tokens,
    );
    assert.deepEqual(values, expected[colorScheme]);
    // The corners outside the rounded card stay transparent; the card is opaque.
    const shot = path.join(os.tmpdir(), `panel-corner-${process.pid}-${colorScheme}.png`);
    await page.screenshot({ path: shot, omitBackground: true });
    const alpha = (x, y) => execFileSync('convert', [shot, '-format', `%[fx:p{${x},${y}}.a]`, 'info:']).toString();
    assert.deepEqual([alpha(0, 0), alpha(319, 0), alpha(0, 479), alpha(319, 479), alpha(160, 240)], ['0', '0', '0', '0', '1']);
    fs.rmSync(shot);
    for (const [tab, name] of [['设备', 'devices'], ['Agent', 'agents'], [/^进程/, 'processes']]) {
      await page.getByRole('button', { name: tab }).click();
      await panel.screenshot(`${name}-${colorScheme}`);
    }
    await page.getByRole('button', { name: '设置' }).click();
    await page.getByRole('heading', { name: '设置' }).waitFor();
    await panel.close();
  }
  const shell = new StandInShell();
  shell.hold('get_snapshot');
  for (const [reducedMotion, animated] of [['no-preference', true], ['reduce', false]]) {
    const panel = await openPanel({ shell, reducedMotion, clock: NOW });
    await panel.page.locator('.spinner').waitFor();
    const names = await panel.page.evaluate(() =>
      ['.spinner', '.status-dot'].map((s) => getComputedStyle(document.querySelector(s)).animationName),
    );
    assert.deepEqual(names, animated ? ['spin', 'pulse'] : ['none', 'none'], reducedMotion);
    await panel.close();
  }
});
