// The data layer in the real page: shell detection, the listeners before the
// first fetch, snapshot ordering, fetch triggers, the 30 s limit and failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { StandInShell, openPanel, snapshot, useBrowser } from './harness.js';

useBrowser();

const DESKTOP_REQUIRED = '请在 Quorvel 桌面客户端中打开。浏览器无法访问本机服务。';
const TIMEOUT_TEXT = '操作超时，结果尚不确定。请刷新状态后再决定是否重试。';

// A snapshot told apart on screen by the name of its one device.
const tagged = (instance, revision) =>
  snapshot({
    service_instance: instance,
    revision,
    devices: [{ ...snapshot().devices[0], name: `${instance}@${revision}` }],
  });

async function shownTag(page) {
  return page.locator('.device-name').first().textContent();
}

test('outside the shell the page says so and calls nothing', async () => {
  const panel = await openPanel();
  const { page } = panel;
  await page.getByRole('alert').getByText(DESKTOP_REQUIRED).waitFor();
  assert.equal(await page.locator('.status-text').textContent(), '服务不可用');
  assert.equal(await page.locator('.status-dot').getAttribute('data-state'), 'offline');
  assert.equal(await page.locator('.spinner').count(), 0);
  assert.equal(await page.locator('footer').locator('span').first().textContent(), 'agentd · 等待启动');
  // Retrying still reaches nothing; only the page's own three files were loaded.
  await page.getByRole('button', { name: '重试' }).click();
  await page.getByRole('alert').getByText(DESKTOP_REQUIRED).waitFor();
  const origin = new URL(page.url()).origin;
  const loaded = panel.requests.map((u) => new URL(u)).filter((u) => u.pathname !== '/favicon.ico');
  assert.ok(loaded.every((u) => u.origin === origin), loaded.join(' '));
  assert.deepEqual(
    loaded.map((u) => u.pathname.replace(/-[^.]+\./, '-*.')).sort(),
    ['/', '/assets/index-*.css', '/assets/index-*.js'],
  );
  // An image from another origin is refused, and the page keeps the record.
  await page.evaluate(() => {
    const img = document.createElement('img');
    img.src = 'http://127.0.0.2:9/x.png';
    document.body.append(img);
  });
  await page.waitForFunction(() => window.__quorvelPolicyViolations.length === 1);
  assert.match((await page.evaluate(() => window.__quorvelPolicyViolations))[0], /^img-src http:\/\/127\.0\.0\.2:9/);
  assert.equal(panel.violations.length, 1);
  panel.violations.length = 0;
  await panel.close();
});

test('the four listeners are registered before the first fetch', async () => {
  const shell = new StandInShell();
  const fetches = shell.hold('get_snapshot');
  const panel = await openPanel({ shell });
  await shell.waitForCall('get_snapshot');
  assert.equal(shell.calls[0].cmd, 'get_snapshot');
  // At the moment of the first fetch all four events are heard.
  await panel.emit('tessel-snapshot', tagged('A', '5'));
  await panel.page.getByText('A@5').waitFor();
  await panel.emit('tessel-changed');
  await shell.waitForCall('get_snapshot', 2);
  await panel.emit('show-settings');
  await panel.page.getByRole('heading', { name: '设置' }).waitFor();
  await panel.emit('confirm-exit');
  await panel.page.getByRole('dialog', { name: '退出 Quorvel' }).waitFor();
  // The first fetch was voided by the push: its late, older answer is dropped.
  fetches[0].resolve(tagged('A', '4'));
  fetches[1].resolve(tagged('A', '6'));
  await panel.page.getByRole('button', { name: '取消' }).click();
  await panel.page.getByRole('button', { name: '返回面板' }).click();
  await panel.page.getByText('A@6').waitFor();
  await panel.close();
});

test('snapshots are ordered per service instance by 64-bit revision', async () => {
  const shell = new StandInShell({ get_snapshot: () => tagged('A', '9007199254740993') });
  const panel = await openPanel({ shell });
  const { page } = panel;
  await page.getByText('A@9007199254740993').waitFor();
  const steps = [
    // [pushed, shown afterwards]
    [tagged('A', '9007199254740992'), 'A@9007199254740993'], // lower beyond 2^53: kept
    [tagged('A', '9007199254740994'), 'A@9007199254740994'], // higher by one beyond 2^53
    [{ ...tagged('A', '9007199254740994'), devices: [{ ...snapshot().devices[0], name: 'same revision' }] }, 'same revision'],
    [tagged('B', '1'), 'B@1'], // a new instance, whatever its revision
    [tagged('A', '18446744073709551615'), 'B@1'], // the old instance never again
    [tagged('B', '2'), 'B@2'],
  ];
  for (const [pushed, shown] of steps) {
    await panel.emit('tessel-snapshot', pushed);
    await page.waitForFunction((name) => document.querySelector('.device-name')?.textContent === name, shown);
  }
  // An old instance's late fetch answer is dropped too.
  shell.on('get_snapshot', () => tagged('A', '99999999999999999999'));
  await panel.emit('tessel-changed');
  await shell.waitForCall('get_snapshot', 2);
  await panel.emit('tessel-snapshot', tagged('B', '2'));
  assert.equal(await shownTag(page), 'B@2');
  await panel.close();
});

