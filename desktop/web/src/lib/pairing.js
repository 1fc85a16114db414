// The pairing view's rules, free of any UI library: one start per view, the
// countdown, the decision, the cancel and the outcome watch.
import { normalizeError } from './client.js';
import { isRecord, wordsOf } from './read.js';
import { parseRfc3339 } from './time.js';

export const PERMISSION_LABELS = Object.freeze({
  view: '查看 Agent 和进程',
  session: '启动与停止进程',
  task: '发送 Agent 输入',
  approval: '传递审批决定',
});

export function permissionLabel(word) {
  return Object.hasOwn(PERMISSION_LABELS, word) ? PERMISSION_LABELS[word] : word;
}

export const DEFAULT_PERMISSIONS = Object.freeze(['view', 'session', 'task', 'approval']);
export const WINDOW_SECONDS = 120;
export const CLOCK_MS = 500;
export const SUCCESS_DELAY_MS = 1200;
export const QR_OPTIONS = Object.freeze({
  margin: 2,
  errorCorrectionLevel: 'M',
  color: Object.freeze({ dark: '#111827', light: '#ffffff' }),
});
// The room the frame gives the code, in CSS pixels, and the most it grows to
// for a code that needs it: as tall as the view holds without scrolling (the
// panel's width would allow 284).
export const QR_ROOM = 216;
export const QR_ROOM_MAX = 248;
// Below two device pixels per module a phone's camera no longer reads a code
// off a laptop's screen.
export const QR_MIN_PIXELS = 2;

// A scaled code whose modules land on fractions of a pixel comes out with
// modules of uneven width that scanners misread (a large invitation failed
// at about 1.9 pixels per module). So each module gets a whole number of
// device pixels, as many as fit the room, and the image is shown at exactly
// that size. A code that gets fewer than two pixels in the room is given two
// in a larger frame, up to QR_ROOM_MAX; only when even that does not hold it
// does the code drop to the lower error-correction level L, and when neither
// holds it, it stays at level M at one pixel per module.
// `symbolSize(level)` is the symbol's width in modules at that level.
export function qrLayout(symbolSize, pixelRatio) {
  const ratio = Number.isFinite(pixelRatio) && pixelRatio > 0 ? pixelRatio : 1;
  const layout = (level, scale) => {
    const modules = symbolSize(level) + 2 * QR_OPTIONS.margin;
    return { level, scale, size: (modules * scale) / ratio };
  };
  const fits = (level, room) => {
    const modules = symbolSize(level) + 2 * QR_OPTIONS.margin;
    return Math.floor((room * ratio) / modules);
  };
  const { errorCorrectionLevel } = QR_OPTIONS;
  for (const level of [errorCorrectionLevel, 'L']) {
    const scale = fits(level, QR_ROOM);
    if (scale >= QR_MIN_PIXELS) return layout(level, scale);
    if (fits(level, QR_ROOM_MAX) >= QR_MIN_PIXELS) return layout(level, QR_MIN_PIXELS);
  }
  return layout(errorCorrectionLevel, Math.max(1, fits(errorCorrectionLevel, QR_ROOM)));
}

const ENDED = new Set(['expired', 'cancelled', 'rejected']);

export function remainingSeconds(session, nowMs) {
  if (!session) return WINDOW_SECONDS;
  const left = Math.ceil((parseRfc3339(session.expires_at) - nowMs) / 1000);
  return Number.isNaN(left) ? 0 : Math.max(0, left);
}

export function pairingOf(snapshot, session) {
  const pairing = snapshot?.pairing;
  if (!session || !isRecord(pairing) || pairing.session_id !== session.session_id) return null;
  return pairing;
}

export function pendingRequest(pairing) {
  const request = pairing?.request;
  return isRecord(request) && request.state === 'pending' ? request : null;
}

// "task" and "approval" travel on one channel: they go together. "view" is
// never removed. New words go to the end of the selection.
export function togglePermission(selected, word, checked) {
  if (word === 'view') return selected;
  const words = word === 'task' || word === 'approval' ? ['task', 'approval'] : [word];
  if (!checked) return selected.filter((w) => !words.includes(w));
  return [...selected, ...words.filter((w) => !selected.includes(w))];
}

export function permissionsToSend(selected, offered) {
  const words = wordsOf(offered);
  return selected.filter((w) => words.includes(w));
}

