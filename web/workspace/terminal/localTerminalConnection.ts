import type { LocalWorkspaceBridge } from '../../shell';
import type { LocalTerminalView } from '../connection/terminalViews';
import { chunkText, decodeUtf8 } from './chunking';
import { TerminalListeners } from './listeners';
import type { OpenTerminalOptions, TerminalStatus } from './types';

/** Input is sent in pieces of at most this many UTF-16 code units (one host command each). */
export const LOCAL_INPUT_CHUNK = 16_384;
/** Input typed before the open is kept up to this many UTF-16 code units; more is dropped. */
export const LOCAL_PENDING_LIMIT = 65_536;
/** Output is acknowledged to the host every time this many more bytes have arrived. */
export const ACK_STEP = 65_536;
/**
 * Output after this long without an acknowledgement is acknowledged at once, however little:
 * the host drops a view that is a window behind when its last acknowledgement is 30 seconds old,
 * and a terminal that was quiet for that long and then floods would otherwise be dropped before
 * the emulator has parsed its first step.
 */
export const ACK_REFRESH_MS = 10_000;
/**
 * Input the host refuses as busy (the shell has not yet read what it was sent before) is sent
 * again after this long, doubling up to INPUT_RETRY_MAX_MS, with everything typed after it
 * waiting behind it.
 */
export const INPUT_RETRY_FIRST_MS = 25;
export const INPUT_RETRY_MAX_MS = 1_000;

export type LocalTerminalBridge = Pick<
  LocalWorkspaceBridge,
  'openTerminal' | 'terminalInput' | 'terminalResize' | 'terminalAck' | 'terminalDetach'
>;

export type LocalTerminalOptions = OpenTerminalOptions;

/** A failure value of the host's workspace and terminal commands. */
export function isLocalError(value: unknown): value is { status: number; code: string; message?: string } {
  if (typeof value !== 'object' || value === null) return false;
  const record = value as Record<string, unknown>;
  return typeof record.status === 'number' && typeof record.code === 'string';
}

/** The host's refusal of input while the shell is behind with earlier input: the terminal goes on. */
const isBusy = (error: unknown) => isLocalError(error) && error.code === 'conflict';

const ignore = () => {};
const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * A view of one of the host's pseudo-terminals in a local workspace. The
 * terminal outlives the view: a new view first receives the terminal's recent
 * output (the backlog), then everything after it.
 */
export class LocalTerminalConnection extends TerminalListeners implements LocalTerminalView {
  readonly persistent = true;
  readonly readOnly = false;
  name: string;
  status: TerminalStatus = 'connecting';
  reason: string | undefined;

  readonly #bridge: LocalTerminalBridge;
  readonly #root: string;
  readonly #options: LocalTerminalOptions;
  readonly #forget: () => void;
  #viewId: string | null = null;
  #received = 0;
  #acked = 0;
  #ackedAt = 0;
  #pending: string[] = [];
  #pendingUnits = 0;
  #cols: number;
  #rows: number;
  // Each open gets a number; output, exits and answers of an older open are ignored.
  #generation = 0;
  #detached = false;
  // Input commands are sent one after another so a long paste arrives in order.
  #inputTail: Promise<unknown> = Promise.resolve();

  constructor(
    bridge: LocalTerminalBridge,
    root: string,
    options: LocalTerminalOptions,
    forget: () => void,
  ) {
    super();
    this.#bridge = bridge;
    this.#root = root;
    this.#options = options;
    this.#forget = forget;
    this.name = options.name ?? '';
    this.#cols = options.cols;
    this.#rows = options.rows;
  }

