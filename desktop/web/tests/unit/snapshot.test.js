import { test } from 'node:test';
import assert from 'node:assert/strict';
import { SnapshotSync, pickNewerSnapshot } from '../../src/lib/snapshot.js';

const snap = (service_instance, revision, extra = {}) => ({ service_instance, revision, ...extra });

test('pickNewerSnapshot orders by instance, then by revision as a 64-bit integer', () => {
  const a5 = snap('A', '5');
  const cases = [
    ['no current snapshot', null, a5, a5],
    ['higher revision', a5, snap('A', '6'), 'next'],
    ['lower revision', snap('A', '6'), a5, 'current'],
    ['equal revision: the incoming one', a5, snap('A', '5', { tag: 'new' }), 'next'],
    ['another instance, lower revision', snap('A', '900'), snap('B', '1'), 'next'],
    ['beyond 2^53, one apart, higher', snap('A', '9007199254740993'), snap('A', '9007199254740994'), 'next'],
    ['beyond 2^53, one apart, lower', snap('A', '9007199254740993'), snap('A', '9007199254740992'), 'current'],
    ['64-bit maximum', snap('A', '18446744073709551614'), snap('A', '18446744073709551615'), 'next'],
    ['ten versus nine (not text order)', snap('A', '9'), snap('A', '10'), 'next'],
  ];
  for (const [name, current, next, expected] of cases) {
    const want = expected === 'next' ? next : expected === 'current' ? current : expected;
    assert.equal(pickNewerSnapshot(current, next), want, name);
  }
});

// A command object whose answers the test settles by hand.
function manualApi() {
  const fetches = [];
  const events = [];
  let subscribeCall = null;
  const api = {
    snapshot() {
      events.push('fetch');
      return new Promise((resolve, reject) => fetches.push({ resolve, reject }));
    },
    subscribe(...handlers) {
      events.push('subscribe');
      return new Promise((resolve, reject) => {
        subscribeCall = { handlers, resolve, reject };
      });
    },
  };
  return { api, fetches, events, get subscription() { return subscribeCall; } };
}

const flush = () => new Promise((resolve) => setImmediate(resolve));

function startSync(win = new EventTarget()) {
  const states = [];
  const sync = new SnapshotSync((s) => states.push(s));
  const m = manualApi();
  sync.start(m.api, () => {}, () => {}, win);
  return { sync, states, m, win, last: () => sync.state };
}

test('the first fetch starts only after the four listeners are registered', async () => {
  const { m, last } = startSync();
  await flush();
  assert.deepEqual(m.events, ['subscribe']);
  const removed = [];
  m.subscription.resolve(() => removed.push('all'));
  await flush();
  assert.deepEqual(m.events, ['subscribe', 'fetch']);
  m.fetches[0].resolve(snap('A', '3'));
  await flush();
  assert.deepEqual(last(), { snapshot: snap('A', '3'), error: null, loading: false });
});

test('of two fetches in flight only the one started last counts', async () => {
  const { sync, m, last } = startSync();
  await flush();
  m.subscription.resolve(() => {});
  await flush();
  const second = sync.refresh();
  await flush();
  m.fetches[1].resolve(snap('A', '7'));
  await second;
  m.fetches[0].resolve(snap('A', '9'));
  await flush();
  assert.equal(last().snapshot.revision, '7');
  // A failing older fetch leaves no error behind either.
  sync.refresh();
  sync.refresh();
  await flush();
  m.fetches[3].resolve(snap('A', '8'));
  m.fetches[2].reject({ code: 'storage_error', message: 'old failure' });
  await flush();
  assert.equal(last().error, null);
  assert.equal(last().snapshot.revision, '8');
});

