// What a screen reader reads: the agents' decorative indicators are not read out; their
// status is, in the badge.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { StandInShell, openPanel, snapshot, useBrowser } from './harness.js';

useBrowser();

const NOW = Date.UTC(2026, 11, 16, 18, 0, 0);

test('the agents\' indicator glyphs are hidden from screen readers; the badges are read', async () => {
  const shell = new StandInShell({ get_snapshot: () => snapshot() });
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  await page.getByRole('button', { name: 'Agent' }).click();
  await page.locator('.agent-row').nth(2).waitFor();
  const read = await page.locator('.agent-list').ariaSnapshot();
  for (const glyph of ['▶', '!', '\u2212']) assert.ok(!read.includes(glyph), `"${glyph}" is read: ${read}`);
  for (const badge of ['运行中', '未验证', '未发现']) assert.ok(read.includes(badge), `"${badge}" is not read: ${read}`);
  await panel.close();
});