export class PairingFlow {
  // hooks: {api, encode(text) -> Promise<dataUrl>, onFinished, onBusyChange, publish}
  constructor(hooks) {
    this.hooks = hooks;
    this.state = {
      session: null,
      qr: null,
      now: Date.now(),
      error: null,
      busy: false,
      selected: [...DEFAULT_PERMISSIONS],
      finished: false,
    };
    this.snapshot = null;
    this.startResult = null;
    this.inFlight = false;
    this.mountToken = 0;
    this.clock = null;
    this.successTimer = null;
    this.countdownCancelTried = false;
  }

  set(changes) {
    this.state = { ...this.state, ...changes };
    this.hooks.publish(this.state);
  }

  setBusy(busy) {
    if (this.state.busy === busy) return;
    this.set({ busy });
    this.hooks.onBusyChange?.(busy);
  }

  mounted(token) {
    return token === this.mountToken;
  }

  // `publish`, when given, receives the state from now on: the flow outlives
  // the view that shows it (a view unmounted and mounted again by the error
  // boundary goes on with the same pairing).
  mount(publish) {
    if (publish) this.hooks.publish = publish;
    const token = ++this.mountToken;
    this.hooks.onBusyChange?.(false);
    if (!this.startResult) this.startResult = this.hooks.api.startPairing();
    this.startResult.then(
      (session) => {
        if (!this.mounted(token) || this.state.finished) return;
        this.set({ now: Date.now(), session });
        if (this.state.qr) {
          this.watch();
          return;
        }
        this.hooks.encode(session.qr_payload).then(
          (qr) => {
            if (this.mounted(token) && !this.state.finished && this.state.session) this.set({ qr });
          },
          (failure) => {
            if (this.mounted(token)) this.set({ error: normalizeError(failure) });
          },
        );
        this.watch();
      },
      (failure) => {
        if (this.mounted(token)) this.set({ error: normalizeError(failure) });
      },
    );
    this.clock = setInterval(() => {
      this.set({ now: Date.now() });
      this.watch();
    }, CLOCK_MS);
    this.watch();
  }

  unmount() {
    this.mountToken += 1;
    clearInterval(this.clock);
    this.clock = null;
    clearTimeout(this.successTimer);
    this.successTimer = null;
  }

  setSnapshot(snapshot) {
    this.snapshot = snapshot;
    this.watch();
  }

  get pairing() {
    return pairingOf(this.snapshot, this.state.session);
  }

  get remaining() {
    return remainingSeconds(this.state.session, this.state.now);
  }

  finish() {
    this.set({ finished: true, qr: null, session: null });
    this.hooks.onFinished?.();
  }

  watch() {
    if (!this.state.session || this.state.finished) return;
    const state = this.pairing?.state;
    if (state === 'approved') {
      if (this.state.qr) this.set({ qr: null });
      if (this.successTimer === null) {
        const token = this.mountToken;
        this.successTimer = setTimeout(() => {
          if (this.mounted(token)) this.finish();
        }, SUCCESS_DELAY_MS);
      }
      return;
    }
    if (ENDED.has(state)) {
      this.finish();
      return;
    }
    if (this.remaining === 0 && !this.countdownCancelTried) {
      this.countdownCancelTried = true;
      if (this.state.qr) this.set({ qr: null });
      this.cancel();
    }
  }

  // Runs one command of the view; ignored while another runs.
  async command(work, onSuccess) {
    this.inFlight = true;
    this.setBusy(true);
    this.set({ error: null });
    const token = this.mountToken;
    try {
      await work();
      onSuccess?.();
    } catch (failure) {
      if (this.mounted(token)) this.set({ error: normalizeError(failure) });
    } finally {
      this.inFlight = false;
      this.setBusy(false);
    }
  }

  cancel() {
    if (this.inFlight || this.state.finished) return;
    const sessionId = this.state.session?.session_id ?? null;
    // A cancel's answer finishes the view even when it has finished meanwhile;
    // the parent's finishing steps bear being run twice.
    this.command(
      () => this.hooks.api.cancelPairing(sessionId),
      () => this.finish(),
    );
  }

  decide(approve) {
    const request = pendingRequest(this.pairing);
    if (!request || this.inFlight || this.state.finished) return;
    const { api } = this.hooks;
    this.command(() =>
      approve
        ? api.approvePairing(
            request.request_id,
            permissionsToSend(this.state.selected, request.permissions),
          )
        : api.rejectPairing(request.request_id),
    );
  }

  toggle(word, checked) {
    this.set({ selected: togglePermission(this.state.selected, word, checked) });
  }
}