  /** Opens the terminal (or attaches to it); a failure goes to the caller. */
  async connect(): Promise<void> {
    const generation = ++this.#generation;
    this.#received = 0;
    this.#acked = 0;
    this.#ackedAt = Date.now();
    const options: { name?: string; cwd?: string; cols: number; rows: number } = { cols: this.#cols, rows: this.#rows };
    if (this.name !== '') options.name = this.name;
    if (this.#options.cwd !== undefined) options.cwd = this.#options.cwd;
    const result = await this.#bridge.openTerminal(
      this.#root,
      options,
      (bytes) => {
        if (generation === this.#generation) this.#onOutput(bytes);
      },
      (code) => {
        if (generation === this.#generation) this.#onEnd(code);
      },
    );
    if (generation !== this.#generation || this.#detached) {
      // Detached or reopened while this open was under way: let the host drop this view.
      const name = typeof result.name === 'string' ? result.name : this.name;
      this.#bridge.terminalDetach(this.#root, name, result.viewId).catch(ignore);
      return;
    }
    if (typeof result.name === 'string') this.name = result.name;
    this.reason = undefined;
    if (this.status === 'exited') return;
    this.#viewId = result.viewId;
    this.#setStatus('open');
    const pending = this.#pending;
    this.#pending = [];
    this.#pendingUnits = 0;
    for (const chunk of pending) this.#send(chunk);
  }

  write(data: string | Uint8Array): void {
    if (this.status === 'exited' || this.status === 'closed') return;
    const text = typeof data === 'string' ? data : decodeUtf8(data);
    for (const chunk of chunkText(text, LOCAL_INPUT_CHUNK)) {
      if (this.status === 'open') {
        this.#send(chunk);
      } else if (this.#pendingUnits + chunk.length <= LOCAL_PENDING_LIMIT) {
        this.#pending.push(chunk);
        this.#pendingUnits += chunk.length;
      }
    }
  }

  resize(cols: number, rows: number): void {
    this.#cols = cols;
    this.#rows = rows;
    if (this.status === 'open') this.#bridge.terminalResize(this.#root, this.name, cols, rows).catch(ignore);
  }

  async reconnect(): Promise<void> {
    if (this.status === 'exited' || this.#detached) return;
    this.#dropView();
    this.#setStatus('reconnecting');
    try {
      await this.connect();
    } catch (error) {
      if (this.#detached) return;
      this.reason = isLocalError(error) ? error.code : 'error';
      this.#setStatus('closed');
    }
  }

  detach(): void {
    if (this.#detached) return;
    this.#detached = true;
    this.#dropView();
    if (this.status !== 'exited') this.#setStatus('closed');
    this.#forget();
    this.clearListeners();
  }

  #send(chunk: string): void {
    const name = this.name;
    this.#inputTail = this.#inputTail.then(() => this.#input(name, chunk)).catch(ignore);
  }

  /**
   * One input command; refused as busy, it is sent again until the host takes it or the view
   * ends. Other failures (the shell has ended) are ignored.
   */
  async #input(name: string, chunk: string): Promise<void> {
    for (let delay = INPUT_RETRY_FIRST_MS; ; delay = Math.min(2 * delay, INPUT_RETRY_MAX_MS)) {
      try {
        await this.#bridge.terminalInput(this.#root, name, chunk);
        return;
      } catch (error) {
        if (!isBusy(error)) return;
      }
      await sleep(delay);
      if (this.#detached || this.status === 'exited' || this.status === 'closed') return;
    }
  }

  #onOutput(bytes: Uint8Array): void {
    const generation = this.#generation;
    this.deliver(bytes, () => {
      if (generation === this.#generation) this.#count(bytes.byteLength);
    });
  }

  #count(bytes: number): void {
    this.#received += bytes;
    // Output of the backlog replay arrives before the view id is known; it is
    // counted now and acknowledged with the first acknowledgement after it.
    const now = Date.now();
    const due = this.#received - this.#acked >= ACK_STEP || now - this.#ackedAt >= ACK_REFRESH_MS;
    if (this.#viewId !== null && this.#received > this.#acked && due) {
      this.#acked = this.#received;
      this.#ackedAt = now;
      this.#bridge.terminalAck(this.#root, this.name, this.#viewId, this.#received).catch(ignore);
    }
  }

  #onEnd(code: number | null): void {
    this.#viewId = null;
    this.#setStatus('exited');
    this.exitListeners.emit(code);
    this.#forget();
  }

  #dropView(): void {
    // Answers and output still on their way from this view are ignored.
    this.#generation += 1;
    if (this.#viewId !== null && this.name !== '') {
      this.#bridge.terminalDetach(this.#root, this.name, this.#viewId).catch(ignore);
    }
    this.#viewId = null;
  }

  #setStatus(status: TerminalStatus): void {
    if (this.status === status) return;
    this.status = status;
    this.statusListeners.emit(status);
  }
}
