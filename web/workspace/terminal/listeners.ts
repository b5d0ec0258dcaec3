import { WorkspaceEmitter } from '../connection/emitter';
import type { TerminalStatus } from './types';

type PacedListener = (bytes: Uint8Array, done: () => void) => void;

/** Output kept for a view's first listener, in bytes. */
const EARLY_LIMIT = 4 * 1024 * 1024;
const ignore = () => {};

/** The listener sets of a terminal view, their subscriptions and the pacing of its output. */
export abstract class TerminalListeners {
  protected readonly dataListeners = new WorkspaceEmitter<[Uint8Array]>();
  protected readonly statusListeners = new WorkspaceEmitter<[TerminalStatus]>();
  protected readonly readOnlyListeners = new WorkspaceEmitter<[boolean]>();
  protected readonly exitListeners = new WorkspaceEmitter<[number | null]>();
  readonly #pacedListeners = new Set<PacedListener>();
  // Output from before anyone listened (the backlog replayed while the view opens, before the
  // opener could subscribe), for the first listener; null once it has been handed over.
  #early: Uint8Array[] | null = [];
  #earlyBytes = 0;

  onData = (listener: (bytes: Uint8Array) => void) => {
    const off = this.dataListeners.on(listener);
    this.#handOver((bytes) => listener(bytes));
    return off;
  };
  onStatus = (listener: (status: TerminalStatus) => void) => this.statusListeners.on(listener);
  onReadOnly = (listener: (readOnly: boolean) => void) => this.readOnlyListeners.on(listener);
  onExit = (listener: (code: number | null) => void) => this.exitListeners.on(listener);

  /**
   * Output for a consumer that takes time over it (an emulator parses in slices): the bytes count
   * as received, and so are acknowledged, only once every such listener has called `done` for
   * them. The terminal then sends no faster than the slowest paced listener consumes.
   */
  onPacedData = (listener: PacedListener) => {
    const entry: PacedListener = (bytes, done) => listener(bytes, done);
    this.#pacedListeners.add(entry);
    this.#handOver((bytes) => listener(bytes, ignore));
    return () => {
      this.#pacedListeners.delete(entry);
    };
  };

  /**
   * Hands output to the listeners and calls `received` once it has been consumed: at once when
   * no listener is paced, else when the last paced listener is done (or has thrown).
   */
  protected deliver(bytes: Uint8Array, received: () => void): void {
    const paced = [...this.#pacedListeners];
    if (paced.length === 0) {
      received();
      if (this.#early !== null && this.dataListeners.size === 0) this.#keepEarly(bytes);
      else this.dataListeners.emit(bytes);
      return;
    }
    this.dataListeners.emit(bytes);
    let waiting = paced.length;
    for (const listener of paced) {
      let called = false;
      const done = () => {
        if (called) return;
        called = true;
        waiting -= 1;
        if (waiting === 0) received();
      };
      try {
        listener(bytes, done);
      } catch (error) {
        console.error('workspace-web: listener failed', error);
        done();
      }
    }
  }

  /** Empties every set (a detached view tells nobody anything more). */
  protected clearListeners(): void {
    for (const emitter of [this.dataListeners, this.statusListeners, this.readOnlyListeners, this.exitListeners]) emitter.clear();
    this.#pacedListeners.clear();
    this.#early = null;
  }

  #keepEarly(bytes: Uint8Array): void {
    const early = this.#early ?? [];
    early.push(bytes);
    this.#earlyBytes += bytes.byteLength;
    // Far more than a backlog: only the most recent output is kept.
    while (this.#earlyBytes > EARLY_LIMIT && early.length > 1) this.#earlyBytes -= early.shift()?.byteLength ?? 0;
    this.#early = early;
  }

  #handOver(listener: (bytes: Uint8Array) => void): void {
    const early = this.#early;
    this.#early = null;
    this.#earlyBytes = 0;
    if (!early) return;
    for (const bytes of early) {
      try {
        listener(bytes);
      } catch (error) {
        console.error('workspace-web: listener failed', error);
      }
    }
  }
}
