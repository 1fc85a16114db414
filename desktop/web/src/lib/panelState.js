// The root's state: which view is in front, the tab, the dialogs, the
// runner's action, and the snapshots the panel drew or failed to draw. One
// reducer, free of any UI library.

export const TABS = Object.freeze(['devices', 'agents', 'processes']);

export const initialPanelState = Object.freeze({
  // 'main', 'settings' or 'pairing'. A settings request while the pairing view
  // is open leaves it in front, and finishing a pairing always returns to the
  // main view, so the settings view never waits behind the pairing view.
  view: 'main',
  tab: 'devices',
  pairingBusy: false,
  // The pairing flow of the open pairing view (one per opening, so that a view
  // drawn again after a failure never starts a second pairing).
  pairingFlow: null,
  // The dialogs stack: an exit request may arrive while a revocation is being
  // confirmed, and the exit dialog then stands over it.
  revokeTarget: null,
  exitOpen: false,
  action: Object.freeze({ busy: null, error: null }),
  // The last snapshot drawn to the end, and the one whose drawing failed.
  lastDrawn: null,
  undrawable: null,
});

export function panelReducer(state, event) {
  switch (event.type) {
    case 'select-tab':
      return TABS.includes(event.tab) ? { ...state, tab: event.tab } : state;
    case 'open-settings':
      return state.view === 'main' ? { ...state, view: 'settings' } : state;
    case 'close-settings':
      return state.view === 'settings' ? { ...state, view: 'main' } : state;
    case 'open-pairing':
      return state.view === 'main'
        ? { ...state, view: 'pairing', pairingBusy: false, pairingFlow: event.flow }
        : state;
    case 'pairing-busy':
      return { ...state, pairingBusy: event.busy };
    case 'pairing-finished':
      return { ...state, view: 'main', pairingBusy: false, pairingFlow: null, tab: 'devices' };
    case 'ask-revoke':
      return { ...state, revokeTarget: event.device };
    case 'close-revoke':
      return { ...state, revokeTarget: null };
    case 'open-exit':
      return { ...state, exitOpen: true };
    case 'close-exit':
      return { ...state, exitOpen: false };
    case 'action':
      return { ...state, action: event.action };
    case 'drawn':
      return state.lastDrawn === event.snapshot ? state : { ...state, lastDrawn: event.snapshot };
    case 'draw-failed':
      return { ...state, undrawable: event.snapshot };
    default:
      throw new Error(`unknown panel event ${event.type}`);
  }
}

// The snapshot to draw: the newest, unless the panel failed to draw it; then
// the last one it drew (or none, when that was the one that failed) until the
// next snapshot comes.
export function drawnSnapshot(state, latest) {
  if (latest === null || latest !== state.undrawable) return latest;
  return state.lastDrawn === state.undrawable ? null : state.lastDrawn;
}

// What Escape does outside a dialog: cancel the pairing, close the settings,
// or hide the panel; with a dialog open the dialog has taken it.
export function escapeAction(state) {
  if (state.revokeTarget !== null || state.exitOpen) return 'none';
  if (state.view === 'pairing') return 'cancel-pairing';
  if (state.view === 'settings') return 'close-settings';
  return 'hide';
}
