// Ordering of snapshots and the synchronisation behind useSnapshot.
import { GENERIC_FAILURE, normalizeError } from './client.js';
import { isRecord } from './read.js';

// Revisions are decimal texts of a 64-bit counter: compared as BigInt, since
// doubles lose the last digits beyond 2^53.
function revisionOf(snapshot) {
  const text = snapshot?.revision;
  return typeof text === 'string' && /^[0-9]+$/.test(text) ? BigInt(text) : -1n;
}

export function pickNewerSnapshot(current, next) {
  if (!current) return next;
  if (current.service_instance !== next.service_instance) return next;
  return revisionOf(next) >= revisionOf(current) ? next : current;
}

// The state machine of useSnapshot, free of any UI library. `publish` receives
// {snapshot, error, loading} whenever it changes.
export class SnapshotSync {
  constructor(publish) {
    this.publish = publish;
    this.state = { snapshot: null, error: null, loading: true };
    this.generation = 0;
    this.sequence = 0;
    this.retired = new Set();
    this.current = null;
    this.removeListeners = null;
    this.api = null;
    this.win = null;
    this.onFocus = () => {
      this.refresh();
    };
  }

  set(changes) {
    this.state = { ...this.state, ...changes };
    this.publish(this.state);
  }

  accept(snapshot) {
    if (!isRecord(snapshot)) {
      console.error('not a snapshot:', snapshot);
      this.set({ error: { code: 'unknown', message: GENERIC_FAILURE }, loading: false });
      return;
    }
    if (this.retired.has(snapshot.service_instance)) return;
    if (this.current && this.current.service_instance !== snapshot.service_instance) {
      this.retired.add(this.current.service_instance);
    }
    this.current = pickNewerSnapshot(this.current, snapshot);
    this.set({ snapshot: this.current, loading: false, error: null });
  }

  // Never rejects; of overlapping fetches only the last one started counts,
  // and a pushed snapshot voids every fetch in flight.
  async refresh() {
    const api = this.api;
    if (!api) return;
    const generation = this.generation;
    const sequence = ++this.sequence;
    const current = () => generation === this.generation && sequence === this.sequence;
    try {
      const snapshot = await api.snapshot();
      if (current()) this.accept(snapshot);
    } catch (failure) {
      if (current()) this.set({ error: normalizeError(failure), loading: false });
    }
  }

  start(api, onShowSettings, onConfirmExit, win = globalThis.window) {
    this.api = api;
    this.win = win;
    const generation = ++this.generation;
    const live = () => generation === this.generation;
    const onPushed = (snapshot) => {
      if (!live()) return;
      this.sequence += 1;
      this.accept(snapshot);
    };
    const onChanged = () => {
      if (live()) this.refresh();
    };
    Promise.resolve()
      .then(() => api.subscribe(onPushed, onChanged, onShowSettings, onConfirmExit))
      .then(
        (remove) => {
          if (!live()) {
            remove();
            return;
          }
          this.removeListeners = remove;
          this.refresh();
        },
        (failure) => {
          if (live()) this.set({ error: normalizeError(failure), loading: false });
        },
      );
    win?.addEventListener('focus', this.onFocus);
  }

  stop() {
    this.generation += 1;
    this.sequence += 1;
    const remove = this.removeListeners;
    this.removeListeners = null;
    remove?.();
    this.win?.removeEventListener('focus', this.onFocus);
  }
}
