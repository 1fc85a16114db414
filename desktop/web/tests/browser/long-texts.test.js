// Long names and URLs: an 80-character name with no break point and a long private relay URL
// are cut with an ellipsis on one-line places and wrap elsewhere; nothing runs past its box,
// and the panel's own words around them stay in view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { StandInShell, openPanel, snapshot, useBrowser } from './harness.js';

useBrowser();

const NOW = Date.UTC(2026, 11, 16, 18, 0, 0);
const NAME = 'W'.repeat(80);
const RELAY = `https://relay-${'a'.repeat(120)}.example.net/`;

// The elements under `scope` whose content runs past their own box or past `scope`'s box.
async function overflowing(page, scope) {
  return page.evaluate((selector) => {
    const root = document.querySelector(selector);
    const edge = root.getBoundingClientRect();
    const bad = [];
    // An element's box as far as the ancestors that clip it let it show.
    const shown = (el) => {
      let { left, right, width } = el.getBoundingClientRect();
      for (let up = el.parentElement; up && up !== root.parentElement; up = up.parentElement) {
        if (getComputedStyle(up).overflowX === 'visible') continue;
        const clip = up.getBoundingClientRect();
        left = Math.max(left, clip.left);
        right = Math.min(right, clip.right);
      }
      return { left, right, width };
    };
    for (const el of [root, ...root.querySelectorAll('*')]) {
      const box = shown(el);
      const cut = getComputedStyle(el).textOverflow === 'ellipsis';
      if (el.scrollWidth > el.clientWidth + 1 && !cut && getComputedStyle(el).overflowX !== 'visible') {
        bad.push(`${el.className || el.tagName} scrolls`);
      }
      if (box.width > 0 && (box.right > edge.right + 0.5 || box.left < edge.left - 0.5)) {
        bad.push(`${el.className || el.tagName} runs past the edge`);
      }
    }
    return bad;
  }, scope);
}

// Where a text of the panel's own ends on the screen, against the right edge of `scope`.
async function inView(page, scope, text) {
  return page.evaluate(([selector, words]) => {
    const root = document.querySelector(selector);
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const at = node.data.indexOf(words);
      if (at < 0) continue;
      const range = document.createRange();
      range.setStart(node, at);
      range.setEnd(node, at + words.length);
      const box = range.getBoundingClientRect();
      const clip = node.parentElement.closest('.process-card, .dialog, .setting-row').getBoundingClientRect();
      return box.width > 0 && box.right <= clip.right && box.right <= root.getBoundingClientRect().right + 0.5;
    }
    return false;
  }, [scope, text]);
}

test('an 80-character name without a break point and a long relay URL stay inside the panel', async () => {
  for (const colorScheme of ['light', 'dark']) {
    const base = snapshot();
    const snap = snapshot({ devices: [{ ...base.devices[0], name: NAME }, base.devices[1]] });
    const shell = new StandInShell({
      get_snapshot: () => snap,
      get_autostart: () => ({ enabled: false }),
      get_network_settings: () => ({ enabled: true, relay_url: RELAY, has_access_key: true }),
    });
    const panel = await openPanel({ shell, clock: NOW, colorScheme });
    const { page } = panel;
    const name = page.locator('.device-name').first();
    await name.waitFor();
    assert.equal(await name.evaluate((el) => getComputedStyle(el).textOverflow), 'ellipsis');
    assert.deepEqual(await overflowing(page, '.device-card'), [], `${colorScheme}: the device card`);

    await page.locator('.revoke-button').first().click();
    await page.getByRole('dialog').waitFor();
    assert.deepEqual(await overflowing(page, '.dialog'), [], `${colorScheme}: the revoke dialog`);
    assert.equal(await inView(page, '.dialog-body p', '的访问权限？'), true, `${colorScheme}: the question ends in view`);
    await panel.screenshot(`long-name-revoke-${colorScheme}`);
    await page.keyboard.press('Escape');

    await page.getByRole('button', { name: /^进程/ }).click();
    await page.locator('.process-card').first().waitFor();
    assert.deepEqual(await overflowing(page, '.process-card'), [], `${colorScheme}: the process card`);
    assert.equal(await inView(page, '.process-card', '启动'), true, `${colorScheme}: "启动" in view`);
    await panel.screenshot(`long-name-processes-${colorScheme}`);

    await page.getByRole('button', { name: '设置' }).click();
    await page.locator('.connection .setting-note').getByText(RELAY).waitFor();
    assert.deepEqual(await overflowing(page, '.connection'), [], `${colorScheme}: the connection row`);
    assert.equal(await inView(page, '.connection .setting-note', '连接。'), true, `${colorScheme}: the note ends in view`);
    await panel.screenshot(`long-relay-url-${colorScheme}`);
    await panel.close();
  }
});
