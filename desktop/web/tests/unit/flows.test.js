import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ActionRunner } from '../../src/lib/actions.js';
import {
  PairingFlow,
  SUCCESS_DELAY_MS,
  permissionsToSend,
  qrLayout,
  remainingSeconds,
  togglePermission,
} from '../../src/lib/pairing.js';
import { deferred } from '../support/deferred.js';

const flush = () => new Promise((resolve) => setImmediate(resolve));


test('the action runner: one action at a time, busy until the refresh after it', async () => {
  const refreshes = [];
  const states = [];
  const runner = new ActionRunner((s) => states.push(s), () => {
    const d = deferred();
    refreshes.push(d);
    return d.promise;
  });
  const work = deferred();
  const first = runner.run('logs', () => work.promise);
  assert.deepEqual(runner.state, { busy: 'logs', error: null });
  assert.equal(await runner.run('retry', () => assert.fail('a second action must not run')), false);
  work.reject({ code: 'native_error', message: '系统未能打开日志目录。' });
  await flush();
  assert.equal(refreshes.length, 1, 'the refresh runs after a failure too');
  assert.deepEqual(runner.state, { busy: 'logs', error: { code: 'native_error', message: '系统未能打开日志目录。' } });
  refreshes[0].resolve();
  assert.equal(await first, false);
  assert.deepEqual(runner.state, { busy: null, error: { code: 'native_error', message: '系统未能打开日志目录。' } });
  // The next action clears the error.
  const next = runner.run('refresh', async () => {});
  assert.equal(runner.state.error, null);
  await flush();
  refreshes[1].resolve();
  assert.equal(await next, true);
});

test('permission choice: view stays, task and approval go together, new words at the end', () => {
  const all = ['view', 'session', 'task', 'approval'];
  const steps = [
    [all, 'approval', false, ['view', 'session']],
    [['view', 'session'], 'task', true, ['view', 'session', 'task', 'approval']],
    [all, 'view', false, all],
    [all, 'session', false, ['view', 'task', 'approval']],
    [['view', 'task', 'approval'], 'session', true, ['view', 'task', 'approval', 'session']],
    [['view'], 'future', true, ['view', 'future']],
  ];
  for (const [selected, word, checked, expected] of steps) {
    assert.deepEqual(togglePermission(selected, word, checked), expected, `${word} ${checked}`);
  }
  assert.deepEqual(permissionsToSend(all, ['view', 'session']), ['view', 'session']);
  assert.deepEqual(permissionsToSend(['view', 'task', 'approval', 'session'], all), ['view', 'task', 'approval', 'session']);
});

test('the QR code: whole device pixels per module, at least two where the frame can grow to hold them', () => {
  // Symbol widths in modules at levels M and L, as the encoder gives them.
  const symbols = {
    small: { M: 25, L: 21 },
    v17: { M: 85, L: 77 }, // 500 bytes
    v22: { M: 105, L: 93 }, // 726 bytes: a host with seven addresses
    v24: { M: 113, L: 101 }, // 890 bytes: eight addresses
    v26: { M: 121, L: 105 }, // 1,000 bytes
    v29: { M: 133, L: 117 }, // 1,200 bytes
    largest: { M: 173, L: 153 }, // 2,163 bytes
    v40: { M: 177, L: 177 },
  };
  const cases = [
    // [symbol, pixel ratio, level, device pixels per module, CSS size]
    ['small', 1, 'M', 7, 203], // 29 modules with the margin
    ['v17', 1, 'M', 2, 178],
    ['v22', 1, 'M', 2, 218], // the frame grows by 2 px
    ['v24', 1, 'M', 2, 234],
    ['v26', 1, 'L', 2, 218], // 250 px at M is beyond the largest frame
    ['v29', 1, 'L', 2, 242],
    ['largest', 1, 'M', 1, 177], // nothing holds two pixels: level M, still inside
    ['largest', 1.25, 'M', 1, 141.6],
    ['largest', 1.5, 'M', 2, 236],
    ['largest', 2, 'M', 2, 177],
    ['v24', 1.25, 'M', 2, 187.2],
    ['v24', 1.1, 'M', 2, 212.72727272727272],
    ['v29', 1.1, 'L', 2, 219.99999999999997], // 137 modules at M get 272 device pixels: 1 each
    ['small', 1.25, 'M', 9, 208.8], // 261 device pixels
    ['v40', 1, 'M', 1, 181],
    ['v24', 3, 'M', 5, 195],
    ['small', 0, 'M', 7, 203], // a ratio that makes no sense counts as 1
    ['small', Number.NaN, 'M', 7, 203],
  ];
  for (const [symbol, ratio, level, scale, size] of cases) {
    const sizes = symbols[symbol];
    assert.deepEqual(qrLayout((l) => sizes[l], ratio), { level, scale, size }, `${symbol} at ${ratio}`);
  }
});

