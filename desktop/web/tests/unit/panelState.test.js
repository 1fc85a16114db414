import { test } from 'node:test';
import assert from 'node:assert/strict';
import { drawnSnapshot, escapeAction, initialPanelState, panelReducer } from '../../src/lib/panelState.js';

const at = (changes) => ({ ...initialPanelState, ...changes });
const device = { device_id: 'dev-1', name: 'Lin' };
const flow = { cancel() {} }; // stands in for the pairing flow of one opening

test('each event moves the views, the tab and the dialogs as the panel asks', () => {
  const cases = [
    // [name, state, event, the members that change]
    ['a tab', at({}), { type: 'select-tab', tab: 'agents' }, { tab: 'agents' }],
    ['no such tab', at({}), { type: 'select-tab', tab: 'logs' }, {}],
    ['settings from the main view', at({}), { type: 'open-settings' }, { view: 'settings' }],
    ['settings keep the tab', at({ tab: 'processes' }), { type: 'open-settings' }, { view: 'settings' }],
    ['settings while pairing: pairing stays in front', at({ view: 'pairing' }), { type: 'open-settings' }, {}],
    ['settings closed', at({ view: 'settings' }), { type: 'close-settings' }, { view: 'main' }],
    ['closing settings that are not open', at({ view: 'pairing' }), { type: 'close-settings' }, {}],
    ['pairing opened', at({ pairingBusy: true }), { type: 'open-pairing', flow },
      { view: 'pairing', pairingBusy: false, pairingFlow: flow }],
    ['pairing only from the main view', at({ view: 'settings' }), { type: 'open-pairing', flow }, {}],
    ['pairing busy', at({ view: 'pairing' }), { type: 'pairing-busy', busy: true }, { pairingBusy: true }],
    ['pairing finished', at({ view: 'pairing', pairingBusy: true, pairingFlow: flow, tab: 'agents' }),
      { type: 'pairing-finished' }, { view: 'main', pairingBusy: false, pairingFlow: null, tab: 'devices' }],
    ['finished twice', at({ tab: 'devices' }), { type: 'pairing-finished' }, {}],
    ['revoke asked', at({}), { type: 'ask-revoke', device }, { revokeTarget: device }],
    ['revoke closed', at({ revokeTarget: device }), { type: 'close-revoke' }, { revokeTarget: null }],
    ['exit over a revocation', at({ revokeTarget: device }), { type: 'open-exit' }, { exitOpen: true }],
    ['exit closed, the revocation stays', at({ revokeTarget: device, exitOpen: true }), { type: 'close-exit' },
      { exitOpen: false }],
    ['an action', at({}), { type: 'action', action: { busy: 'logs', error: null } },
      { action: { busy: 'logs', error: null } }],
  ];
  for (const [name, state, event, changes] of cases) {
    assert.deepEqual(panelReducer(state, event), { ...state, ...changes }, name);
  }
  assert.throws(() => panelReducer(initialPanelState, { type: 'nothing' }), /unknown panel event/);
});

test('the snapshot drawn: the newest, or the last one drawn while the newest cannot be', () => {
  const [a, b] = [{ revision: '1' }, { revision: '2' }];
  let state = panelReducer(initialPanelState, { type: 'drawn', snapshot: a });
  assert.equal(panelReducer(state, { type: 'drawn', snapshot: a }), state, 'the same snapshot again changes nothing');
  assert.equal(drawnSnapshot(state, b), b);
  state = panelReducer(state, { type: 'draw-failed', snapshot: b });
  assert.equal(drawnSnapshot(state, b), a, 'the last good one under the banner');
  assert.equal(drawnSnapshot(state, { revision: '3' }).revision, '3', 'the next one is drawn afresh');
  const first = panelReducer(initialPanelState, { type: 'draw-failed', snapshot: a });
  assert.equal(drawnSnapshot(first, a), null, 'nothing drawn yet');
  assert.equal(drawnSnapshot(initialPanelState, null), null);
});

test('Escape: nothing under a dialog, else cancel the pairing, close the settings or hide', () => {
  const cases = [
    [at({ revokeTarget: device, view: 'pairing' }), 'none'],
    [at({ exitOpen: true }), 'none'],
    [at({ view: 'pairing' }), 'cancel-pairing'],
    [at({ view: 'settings' }), 'close-settings'],
    [at({}), 'hide'],
  ];
  for (const [state, expected] of cases) assert.equal(escapeAction(state), expected, JSON.stringify(state));
});
