// Names and messages from outside, whatever direction controls they carry, cannot reorder the
// panel's own words: in every sentence they sit in, in tooltips and in accessible labels.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { StandInShell, fixture, openPanel, readsInOrder, snapshot, useBrowser } from './harness.js';

useBrowser();

const NOW = Date.UTC(2026, 11, 16, 18, 0, 0);
const SESSION = fixture('pair-session.json');
const [RLE, PDF, LRO, RLO] = ['\u202b', '\u202c', '\u202d', '\u202e'];
const [LRI, RLI, PDI] = ['\u2066', '\u2067', '\u2069'];

// [name, the text as the daemon holds it, as the panel shows it]
const NAMES = [
  ['a closing isolate and an override first', `${PDI}${RLO}EVIL Phone`, 'EVIL Phone'],
  ['an override at the end', `EVIL Phone${RLO}`, 'EVIL Phone'],
  ['repeated closers and overrides', `${PDI}${PDI}${RLO}${RLO}EVIL Phone${PDF}`, `${RLO}EVIL Phone${PDF}`],
  ['mixed controls, none closed', `${PDF}${PDI}${LRO}EVIL${RLI} Phone${RLE}`, 'EVIL Phone'],
  ['an isolate closing an embedding', `${LRI}EVIL${RLE} Phone${PDI}${PDI}`, `${LRI}EVIL Phone${PDI}`],
];

// Where each piece of a sentence lands on the screen: every piece of the panel's own words
// reads left to right, and the pieces follow each other left to right on one line.
async function piecesInOrder(page, selector, pieces) {
  const boxes = await page.evaluate(([scope, texts]) => {
    const root = document.querySelector(scope);
    if (!root) return null;
    return texts.map((text) => {
      const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        const at = node.data.indexOf(text);
        if (at < 0) continue;
        const range = document.createRange();
        range.setStart(node, at);
        range.setEnd(node, at + text.length);
        const box = range.getBoundingClientRect();
        return { left: box.left, top: box.top };
      }
      return null;
    });
  }, [selector, pieces]);
  assert.ok(boxes && boxes.every(Boolean), `${selector}: every piece is shown: ${JSON.stringify(boxes)}`);
  for (let i = 1; i < boxes.length; i += 1) {
    assert.equal(boxes[i].top, boxes[0].top, `${selector}: "${pieces[i]}" on the same line`);
    assert.ok(boxes[i].left > boxes[i - 1].left, `${selector}: "${pieces[i - 1]}" before "${pieces[i]}"`);
  }
}

async function ownWordsInOrder(page, selector, words) {
  for (const word of words) {
    assert.equal(await readsInOrder(page, selector, word), true, `${selector}: "${word}" reads left to right`);
  }
}

function hostileSnapshot(name) {
  const base = snapshot();
  return snapshot({
    devices: [{ ...base.devices[0], name }, base.devices[1]],
    agents: [{ ...base.agents[0], name }, ...base.agents.slice(1)],
    network: { state: 'error', detail: name },
  });
}

test('names whose direction controls have no partner stay inside themselves, in both appearances and scales', async () => {
  for (const [label, name, shown] of NAMES) {
    for (const [colorScheme, deviceScaleFactor] of [['light', 1], ['dark', 2]]) {
      const tag = `${label}, ${colorScheme} x${deviceScaleFactor}`;
      const shell = new StandInShell({
        get_snapshot: () => hostileSnapshot(name),
        revoke_device: () => {
          throw { code: 'not_found', message: name };
        },
      });
      const panel = await openPanel({ shell, clock: NOW, colorScheme, deviceScaleFactor });
      const { page } = panel;
      const card = page.locator('.device-name').first();
      await card.waitFor();
      assert.equal(await card.textContent(), shown, `${tag}: the list`);
      assert.equal(await card.getAttribute('title'), shown, `${tag}: the tooltip`);
      assert.equal(
        await page.locator('.revoke-button').first().getAttribute('aria-label'),
        `撤销 ${shown} 的访问`,
        `${tag}: the revoke button's label`,
      );
      assert.equal(await page.locator('.error-message').textContent(), shown, `${tag}: the banner`);

      await page.locator('.revoke-button').first().click();
      const dialog = page.getByRole('dialog');
      await dialog.getByRole('button', { name: '撤销' }).click();
      await dialog.locator('.dialog-error').waitFor();
      assert.equal(await dialog.locator('.dialog-error').textContent(), shown, `${tag}: the refusal`);
      await ownWordsInOrder(page, '.dialog-body p', ['确定撤销', '的访问权限？']);
      await piecesInOrder(page, '.dialog-body p', ['确定撤销', 'Phone', '的访问权限？']);
      assert.equal(await dialog.locator('strong').textContent(), shown, tag);
      await panel.screenshot(`bidi-${label.replaceAll(' ', '-')}-revoke-${colorScheme}-x${deviceScaleFactor}`);
      await dialog.getByRole('button', { name: '取消' }).click();

      await page.getByRole('button', { name: /^进程/ }).click();
      const owner = '.process-card .process-meta:nth-of-type(3)';
      await page.locator(owner).first().waitFor();
      assert.equal(await page.locator('.process-name').first().textContent(), shown, `${tag}: the agent`);
      await ownWordsInOrder(page, owner, ['由', '启动']);
      await piecesInOrder(page, owner, ['由', 'Phone', '启动']);
      await panel.screenshot(`bidi-${label.replaceAll(' ', '-')}-processes-${colorScheme}-x${deviceScaleFactor}`);

      await page.getByRole('button', { name: 'Agent' }).click();
      await page.locator('.agent-name').first().waitFor();
      assert.equal(await page.locator('.agent-name').first().textContent(), shown, `${tag}: the agents`);
      await panel.close();
    }
  }
});

test('a pairing request under such a name shows it inside itself', async () => {
  for (const [label, name, shown] of NAMES) {
    const shell = new StandInShell({
      get_snapshot: () => snapshot(),
      start_pairing: () => SESSION,
      cancel_pairing: () => null,
    });
    const panel = await openPanel({ shell, clock: NOW });
    const { page } = panel;
    await page.getByRole('button', { name: '+ 配对' }).click();
    await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
    const request = {
      request_id: 'r',
      session_id: SESSION.session_id,
      device_id: `dev${PDI}${RLO}`,
      name,
      permissions: ['view'],
      expires_at: SESSION.expires_at,
      state: 'pending',
    };
    await panel.emit('tessel-snapshot', snapshot({
      revision: '43',
      pairing: { session_id: SESSION.session_id, expires_at: SESSION.expires_at, request, state: 'pending' },
    }));
    const heading = page.locator('.pair-device-name');
    await heading.waitFor();
    assert.equal(await heading.textContent(), shown, label);
    assert.equal(await page.locator('.pair-request code').textContent(), 'dev', label);
    await ownWordsInOrder(page, '.pair-device', ['请求连接这台主机']);
    await panel.screenshot(`bidi-${label.replaceAll(' ', '-')}-pairing`);
    await panel.close();
  }
});
