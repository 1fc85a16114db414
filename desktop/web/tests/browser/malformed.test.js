// Snapshots of the wrong shape: whatever a snapshot holds, the panel keeps drawing, and
// the next good snapshot is drawn again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { StandInShell, openPanel, snapshot, useBrowser } from './harness.js';

useBrowser();

const NOW = Date.UTC(2026, 11, 16, 18, 0, 0);
const base = snapshot();

// Each one threw while the panel drew it, which unmounted the whole page for good.
const shapes = [
  ['agents as a string', { agents: 'claude' }],
  ['a null device entry', { devices: [null, base.devices[1]] }],
  ['processes as an object', { processes: { 'proc-1': base.processes[0] } }],
  ['a device name that is an object', { devices: [{ ...base.devices[0], name: { first: 'Lin' } }, base.devices[1]] }],
  ['a null agent entry', { agents: [null, base.agents[1]] }],
  ['an error detail that is an object', { network: { state: 'error', detail: { text: 'down' } } }],
];

const good = (revision, name) =>
  snapshot({ revision, devices: [{ ...base.devices[0], name }, base.devices[1]] });

// Every view of the main panel, the settings and the revoke dialog drawn once.
async function visitEveryView(page) {
  for (const tab of ['Agent', /^进程/, '设备']) {
    await page.getByRole('button', { name: tab }).click();
    await page.locator('.scroll-content .panel').first().waitFor();
  }
  await page.getByRole('button', { name: '设置' }).click();
  await page.getByRole('heading', { name: '设置' }).waitFor();
  await page.getByRole('button', { name: '返回面板' }).click();
}

test('a snapshot of the wrong shape never blanks the panel; the next good one is drawn', async () => {
  for (const [name, changes] of shapes) {
    const shell = new StandInShell({ get_snapshot: () => good('42', 'first good'), get_autostart: () => ({ enabled: false }) });
    const panel = await openPanel({ shell, clock: NOW });
    const { page } = panel;
    await page.getByText('first good').waitFor();
    await panel.emit('tessel-snapshot', snapshot({ revision: '43', ...changes }));
    await visitEveryView(page);
    assert.equal(await page.getByRole('heading', { name: 'Quorvel' }).count(), 1, `${name}: the panel is drawn`);
    assert.equal(await page.locator('.status-bar').count(), 1, name);
    const banner = await page.locator('.error-message').allTextContents();
    assert.ok(banner.every((text) => /^[^A-Za-z]*$/.test(text)), `${name}: the banner speaks Chinese: ${banner}`);
    await panel.screenshot(`malformed-${name.replaceAll(' ', '-')}`);
    await panel.emit('tessel-snapshot', good('44', 'good again'));
    await page.getByText('good again').waitFor();
    assert.equal(await page.locator('.error-message').count(), 0, name);
    await panel.close();
  }
});

test('a drawing that fails for a reason no reader foresaw keeps the last good state under the banner', async () => {
  const shell = new StandInShell({ get_snapshot: () => good('42', 'first good') });
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  await page.getByText('first good').waitFor();
  await page.getByRole('button', { name: 'Agent' }).click();
  // Any read of a member the snapshot lacks now throws: an online device without a path
  // kind breaks the devices tab.
  await page.evaluate(() => {
    Object.defineProperty(Object.prototype, 'path_kind', {
      configurable: true,
      get() {
        throw new Error('unforeseen');
      },
    });
  });
  const { path_kind: _, ...pathless } = base.devices[0];
  await page.getByRole('button', { name: '设备' }).click();
  await panel.emit('tessel-snapshot', snapshot({ revision: '43', devices: [{ ...pathless, name: 'breaks' }] }));
  await page.getByRole('alert').getByText('操作失败，请重试或查看日志。').waitFor();
  await page.getByText('first good').waitFor();
  assert.equal(await page.getByText('breaks').count(), 0);
  assert.equal(await page.getByRole('button', { name: '设备' }).getAttribute('aria-current'), 'page', 'the tab is kept');
  await panel.screenshot('malformed-unforeseen');
  await page.evaluate(() => delete Object.prototype.path_kind);
  await panel.emit('tessel-snapshot', good('44', 'good again'));
  await page.getByText('good again').waitFor();
  assert.equal(await page.getByRole('alert').count(), 0);
  await panel.close();
});
