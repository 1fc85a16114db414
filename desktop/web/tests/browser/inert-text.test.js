// Every text a remote device or another program chose (device and agent names, versions,
// diagnostics, process owners, the pairing request, the daemon's error messages) is shown
// as text: no element, attribute, script or request comes of it, in any view.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { PAGE_URL, StandInShell, fixture, openPanel, readsInOrder, snapshot, useBrowser } from './harness.js';

useBrowser();

const NOW = Date.UTC(2026, 11, 16, 18, 0, 0);
const SESSION = fixture('pair-session.json');

// Markup, script and URL texts, each of which would leave a mark if it were interpreted.
const hostile = [
  '<img src=x onerror="window.__ran=(window.__ran||0)+1">',
  '<script>window.__ran=(window.__ran||0)+1</script>',
  '"><svg onload="window.__ran=(window.__ran||0)+1">',
  "javascript:window.__ran=(window.__ran||0)+1",
  '<a href="http://127.0.0.1:9/x">link</a>{{constructor.constructor("window.__ran=1")()}}',
  '<iframe src="data:text/html,<script>parent.__ran=1</script>"></iframe>',
];

function hostileSnapshot() {
  const base = snapshot();
  const [a, b, c, d, e, f] = hostile;
  return snapshot({
    devices: [
      { ...base.devices[0], name: a },
      { ...base.devices[1], device_id: b, name: c },
    ],
    agents: [
      { ...base.agents[0], name: d, version: e },
      { ...base.agents[1], name: f, diagnostic: a },
      base.agents[2],
    ],
    processes: [
      { ...base.processes[0], agent_id: 'claude', owner_device_id: base.devices[0].device_id },
      { ...base.processes[1], agent_id: b, owner_device_id: b },
    ],
    network: { state: 'error', detail: e },
  });
}

// Nothing in the document came from those texts: only the page's own elements, no event
// handler attribute anywhere, no link, no frame, and no script ran.
async function expectInert(panel) {
  const { page } = panel;
  const found = await page.evaluate(() => ({
    ran: window.__ran ?? null,
    handlers: [...document.querySelectorAll('*')].flatMap((el) =>
      [...el.attributes].filter((at) => at.name.startsWith('on')).map((at) => `${el.tagName} ${at.name}`)),
    links: document.querySelectorAll('a[href], iframe, object, embed, script:not([src])').length,
    images: [...document.querySelectorAll('img')].map((img) => img.getAttribute('src')).filter((src) => src === 'x'),
  }));
  assert.deepEqual(found, { ran: null, handlers: [], links: 0, images: [] });
  const base = PAGE_URL();
  assert.deepEqual(panel.requests.filter((url) => !url.startsWith(base) && !url.startsWith('data:')), []);
}

// The page's visible text holds `text` exactly as given.
async function shows(page, text) {
  const body = await page.evaluate(() => document.body.innerText);
  return body.includes(text);
}

test('remote-chosen texts in the lists, the status bar and the banner stay text', async () => {
  const snap = hostileSnapshot();
  const shell = new StandInShell({ get_snapshot: () => snap });
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  await page.locator('.device-name').first().waitFor();
  assert.deepEqual(await page.locator('.device-name').allTextContents(), [hostile[0], hostile[2]]);
  assert.equal(await page.locator('.device-name').first().getAttribute('title'), hostile[0]);
  await expectInert(panel);
  await panel.screenshot('inert-devices');
  // The revocation dialog names the device.
  await page.locator('.revoke-button').first().click();
  await page.getByRole('dialog').waitFor();
  assert.ok((await page.getByRole('dialog').innerText()).includes(hostile[0]));
  await expectInert(panel);
  await panel.screenshot('inert-revoke-dialog');
  await page.keyboard.press('Escape');

  await page.getByRole('button', { name: 'Agent' }).click();
  await page.locator('.agent-row').nth(2).waitFor();
  assert.deepEqual((await page.locator('.agent-name').allTextContents()).slice(0, 2), [hostile[3], hostile[5]]);
  assert.ok(await shows(page, hostile[0]), 'the diagnostic is shown as text');
  await expectInert(panel);

  await page.getByRole('button', { name: /^进程/ }).click();
  await page.locator('.process-card').nth(1).waitFor();
  assert.equal(await page.locator('.process-name').nth(1).textContent(), hostile[1]);
  assert.ok(await shows(page, hostile[2]), "the owner's name is shown as text");
  await expectInert(panel);
  await panel.screenshot('inert-processes');

  await panel.close();
});