test('a fetch on every tessel-changed and every window focus, never by itself', async () => {
  const shell = new StandInShell({ get_snapshot: () => snapshot() });
  const panel = await openPanel({ shell, clock: Date.UTC(2026, 11, 16, 18) });
  await shell.waitForCall('get_snapshot');
  await panel.page.clock.runFor(120_000);
  assert.equal(shell.count('get_snapshot'), 1, 'the panel never polls');
  for (let i = 0; i < 3; i += 1) await panel.emit('tessel-changed');
  await shell.waitForCall('get_snapshot', 4);
  for (let i = 0; i < 2; i += 1) await panel.focus();
  await shell.waitForCall('get_snapshot', 6);
  await panel.page.clock.runFor(60_000);
  assert.equal(shell.count('get_snapshot'), 6);
  assert.deepEqual(shell.argsOf('get_snapshot')[0], {});
  await panel.close();
});

test('a command that never answers fails after 30 s with the timeout text', async () => {
  const shell = new StandInShell({ get_snapshot: () => snapshot() });
  const never = shell.hold('open_logs');
  const panel = await openPanel({ shell, clock: Date.UTC(2026, 11, 16, 18) });
  const { page } = panel;
  await page.locator('.device-card').first().waitFor();
  const logs = page.locator('footer').getByRole('button', { name: '查看日志' });
  await logs.click();
  await shell.waitForCall('open_logs');
  assert.equal(await logs.isDisabled(), true, 'busy while the command runs');
  await page.clock.runFor(29_999);
  assert.equal(await page.getByText(TIMEOUT_TEXT).count(), 0);
  await page.clock.runFor(1);
  await page.getByRole('alert').getByText(TIMEOUT_TEXT).waitFor();
  await page.waitForFunction(() => !document.querySelector('footer button').disabled);
  // The late answer changes nothing.
  never[0].resolve(null);
  await panel.emit('tessel-changed');
  await shell.waitForCall('get_snapshot', 3);
  await page.getByRole('alert').getByText(TIMEOUT_TEXT).waitFor();

  // A read that never answers: the first fetch of a fresh page.
  const quiet = new StandInShell();
  quiet.hold('get_snapshot');
  const second = await openPanel({ shell: quiet, clock: Date.UTC(2026, 11, 16, 18) });
  await quiet.waitForCall('get_snapshot');
  await second.page.getByText('正在连接本机服务…').waitFor();
  await second.page.clock.runFor(30_000);
  await second.page.getByRole('alert').getByText(TIMEOUT_TEXT).waitFor();
  assert.equal(await second.page.locator('.status-text').textContent(), '服务不可用');
  await second.close();
  await panel.close();
});

test('failures arriving as objects and as strings are shown as their message', async () => {
  const shell = new StandInShell({
    get_snapshot: () => snapshot(),
    open_logs: () => {
      throw { code: 'native_error', message: '系统未能打开日志目录。' };
    },
    // No retry_daemon handler: the shell's own text naming the command.
  });
  const panel = await openPanel({ shell });
  const { page } = panel;
  await page.locator('.device-card').first().waitFor();
  await page.locator('footer').getByRole('button', { name: '查看日志' }).click();
  await page.getByRole('alert').getByText('系统未能打开日志目录。').waitFor();
  await page.getByRole('alert').getByRole('button', { name: '重试' }).click();
  await page.getByRole('alert').getByText('command retry_daemon not found').waitFor();
  // A failed fetch keeps the snapshot on screen under the banner.
  shell.on('get_snapshot', () => {
    throw { code: 'storage_error', message: 'Local metadata storage is unavailable. Check the application data directory.' };
  });
  await page.getByRole('alert').getByRole('button', { name: '重试' }).click();
  await shell.waitForCall('retry_daemon', 2);
  await panel.emit('tessel-changed');
  await page.getByRole('alert').getByText('command retry_daemon not found').waitFor();
  assert.equal(await page.locator('.device-card').count(), 2);
  await panel.close();
});

test('replies that are no answer of the shell show the panel\'s own text, never a script error or the raw reply', async () => {
  const GENERIC = '操作失败，请重试或查看日志。';
  const raw = '<html>502 Bad Gateway: upstream said {"secret":"x"}</html>';
  const cases = [
    ['a null snapshot', (shell) => shell.on('get_snapshot', () => null)],
    ['a reply that is not JSON', (shell) => shell.replyRaw('get_snapshot', raw)],
    ['a reply of another shape', (shell) => shell.replyRaw('get_snapshot', '[1,2]')],
  ];
  for (const [name, arrange] of cases) {
    const shell = new StandInShell();
    arrange(shell);
    const panel = await openPanel({ shell });
    const { page } = panel;
    const message = page.getByRole('alert').locator('.error-message');
    await message.waitFor();
    assert.equal(await message.textContent(), GENERIC, name);
    assert.equal(await page.locator('.status-text').textContent(), '服务不可用', name);
    await panel.close();
  }
});
