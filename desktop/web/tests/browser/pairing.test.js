// The pairing view: one start per opening, the QR code, the countdown, the
// request and its permissions, decisions, cancels and failures.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import jsQR from 'jsqr';
import QRCode from 'qrcode';
import { readQr } from '../../tools/read-qr.mjs';
import { StandInShell, fixture, openPanel, snapshot, useBrowser } from './harness.js';

useBrowser();

const NOW = Date.UTC(2026, 11, 16, 18, 0, 0);
const SESSION = fixture('pair-session.json'); // expires at NOW + 120 s
// The largest invitation the shell can write: 80 four-byte characters of host name, a
// 511-byte relay URL, a 256-byte access key of characters JSON escapes, eight full IPv6
// addresses with five-digit ports and two pair URLs (version 39 at level M).
const LARGEST = fixture('pair-session-largest.json');
// A host with eight addresses (containers, a VPN) and a private relay: 834 bytes, version 23.
const EIGHT_ADDRESSES = fixture('pair-session-eight-addresses.json');
const REQUEST = {
  request_id: 'req-7',
  session_id: SESSION.session_id,
  device_id: 'ios-4f1a9c2e7b3d5a60',
  name: 'Lin 的 iPhone',
  permissions: ['view', 'session', 'task', 'approval'],
  expires_at: SESSION.expires_at,
  state: 'pending',
};
const pairingState = (state, request = null, session_id = SESSION.session_id) => ({
  session_id,
  expires_at: SESSION.expires_at,
  request,
  state,
});

async function openPairing(handlers = {}, { session = SESSION, colorScheme, deviceScaleFactor } = {}) {
  const shell = new StandInShell({ get_snapshot: () => snapshot(), start_pairing: () => session, cancel_pairing: () => null, ...handlers });
  const panel = await openPanel({ shell, clock: NOW, colorScheme, deviceScaleFactor });
  const { page } = panel;
  await page.getByRole('button', { name: '+ 配对' }).click();
  await page.getByRole('heading', { name: '配对新设备' }).waitFor();
  return { shell, panel, page };
}

const countdown = (page) => page.locator('.countdown strong').textContent();

// The image's pixels, read back in the page through a canvas.
async function qrPixels(page) {
  return page.evaluate(async () => {
    const img = document.querySelector('.qr-frame img');
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.naturalWidth;
    canvas.height = img.naturalHeight;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    const data = context.getImageData(0, 0, canvas.width, canvas.height).data;
    const box = img.getBoundingClientRect();
    return { width: canvas.width, height: canvas.height, data: Array.from(data), shown: [box.width, box.height], alt: img.alt };
  });
}

// What a scanner reads off a screenshot (PNG): zbarimg's text and jsQR's, or null.
function decodeScreenshot(file) {
  let zbar = null;
  try {
    zbar = execFileSync('zbarimg', ['--quiet', '--raw', '-Sbinary', file]).toString('utf8').replace(/\n$/, '');
  } catch {
    // zbarimg exits 4 when it finds no code.
  }
  return { zbar, jsqr: readQr(file)?.toString('utf8') ?? null };
}

test('the invitation: QR code of qr_payload exactly, with the encoder settings, and the countdown', async () => {
  const shell = new StandInShell({ get_snapshot: () => snapshot() });
  const starts = shell.hold('start_pairing');
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  await page.getByRole('button', { name: '+ 配对' }).click();
  await page.getByText('正在生成二维码…').waitFor();
  assert.equal(await countdown(page), '2:00');
  assert.equal(await page.getByRole('button', { name: '返回设备列表' }).count(), 1);
  assert.equal(await page.locator('footer').count(), 0);
  starts[0].resolve(SESSION);
  await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
  const pixels = await qrPixels(page);
  const decoded = jsQR(Uint8ClampedArray.from(pixels.data), pixels.width, pixels.height);
  assert.ok(decoded, 'the code decodes');
  assert.ok(Buffer.from(decoded.binaryData).equals(Buffer.from(SESSION.qr_payload, 'utf8')), 'byte for byte');
  // Module for module the symbol that level M gives, 2 modules of margin,
  // in the two colours.
  const symbol = QRCode.create(SESSION.qr_payload, { errorCorrectionLevel: 'M' });
  const size = symbol.modules.size;
  const scale = pixels.width / (size + 4);
  assert.ok(Number.isInteger(scale), `${scale} pixels per module`);
  assert.deepEqual([pixels.height, ...pixels.shown], [pixels.width, pixels.width, pixels.width]);
  const colour = (x, y) => {
    const i = (Math.floor(y) * pixels.width + Math.floor(x)) * 4;
    return pixels.data.slice(i, i + 3).map((v) => v.toString(16).padStart(2, '0')).join('');
  };
  let mismatches = 0;
  for (let row = -2; row < size + 2; row += 1) {
    for (let col = -2; col < size + 2; col += 1) {
      const inside = row >= 0 && col >= 0 && row < size && col < size;
      const dark = inside && symbol.modules.get(row, col);
      const seen = colour((col + 2.5) * scale, (row + 2.5) * scale);
      if (seen !== (dark ? '111827' : 'ffffff')) mismatches += 1;
    }
  }
  assert.equal(mismatches, 0);
  assert.equal(await countdown(page), '2:00');
  await page.clock.runFor(55_000);
  assert.equal(await countdown(page), '1:05');
  // A blank between the words and the time, so that a screen reader reads two words.
  assert.equal(await page.locator('.countdown').textContent(), '二维码有效期 1:05');
  await panel.screenshot('pairing-qr-light');
  assert.equal(shell.count('start_pairing'), 1);
  await panel.close();
});