test('remaining seconds round up and never go below 0', () => {
  const now = Date.UTC(2026, 0, 1);
  const at = (ms) => ({ expires_at: new Date(now + ms).toISOString() });
  assert.equal(remainingSeconds(null, now), 120);
  assert.equal(remainingSeconds(at(61_200), now), 62);
  assert.equal(remainingSeconds(at(1), now), 1);
  assert.equal(remainingSeconds(at(0), now), 0);
  assert.equal(remainingSeconds(at(-5000), now), 0);
  assert.equal(remainingSeconds({ expires_at: 'garbage' }, now), 0);
});

// A pairing flow on a command object whose answers the test settles.
function pairingHarness(t, startAt = Date.UTC(2026, 0, 1, 12)) {
  t.mock.timers.enable({ apis: ['setTimeout', 'setInterval', 'Date'], now: startAt });
  const calls = [];
  const pending = {};
  const answer = (name, args) => {
    calls.push([name, ...args]);
    const d = deferred();
    (pending[name] ??= []).push(d);
    return d.promise;
  };
  const api = {
    startPairing: (...a) => answer('start', a),
    cancelPairing: (...a) => answer('cancel', a),
    approvePairing: (...a) => answer('approve', a),
    rejectPairing: (...a) => answer('reject', a),
  };
  const events = [];
  const flow = new PairingFlow({
    api,
    encode: async (text) => `data:image/png;base64,${Buffer.from(text).toString('base64')}`,
    publish: () => {},
    onFinished: () => events.push('finished'),
    onBusyChange: (busy) => events.push(busy ? 'busy' : 'idle'),
  });
  const session = {
    session_id: 's-1',
    expires_at: new Date(startAt + 120_000).toISOString(),
    qr_payload: '{"version":1}',
  };
  const request = { request_id: 'r-1', state: 'pending', permissions: ['view', 'session', 'task', 'approval'] };
  const snapshotWith = (pairing) => ({ pairing: { session_id: 's-1', ...pairing } });
  return { flow, calls, pending, events, session, request, snapshotWith };
}

test('start_pairing is called once per view even when the mount step runs twice', async (t) => {
  const h = pairingHarness(t);
  h.flow.mount();
  h.flow.unmount();
  h.flow.mount();
  h.pending.start[0].resolve(h.session);
  await flush();
  assert.deepEqual(h.calls, [['start']]);
  assert.equal(h.flow.state.session, h.session);
  assert.match(h.flow.state.qr, /^data:image\/png;base64,/);
  h.flow.unmount();
});

test('a start that answers after unmounting is ignored', async (t) => {
  const h = pairingHarness(t);
  h.flow.mount();
  h.flow.unmount();
  h.pending.start[0].resolve(h.session);
  await flush();
  assert.equal(h.flow.state.session, null);
});

