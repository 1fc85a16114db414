import { test, mock } from 'node:test';
import assert from 'node:assert/strict';
import {
  COMMAND_LIMIT_MS,
  DESKTOP_REQUIRED,
  GENERIC_FAILURE,
  PANEL_EVENTS,
  TIMEOUT_MESSAGE,
  createCallCommand,
  createPanelApi,
  normalizeError,
} from '../../src/lib/client.js';
import { listen } from '../../src/lib/bridge.js';

// A window whose message handler answers each posted command through `answer`.
function fakeWindow(answer) {
  const posted = [];
  const win = {
    webkit: {
      messageHandlers: {
        quorvel: {
          postMessage(text) {
            const message = JSON.parse(text);
            posted.push(message);
            return answer(message);
          },
        },
      },
    },
  };
  return { win, posted };
}

const reply = (value) => Promise.resolve(JSON.stringify(value));

test('normalizeError turns every thrown value into {code, message}', () => {
  const cases = [
    [{ code: 'conflict', message: 'A pairing window is already active.' }, { code: 'conflict', message: 'A pairing window is already active.' }],
    [{ code: 42, message: 'numeric code' }, { code: 'unknown', message: 'numeric code' }],
    [{ message: 'no code' }, { code: 'unknown', message: 'no code' }],
    ['invalid args `deviceId` for command `revoke_device`', { code: 'unknown', message: 'invalid args `deviceId` for command `revoke_device`' }],
    ['', { code: 'unknown', message: '' }],
    [{ code: 'x', message: 7 }, { code: 'unknown', message: GENERIC_FAILURE }],
    [null, { code: 'unknown', message: GENERIC_FAILURE }],
    [undefined, { code: 'unknown', message: GENERIC_FAILURE }],
    [42, { code: 'unknown', message: GENERIC_FAILURE }],
    // A script error speaks the engine's language, not the panel's.
    [new Error('boom'), { code: 'unknown', message: GENERIC_FAILURE }],
    [new TypeError("Cannot read properties of null (reading 'x')"), { code: 'unknown', message: GENERIC_FAILURE }],
  ];
  for (const [input, expected] of cases) {
    assert.deepEqual(normalizeError(input), expected, `for ${String(input)}`);
  }
});

test('outside the shell every command fails with desktop_required and nothing is posted', async () => {
  const call = createCallCommand(() => ({}));
  await assert.rejects(call('get_snapshot'), (e) => {
    assert.deepEqual(e, DESKTOP_REQUIRED);
    return true;
  });
  const api = createPanelApi(call, () => ({}));
  const remove = await api.subscribe(() => {}, () => {}, () => {}, () => {});
  assert.equal(typeof remove, 'function');
  remove();
});

test('the bridge contract: invoke text, value, command error object and shell error text', async () => {
  const { win, posted } = fakeWindow(({ cmd }) => {
    if (cmd === 'get_autostart') return reply({ ok: true, value: { enabled: true } });
    if (cmd === 'revoke_device') return reply({ ok: false, error: { code: 'not_found', message: 'Device is not paired.' } });
    if (cmd === 'retry_daemon') return reply({ ok: false, error: `command ${cmd} not found` });
    return reply({ ok: true, value: null });
  });
  const api = createPanelApi(createCallCommand(() => win), () => win);
  assert.deepEqual(await api.getAutostart(), { enabled: true });
  assert.equal(await api.hide(), null);
  await assert.rejects(api.revokeDevice('dev-1'), { code: 'not_found', message: 'Device is not paired.' });
  await assert.rejects(api.retry(), { code: 'unknown', message: 'command retry_daemon not found' });
  await api.approvePairing('req-1', ['view', 'session']);
  await api.cancelPairing(undefined);
  await api.updateSettings({ device_name: 'Mac', other: 1 });
  await api.setAutostart(false);
  await api.exit(true);
  assert.deepEqual(posted, [
    { op: 'invoke', cmd: 'get_autostart', args: {} },
    { op: 'invoke', cmd: 'hide_panel', args: {} },
    { op: 'invoke', cmd: 'revoke_device', args: { deviceId: 'dev-1' } },
    { op: 'invoke', cmd: 'retry_daemon', args: {} },
    { op: 'invoke', cmd: 'approve_pairing', args: { requestId: 'req-1', permissions: ['view', 'session'] } },
    { op: 'invoke', cmd: 'cancel_pairing', args: { sessionId: null } },
    { op: 'invoke', cmd: 'update_settings', args: { settings: { device_name: 'Mac' } } },
    { op: 'invoke', cmd: 'set_autostart', args: { enabled: false } },
    { op: 'invoke', cmd: 'request_exit', args: { confirmed: true } },
  ]);
});

