// The root's action runner: one action at a time, busy until the snapshot
// fetch that follows the work has ended.
import { normalizeError } from './client.js';

export class ActionRunner {
  constructor(publish, refresh) {
    this.publish = publish;
    this.refresh = refresh;
    this.state = { busy: null, error: null };
  }

  set(changes) {
    this.state = { ...this.state, ...changes };
    this.publish(this.state);
  }

  setError(error) {
    this.set({ error });
  }

  // Resolves true when the work succeeded, false when it failed or was ignored.
  async run(name, work) {
    if (this.state.busy !== null) return false;
    this.set({ busy: name, error: null });
    let succeeded = true;
    try {
      await work();
    } catch (failure) {
      succeeded = false;
      this.set({ error: normalizeError(failure) });
    }
    await this.refresh();
    this.set({ busy: null });
    return succeeded;
  }
}