test('on the screen the code has whole device pixels per module and decodes, at ratios 1 to 3', async () => {
  // [name, session, the least device pixels per module]: an invitation of a host with eight
  // addresses and a private relay gets two; the largest the shell can write gets what fits.
  const sessions = [['fixture', SESSION, 2], ['eight-addresses', EIGHT_ADDRESSES, 2], ['largest', LARGEST, 1]];
  for (const [name, session, least] of sessions) {
    const modulesAt = (level) => QRCode.create(session.qr_payload, { errorCorrectionLevel: level }).modules.size + 4;
    for (const scale of [1, 1.25, 1.5, 2, 3]) {
      for (const colorScheme of ['light', 'dark']) {
        const label = `${name} at scale ${scale}, ${colorScheme}`;
        const { panel, page } = await openPairing({}, { session, deviceScaleFactor: scale, colorScheme });
        const img = page.getByRole('img', { name: '设备配对二维码' });
        await img.waitFor();
        const drawn = await img.evaluate(async (el) => {
          await el.decode();
          const box = el.getBoundingClientRect();
          const scroller = document.querySelector('.scroll-content');
          const view = document.querySelector('.pairing').getBoundingClientRect();
          return {
            natural: el.naturalWidth,
            width: box.width,
            inside: box.left >= view.left + 16 && box.right <= view.right - 16,
            scrolls: scroller.scrollHeight > scroller.clientHeight || scroller.scrollWidth > scroller.clientWidth,
          };
        });
        // Level M unless M cannot get two pixels per module in the largest frame.
        const level = Number.isInteger(drawn.natural / modulesAt('M')) ? 'M' : 'L';
        const perModule = drawn.natural / modulesAt(level);
        assert.ok(Number.isInteger(perModule) && perModule >= least, `${label}: ${perModule} pixels per module`);
        if (level === 'L') {
          assert.ok(Math.floor((248 * scale) / modulesAt('M')) < 2, `${label}: level L only where M does not fit`);
        }
        assert.equal(Math.round(drawn.width * scale), drawn.natural, `${label}: shown at its own size`);
        assert.ok(drawn.width <= 248 && drawn.inside, `${label}: inside the panel (${drawn.width} px)`);
        assert.equal(drawn.scrolls, false, `${label}: the view does not scroll`);
        const frame = await page.locator('.qr-frame').boundingBox();
        const file = await panel.screenshot(`pairing-qr-${name}-x${scale}-${colorScheme}`, frame);
        assert.deepEqual(decodeScreenshot(file), { zbar: session.qr_payload, jsqr: session.qr_payload }, label);
        if (scale === 1 || scale === 2) await panel.screenshot(`pairing-view-${name}-x${scale}-${colorScheme}`);
        await panel.close();
      }
    }
  }
});

test('the countdown from 61.2 s reads 1:02 and at 0:00 cancels the pairing once', async () => {
  const session = { ...SESSION, expires_at: new Date(NOW + 61_200).toISOString() };
  const { shell, panel, page } = await openPairing({}, { session });
  const cancels = shell.hold('cancel_pairing');
  await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
  assert.equal(await countdown(page), '1:02');
  await page.clock.runFor(60_500);
  assert.equal(await countdown(page), '0:01');
  assert.equal(shell.count('cancel_pairing'), 0);
  await page.clock.runFor(1000);
  await page.getByText('二维码已过期').waitFor();
  assert.equal(await countdown(page), '0:00');
  await shell.waitForCall('cancel_pairing');
  cancels[0].reject({ code: 'conflict', message: 'Pairing session is no longer current.' });
  await page.getByRole('alert').getByText('Pairing session is no longer current.').waitFor();
  await page.clock.runFor(10_000);
  assert.deepEqual(shell.argsOf('cancel_pairing'), [{ sessionId: SESSION.session_id }]);
  // The daemon's expiry ends the view.
  await panel.emit('tessel-snapshot', snapshot({ revision: '43', pairing: pairingState('expired') }));
  await page.getByRole('heading', { name: 'Quorvel' }).waitFor();
  await panel.close();
});

