// Contrast in both appearances: every text the panel shows against the colour behind it, at
// least 4.5:1 (3:1 for large text), and the outlines of its controls at least 3:1.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { StandInShell, fixture, openPanel, snapshot, useBrowser } from './harness.js';

useBrowser();

const NOW = Date.UTC(2026, 11, 16, 18, 0, 0);

// The texts under `scope` whose contrast is too low, as "text: ratio".
async function lowContrast(page, scope) {
  return page.evaluate((selector) => {
    const rgb = (text) => {
      const m = text.match(/rgba?\(([^)]+)\)/);
      if (!m) return null;
      const [r, g, b, a = 1] = m[1].split(/[ ,/]+/).filter(Boolean).map(Number);
      return { r, g, b, a };
    };
    const luminance = ({ r, g, b }) =>
      [r, g, b]
        .map((v) => v / 255)
        .map((c) => (c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4))
        .reduce((sum, c, i) => sum + c * [0.2126, 0.7152, 0.0722][i], 0);
    const ratio = (a, b) => {
      const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
      return (hi + 0.05) / (lo + 0.05);
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a),
      g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a),
      a: 1,
    });
    // The colour behind an element: its own and its ancestors' backgrounds laid over white.
    const behind = (el) => {
      const layers = [];
      for (let node = el; node; node = node.parentElement) {
        const colour = rgb(getComputedStyle(node).backgroundColor);
        if (colour && colour.a > 0) layers.push(colour);
        if (colour && colour.a === 1) break;
      }
      return layers.reverse().reduce((under, top) => over(top, under), { r: 255, g: 255, b: 255, a: 1 });
    };
    const problems = [];
    const root = document.querySelector(selector);
    for (const el of root.querySelectorAll('*')) {
      const own = [...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.data.trim() !== '');
      if (!own || el.closest('[disabled], :disabled') || el.getClientRects().length === 0) continue;
      const style = getComputedStyle(el);
      const size = parseFloat(style.fontSize);
      const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
      const value = ratio(over(rgb(style.color), behind(el)), behind(el));
      if (value < (large ? 3 : 4.5)) problems.push(`${el.textContent.trim().slice(0, 24)}: ${value.toFixed(2)}`);
    }
    // Outlines of controls: a field's or a secondary button's border, and the switch's track.
    for (const el of root.querySelectorAll('input[type=text], .button.secondary')) {
      const value = ratio(rgb(getComputedStyle(el).borderTopColor), behind(el.parentElement));
      if (value < 3) problems.push(`outline of ${el.outerHTML.slice(0, 40)}: ${value.toFixed(2)}`);
    }
    for (const el of root.querySelectorAll('[role=switch]:not(:disabled)')) {
      const value = ratio(rgb(getComputedStyle(el).backgroundColor), behind(el.parentElement));
      if (value < 3) problems.push(`switch track: ${value.toFixed(2)}`);
    }
    return problems;
  }, scope);
}

test('texts and control outlines have enough contrast in both appearances', async () => {
  const base = snapshot();
  const snap = snapshot({
    agents: [...base.agents, { ...base.agents[0], id: 'x', name: 'Ready agent', status: 'available' }],
  });
  for (const colorScheme of ['light', 'dark']) {
    const shell = new StandInShell({
      get_snapshot: () => snap,
      get_autostart: () => ({ enabled: false }),
      get_network_settings: () => ({ enabled: false, relay_url: 'https://relay.quorvel.invalid/', has_access_key: false }),
      start_pairing: () => fixture('pair-session.json'),
      cancel_pairing: () => null,
      open_logs: () => {
        throw { code: 'native_error', message: '无法打开日志文件夹。' };
      },
    });
    const panel = await openPanel({ shell, clock: NOW, colorScheme });
    const { page } = panel;
    const views = [];
    await page.locator('.device-name').first().waitFor();
    await page.locator('footer').getByRole('button', { name: '查看日志' }).click();
    await page.locator('.error-banner').waitFor();
    views.push(['devices with a banner', await lowContrast(page, 'main')]);
    await page.getByRole('button', { name: 'Agent' }).click();
    await page.locator('.agent-row').nth(3).waitFor();
    views.push(['agents', await lowContrast(page, 'main')]);
    await page.getByRole('button', { name: /^进程/ }).click();
    await page.locator('.process-card').first().waitFor();
    views.push(['processes', await lowContrast(page, 'main')]);
    await page.getByRole('button', { name: '设备' }).click();
    await page.locator('.revoke-button').first().click();
    await page.getByRole('dialog').waitFor();
    views.push(['revoke dialog', await lowContrast(page, '.dialog')]);
    await page.keyboard.press('Escape');
    await page.getByRole('button', { name: '设置' }).click();
    await page.waitForFunction(() => !document.querySelector('[role=switch]').disabled);
    await page.getByLabel('主机名称').fill('Renamed');
    views.push(['settings', await lowContrast(page, 'main')]);
    await panel.screenshot(`contrast-settings-${colorScheme}`);
    await page.getByRole('button', { name: '返回面板' }).click();
    await page.getByRole('button', { name: '+ 配对' }).click();
    await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
    views.push(['pairing', await lowContrast(page, 'main')]);
    assert.deepEqual(views.filter(([, problems]) => problems.length > 0), [], colorScheme);
    await panel.close();
  }
});