test('a pairing request under a hostile name and the daemon\'s hostile errors stay text', async () => {
  const request = {
    request_id: hostile[1],
    session_id: SESSION.session_id,
    device_id: hostile[4],
    name: hostile[0],
    permissions: ['view', 'session', 'task', 'approval'],
    expires_at: SESSION.expires_at,
    state: 'pending',
  };
  const shell = new StandInShell({
    get_snapshot: () => snapshot(),
    start_pairing: () => SESSION,
    cancel_pairing: () => null,
    approve_pairing: () => {
      throw { code: 'conflict', message: hostile[2] };
    },
  });
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  await page.getByRole('button', { name: '+ 配对' }).click();
  await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
  await panel.emit('tessel-snapshot', snapshot({
    revision: '44',
    pairing: { session_id: SESSION.session_id, expires_at: SESSION.expires_at, request, state: 'pending' },
  }));
  await page.getByRole('heading', { name: hostile[0] }).waitFor();
  assert.equal(await page.locator('.pair-request code').textContent(), hostile[4]);
  await expectInert(panel);
  await page.getByRole('button', { name: '确认配对' }).click();
  await shell.waitForCall('approve_pairing');
  assert.deepEqual(shell.argsOf('approve_pairing')[0].requestId, hostile[1]);
  await page.getByRole('alert').getByText(hostile[2], { exact: true }).waitFor();
  await expectInert(panel);
  await panel.screenshot('inert-pairing-request');
  await panel.close();
});

// Each text chosen outside holds an override (U+202E RIGHT-TO-LEFT OVERRIDE ... U+202C POP
// DIRECTIONAL FORMATTING), which the daemon accepts in a device name: a pair the text closes
// itself is shown, and it must stay inside the text's own isolate.
const override = (text) => `${text.slice(0, 2)}\u202e${text.slice(2)}\u202c`;

// Every text node holding an override sits in an element of its own whose text is exactly
// one outside text, isolated from the sentence around it; the list of those that are not.
async function unisolated(page, outside) {
  return page.evaluate((texts) => {
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const bad = [];
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.data.includes('\u202e')) continue;
      const holder = node.parentElement;
      const isolated = getComputedStyle(holder).unicodeBidi === 'isolate';
      if (!isolated || !texts.includes(holder.textContent)) bad.push(holder.outerHTML);
    }
    return bad;
  }, outside);
}

test('texts from outside are isolated from the panel\'s own sentences', async () => {
  const base = snapshot();
  const outside = ['Phone', 'Agent', 'build', 'probe', 'relay down', 'Not paired', 'dev'].map(override);
  const [device, agent, version, diagnostic, detail, refusal, deviceId] = outside;
  const snap = snapshot({
    devices: [{ ...base.devices[0], name: device }, base.devices[1]],
    agents: [{ ...base.agents[0], name: agent, version, diagnostic }, ...base.agents.slice(1)],
    network: { state: 'error', detail },
  });
  const shell = new StandInShell({
    get_snapshot: () => snap,
    start_pairing: () => SESSION,
    cancel_pairing: () => null,
    revoke_device: () => {
      throw { code: 'not_found', message: refusal };
    },
  });
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  await page.locator('.device-name').first().waitFor();
  assert.deepEqual(await unisolated(page, outside), []);
  await page.locator('.revoke-button').first().click();
  await page.getByRole('dialog').getByRole('button', { name: '撤销' }).click();
  await page.getByRole('dialog').getByText(refusal).waitFor();
  assert.deepEqual(await unisolated(page, outside), []);
  assert.equal(await readsInOrder(page, '.dialog-body p', '的访问权限？'), true, 'the revoke question');
  await panel.screenshot('bidi-revoke-dialog');
  await page.getByRole('dialog').getByRole('button', { name: '取消' }).click();

  await page.getByRole('button', { name: 'Agent' }).click();
  await page.locator('.agent-diagnostic').first().waitFor();
  assert.deepEqual(await unisolated(page, outside), []);
  await page.getByRole('button', { name: /^进程/ }).click();
  await page.locator('.process-card').first().waitFor();
  assert.deepEqual(await unisolated(page, outside), []);
  assert.equal(await readsInOrder(page, '.process-card', ' 启动'), true, 'the owner line');
  await panel.screenshot('bidi-processes');

  await page.getByRole('button', { name: '设备' }).click();
  const ready = { ...snap, revision: '43', status: { ...snap.status, network: base.status.network } };
  await panel.emit('tessel-snapshot', ready);
  await page.getByRole('button', { name: '+ 配对' }).click();
  await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
  await panel.emit('tessel-snapshot', snapshot({
    ...ready,
    revision: '44',
    pairing: {
      session_id: SESSION.session_id,
      expires_at: SESSION.expires_at,
      state: 'pending',
      request: { request_id: 'r', session_id: SESSION.session_id, device_id: deviceId, name: device, permissions: ['view'], expires_at: SESSION.expires_at, state: 'pending' },
    },
  }));
  await page.getByRole('heading', { name: device }).waitFor();
  assert.deepEqual(await unisolated(page, outside), []);
  await panel.close();
});