test('a pending request: permissions, approval with the chosen words, success for 1,200 ms, then back', async () => {
  const { shell, panel, page } = await openPairing({ approve_pairing: () => null });
  await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
  // Another session's pairing is ignored.
  await panel.emit('tessel-snapshot', snapshot({ revision: '43', pairing: pairingState('pending', { ...REQUEST, session_id: 'other' }, 'other') }));
  await page.clock.runFor(500);
  assert.equal(await page.getByRole('img', { name: '设备配对二维码' }).count(), 1);
  await panel.emit('tessel-snapshot', snapshot({ revision: '44', pairing: pairingState('pending', REQUEST) }));
  await page.getByRole('heading', { name: REQUEST.name }).waitFor();
  await page.getByText('请求连接这台主机').waitFor();
  assert.equal(await page.locator('.pair-request code').textContent(), REQUEST.device_id);
  const boxes = page.getByRole('checkbox');
  assert.deepEqual(await page.locator('.permission span').allTextContents(), ['查看 Agent 和进程（必选）', '启动与停止进程', '发送 Agent 输入', '传递审批决定']);
  assert.equal(await boxes.nth(0).isDisabled(), true);
  await panel.screenshot('pairing-request-light');
  await page.getByRole('checkbox', { name: '传递审批决定' }).uncheck();
  assert.equal(await page.getByRole('checkbox', { name: '发送 Agent 输入' }).isChecked(), false);
  await page.getByRole('button', { name: '确认配对' }).click();
  await shell.waitForCall('approve_pairing');
  assert.deepEqual(shell.argsOf('approve_pairing'), [{ requestId: 'req-7', permissions: ['view', 'session'] }]);
  const fetchesBefore = shell.count('get_snapshot');
  await panel.emit('tessel-snapshot', snapshot({ revision: '45', pairing: pairingState('approved', { ...REQUEST, state: 'approved' }) }));
  await page.getByRole('heading', { name: '配对成功' }).waitFor();
  assert.equal(await page.getByRole('button', { name: '取消配对' }).count(), 0);
  await panel.screenshot('pairing-success-light');
  await page.clock.runFor(500);
  await page.clock.runFor(500);
  assert.equal(await page.getByRole('heading', { name: '配对成功' }).count(), 1, 'the ticks do not end or restart the delay');
  await page.clock.runFor(200);
  await page.getByRole('heading', { name: 'Quorvel' }).waitFor();
  assert.equal(await page.getByRole('button', { name: '设备' }).getAttribute('aria-current'), 'page');
  await shell.waitForCall('get_snapshot', fetchesBefore + 1);
  assert.equal(shell.count('cancel_pairing'), 0);
  await panel.close();
});

test('a request offering view and session; rejection ends the view when the snapshot shows it', async () => {
  const request = { ...REQUEST, permissions: ['view', 'session'] };
  const { shell, panel, page } = await openPairing({ reject_pairing: () => null });
  await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
  await panel.emit('tessel-snapshot', snapshot({ revision: '43', pairing: pairingState('pending', request) }));
  await page.getByRole('heading', { name: request.name }).waitFor();
  assert.equal(await page.getByRole('checkbox').count(), 2);
  await page.getByRole('button', { name: '拒绝' }).click();
  await shell.waitForCall('reject_pairing');
  assert.deepEqual(shell.argsOf('reject_pairing'), [{ requestId: 'req-7' }]);
  await page.getByRole('heading', { name: request.name }).waitFor();
  await panel.emit('tessel-snapshot', snapshot({ revision: '44', pairing: pairingState('rejected', { ...request, state: 'rejected' }) }));
  await page.getByRole('heading', { name: 'Quorvel' }).waitFor();
  await panel.close();
});