test('the countdown cancels by itself once, at 0', async (t) => {
  const h = pairingHarness(t);
  h.flow.mount();
  h.pending.start[0].resolve(h.session);
  await flush();
  t.mock.timers.tick(119_500);
  assert.equal(h.flow.remaining, 1);
  assert.deepEqual(h.calls, [['start']]);
  t.mock.timers.tick(500);
  assert.equal(h.flow.remaining, 0);
  assert.equal(h.flow.state.qr, null);
  assert.deepEqual(h.calls, [['start'], ['cancel', 's-1']]);
  h.pending.cancel[0].reject({ code: 'conflict', message: 'Pairing session is no longer current.' });
  await flush();
  t.mock.timers.tick(5_000);
  assert.deepEqual(h.calls, [['start'], ['cancel', 's-1']], 'not tried again');
  assert.equal(h.flow.state.error.code, 'conflict');
  h.flow.setSnapshot(h.snapshotWith({ state: 'expired' }));
  assert.deepEqual(h.events.filter((e) => e === 'finished'), ['finished']);
  h.flow.unmount();
});

test('cancel twice quickly sends one cancel_pairing; its answer finishes even after the view finished', async (t) => {
  const h = pairingHarness(t);
  h.flow.mount();
  h.flow.cancel();
  h.flow.cancel();
  assert.deepEqual(h.calls, [['start'], ['cancel', null]]);
  h.flow.setSnapshot(h.snapshotWith({ state: 'cancelled' }));
  h.pending.start[0].resolve(h.session);
  await flush();
  assert.equal(h.flow.state.finished, true, 'the snapshot of the ended session finished it');
  h.pending.cancel[0].resolve(null);
  await flush();
  assert.deepEqual(h.events.filter((e) => e === 'finished'), ['finished', 'finished']);
  h.flow.cancel();
  assert.equal(h.calls.length, 2, 'no command after finishing');
  h.flow.unmount();
});

test('approved: the success screen stays 1,200 ms however the clock ticks', async (t) => {
  const h = pairingHarness(t);
  h.flow.mount();
  h.pending.start[0].resolve(h.session);
  await flush();
  h.flow.setSnapshot(h.snapshotWith({ state: 'pending', request: h.request }));
  h.flow.toggle('task', false);
  h.flow.decide(true);
  h.flow.decide(false);
  assert.deepEqual(h.calls.slice(1), [['approve', 'r-1', ['view', 'session']]]);
  assert.deepEqual(h.events, ['idle', 'busy']);
  h.pending.approve[0].resolve(null);
  await flush();
  h.flow.setSnapshot(h.snapshotWith({ state: 'approved', request: { ...h.request, state: 'approved' } }));
  assert.equal(h.flow.state.qr, null);
  for (let i = 0; i < 2; i += 1) t.mock.timers.tick(500);
  h.flow.setSnapshot(h.snapshotWith({ state: 'approved', request: { ...h.request, state: 'approved' } }));
  assert.deepEqual(h.events.filter((e) => e === 'finished'), []);
  t.mock.timers.tick(SUCCESS_DELAY_MS - 1000);
  assert.deepEqual(h.events.filter((e) => e === 'finished'), ['finished']);
  t.mock.timers.tick(5_000);
  assert.deepEqual(h.events.filter((e) => e === 'finished'), ['finished']);
  h.flow.unmount();
});

test('pairing states of another session are ignored; a failed decision keeps the request', async (t) => {
  const h = pairingHarness(t);
  h.flow.mount();
  h.pending.start[0].resolve(h.session);
  await flush();
  h.flow.setSnapshot({ pairing: { session_id: 'other', state: 'rejected' } });
  assert.equal(h.flow.state.finished, false);
  h.flow.setSnapshot(h.snapshotWith({ state: 'pending', request: h.request }));
  h.flow.decide(false);
  h.pending.reject[0].reject({ code: 'conflict', message: 'The pairing request is no longer pending.' });
  await flush();
  assert.deepEqual(h.flow.state.error, { code: 'conflict', message: 'The pairing request is no longer pending.' });
  assert.equal(h.flow.state.busy, false);
  h.flow.decide(true);
  assert.deepEqual(h.calls.at(-1), ['approve', 'r-1', ['view', 'session', 'task', 'approval']]);
  h.flow.unmount();
});