test('an unreadable reply is a failure, not a value', async () => {
  for (const answer of ['not json', '{"value":1}', 'null']) {
    const { win } = fakeWindow(() => Promise.resolve(answer));
    const call = createCallCommand(() => win);
    await assert.rejects(call('get_snapshot'), { code: 'unknown', message: GENERIC_FAILURE });
  }
});

test('a command that never answers fails after 30 s, with its code chosen by the command', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const cases = [
    ['get_snapshot', 'timeout'],
    ['get_autostart', 'timeout'],
    ['refresh_agents', 'timeout'],
    ['revoke_device', 'outcome_unknown'],
    ['request_exit', 'outcome_unknown'],
    ['start_pairing', 'outcome_unknown'],
    ['hide_panel', 'outcome_unknown'],
  ];
  for (const [cmd, code] of cases) {
    let answerLate;
    const { win } = fakeWindow(() => new Promise((resolve) => { answerLate = resolve; }));
    const call = createCallCommand(() => win);
    let settled = null;
    const pending = call(cmd).then((v) => { settled = { value: v }; }, (e) => { settled = { error: e }; });
    await Promise.resolve();
    t.mock.timers.tick(COMMAND_LIMIT_MS - 1);
    await Promise.resolve();
    assert.equal(settled, null, `${cmd} still waiting just before the limit`);
    t.mock.timers.tick(1);
    await pending;
    assert.deepEqual(settled, { error: { code, message: TIMEOUT_MESSAGE } }, cmd);
    // The late answer changes nothing.
    answerLate(JSON.stringify({ ok: true, value: 'late' }));
    await new Promise((resolve) => setImmediate(resolve));
    assert.deepEqual(settled, { error: { code, message: TIMEOUT_MESSAGE } });
  }
});

test('an answer before the limit wins and its timer is cleared', async (t) => {
  t.mock.timers.enable({ apis: ['setTimeout'] });
  const cleared = mock.method(globalThis, 'clearTimeout');
  const { win } = fakeWindow(() => reply({ ok: true, value: 5 }));
  assert.equal(await createCallCommand(() => win)('get_snapshot'), 5);
  assert.equal(cleared.mock.callCount(), 1);
  cleared.mock.restore();
});

test('subscribe registers the four listeners in order and removes all of them', async () => {
  const { win } = fakeWindow(() => reply({ ok: true, value: null }));
  const order = [];
  const tracing = async (w, name, handler) => {
    order.push(name);
    return listen(w, name, handler);
  };
  const api = createPanelApi(createCallCommand(() => win), () => win, tracing);
  const seen = [];
  const remove = await api.subscribe(
    (p) => seen.push(['snapshot', p]),
    (p) => seen.push(['changed', p]),
    (p) => seen.push(['settings', p]),
    (p) => seen.push(['exit', p]),
  );
  assert.deepEqual(order, PANEL_EVENTS);
  win.__quorvelEmit('tessel-snapshot', { revision: '1' });
  win.__quorvelEmit('tessel-changed', null);
  win.__quorvelEmit('show-settings', null);
  win.__quorvelEmit('confirm-exit', null);
  win.__quorvelEmit('something-else', null);
  assert.deepEqual(seen, [['snapshot', { revision: '1' }], ['changed', null], ['settings', null], ['exit', null]]);
  remove();
  for (const name of PANEL_EVENTS) win.__quorvelEmit(name, null);
  assert.equal(seen.length, 4);
});

test('a failed registration removes the listeners already registered and rejects normalised', async () => {
  const { win } = fakeWindow(() => reply({ ok: true, value: null }));
  const removed = [];
  const failing = async (w, name) => {
    if (name === 'show-settings') throw 'event.listen not allowed';
    return () => removed.push(name);
  };
  const api = createPanelApi(createCallCommand(() => win), () => win, failing);
  await assert.rejects(api.subscribe(() => {}, () => {}, () => {}, () => {}), {
    code: 'unknown',
    message: 'event.listen not allowed',
  });
  assert.deepEqual(removed.sort(), ['tessel-changed', 'tessel-snapshot']);
});