test('a failed decision keeps the request; the countdown at 0 disables approval and cancels', async () => {
  const { shell, panel, page } = await openPairing({
    approve_pairing: () => {
      throw { code: 'conflict', message: 'The pairing request is no longer pending.' };
    },
  });
  const cancels = shell.hold('cancel_pairing');
  await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
  await panel.emit('tessel-snapshot', snapshot({ revision: '43', pairing: pairingState('pending', REQUEST) }));
  await page.getByRole('button', { name: '确认配对' }).click();
  await page.getByRole('alert').getByText('The pairing request is no longer pending.').waitFor();
  assert.equal(await page.getByRole('button', { name: '确认配对' }).isEnabled(), true);
  await page.clock.runFor(120_000);
  await shell.waitForCall('cancel_pairing');
  assert.equal(await page.getByRole('button', { name: '处理中…' }).isDisabled(), true);
  cancels[0].resolve(null);
  await page.getByRole('heading', { name: 'Quorvel' }).waitFor();
  assert.equal(shell.count('cancel_pairing'), 1);
  await panel.close();
});

test('start_pairing fails: the message, an unavailable code and 2:00; cancel sends null; twice is once', async () => {
  const { shell, panel, page } = await openPairing({
    start_pairing: () => {
      throw { code: 'network_error', message: 'The network endpoint is unavailable. Retry network startup first.' };
    },
  });
  const cancels = shell.hold('cancel_pairing');
  await page.getByRole('alert').getByText('The network endpoint is unavailable. Retry network startup first.').waitFor();
  await page.getByText('二维码暂不可用').waitFor();
  await page.clock.runFor(5000);
  assert.equal(await countdown(page), '2:00');
  assert.equal(await page.getByRole('alert').getByRole('button').count(), 0, 'no retry or log buttons');
  await panel.screenshot('pairing-failed-light');
  const cancel = page.getByRole('button', { name: '取消配对' });
  await cancel.click();
  await cancel.click({ force: true });
  await page.keyboard.press('Escape');
  assert.equal(await page.getByRole('button', { name: '返回设备列表' }).isDisabled(), true);
  await shell.waitForCall('cancel_pairing');
  assert.deepEqual(shell.argsOf('cancel_pairing'), [{ sessionId: null }]);
  cancels[0].resolve(null);
  await page.getByRole('heading', { name: 'Quorvel' }).waitFor();
  assert.equal(shell.count('cancel_pairing'), 1);
  await panel.close();
});

test('leaving before start_pairing answers: the late session is ignored; each opening starts once', async () => {
  const shell = new StandInShell({ get_snapshot: () => snapshot(), cancel_pairing: () => null });
  const starts = shell.hold('start_pairing');
  const panel = await openPanel({ shell, clock: NOW });
  const { page } = panel;
  await page.getByRole('button', { name: '+ 配对' }).click();
  await shell.waitForCall('start_pairing');
  await page.keyboard.press('Escape');
  await page.getByRole('heading', { name: 'Quorvel' }).waitFor();
  starts[0].resolve(SESSION);
  await page.clock.runFor(130_000);
  assert.equal(shell.count('cancel_pairing'), 1, 'no countdown cancel for a view that has gone');
  await page.getByRole('button', { name: '+ 配对' }).click();
  await shell.waitForCall('start_pairing', 2);
  starts[1].resolve({ ...SESSION, session_id: 'second', expires_at: new Date(NOW + 250_000).toISOString() });
  await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
  assert.equal(shell.count('start_pairing'), 2);
  await panel.close();
});

test('the pairing view in the dark', async () => {
  const { panel, page } = await openPairing({}, { colorScheme: 'dark' });
  await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
  await panel.screenshot('pairing-qr-dark');
  await panel.emit('tessel-snapshot', snapshot({ revision: '43', pairing: pairingState('pending', REQUEST) }));
  await page.getByRole('heading', { name: REQUEST.name }).waitFor();
  await panel.screenshot('pairing-request-dark');
  await panel.close();
});

test('a snapshot the pairing view cannot draw keeps its pairing: one start per opening, no cancel', async () => {
  const { shell, panel, page } = await openPairing();
  await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
  // A pairing whose request member is missing, read through a getter nobody foresaw.
  await page.evaluate(() => {
    Object.defineProperty(Object.prototype, 'request', {
      configurable: true,
      get() {
        throw new Error('unforeseen');
      },
    });
  });
  const { request: _, ...bare } = pairingState('waiting');
  await panel.emit('tessel-snapshot', snapshot({ revision: '43', pairing: bare }));
  await page.getByRole('img', { name: '设备配对二维码' }).waitFor();
  await page.evaluate(() => delete Object.prototype.request);
  await panel.emit('tessel-snapshot', snapshot({ revision: '44', pairing: pairingState('pending', REQUEST) }));
  await page.getByRole('heading', { name: REQUEST.name }).waitFor();
  await panel.screenshot('pairing-after-undrawable');
  assert.equal(shell.count('start_pairing'), 1, 'one start per opening');
  assert.equal(shell.count('cancel_pairing'), 0);
  await panel.close();
});