test('a pushed snapshot voids the fetch in flight and pushes keep the newest', async () => {
  const { m, last } = startSync();
  await flush();
  m.subscription.resolve(() => {});
  await flush();
  const [onPushed, onChanged] = m.subscription.handlers;
  onPushed(snap('A', '10'));
  m.fetches[0].resolve(snap('A', '11'));
  await flush();
  assert.equal(last().snapshot.revision, '10', 'the fetch started before the push is dropped');
  onChanged();
  await flush();
  assert.equal(m.fetches.length, 2, 'tessel-changed fetches');
  m.fetches[1].reject({ code: 'storage_error', message: 'Local metadata storage is unavailable.' });
  await flush();
  assert.deepEqual(last().error, { code: 'storage_error', message: 'Local metadata storage is unavailable.' });
  assert.equal(last().snapshot.revision, '10', 'a failed fetch keeps the shown snapshot');
  onPushed(snap('A', '4'));
  assert.equal(last().snapshot.revision, '10', 'a lower revision is not shown');
  assert.equal(last().error, null, 'but it clears the error');
  onPushed(snap('A', '10', { tag: 'same revision' }));
  assert.equal(last().snapshot.tag, 'same revision');
});

test('a replaced service instance is never shown again', async () => {
  const { m, last } = startSync();
  await flush();
  m.subscription.resolve(() => {});
  await flush();
  const [onPushed] = m.subscription.handlers;
  onPushed(snap('A', '500'));
  onPushed(snap('B', '1'));
  assert.equal(last().snapshot.service_instance, 'B');
  onPushed(snap('A', '18446744073709551615'));
  m.fetches[0].resolve(snap('A', '999'));
  await flush();
  assert.deepEqual(last().snapshot, snap('B', '1'));
});

test('every window focus fetches; a stopped sync ignores everything and removes its listeners', async () => {
  const { sync, m, win, states } = startSync();
  await flush();
  const removed = [];
  m.subscription.resolve(() => removed.push('listeners'));
  await flush();
  win.dispatchEvent(new Event('focus'));
  win.dispatchEvent(new Event('focus'));
  assert.equal(m.fetches.length, 3);
  const [onPushed, onChanged] = m.subscription.handlers;
  sync.stop();
  assert.deepEqual(removed, ['listeners']);
  const before = states.length;
  m.fetches[2].resolve(snap('A', '1'));
  onPushed(snap('A', '2'));
  onChanged();
  win.dispatchEvent(new Event('focus'));
  await flush();
  assert.equal(states.length, before);
  assert.equal(m.fetches.length, 3);
});

test('stopped while subscribe is pending: its listeners go at once and no fetch starts', async () => {
  const { sync, m } = startSync();
  await flush();
  sync.stop();
  const removed = [];
  m.subscription.resolve(() => removed.push('listeners'));
  await flush();
  assert.deepEqual(removed, ['listeners']);
  assert.deepEqual(m.events, ['subscribe']);
});

test('a failed subscription is the error; no first fetch, but focus still fetches', async () => {
  const { m, last, win } = startSync();
  await flush();
  m.subscription.reject('listen refused');
  await flush();
  assert.deepEqual(last(), { snapshot: null, error: { code: 'unknown', message: 'listen refused' }, loading: false });
  assert.deepEqual(m.events, ['subscribe']);
  win.dispatchEvent(new Event('focus'));
  assert.deepEqual(m.events, ['subscribe', 'fetch']);
});

test('a restart keeps the retired instances and the current snapshot', async () => {
  const { sync, m, last } = startSync();
  await flush();
  m.subscription.resolve(() => {});
  await flush();
  m.subscription.handlers[0](snap('A', '1'));
  m.subscription.handlers[0](snap('B', '1'));
  sync.stop();
  const m2 = manualApi();
  sync.start(m2.api, () => {}, () => {}, new EventTarget());
  await flush();
  m2.subscription.resolve(() => {});
  await flush();
  m2.fetches[0].resolve(snap('A', '77'));
  await flush();
  assert.equal(last().snapshot.service_instance, 'B');
});
