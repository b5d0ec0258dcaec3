// One connection to a local runtime over a line port: numbers requests,
// routes the runtime's answers and events to them, and fails what is pending
// when the runtime stops.

import { NetworkError, ProtocolVersionError, rebuildError, type WireError } from '../errors';

/** The line port the desktop bridge gives (one JSON object per line each way). */
export interface RuntimePort {
  send(line: string): void;
  onLine(listener: (line: string) => void): () => void;
  onError(listener: (error: Error) => void): () => void;
  close(): void;
}

export const RUNTIME_STOPPED = 'The local runtime stopped';
export const SUPPORTED_PROTOCOL = 1;

export type EventHandler = (event: unknown) => void;

interface Pending {
  resolve(value: unknown): void;
  reject(error: unknown): void;
  onEvent: EventHandler | undefined;
}

export interface RuntimeRequest {
  id: number;
  done: Promise<unknown>;
}

type Line = { t?: unknown; id?: unknown; value?: unknown; error?: unknown; event?: unknown; protocol?: unknown };

export class LocalRuntimeConnection {
  private nextId = 1;
  private readonly pending = new Map<number, Pending>();
  private readonly unsubscribe: (() => void)[] = [];
  private closedFlag = false;

  constructor(
    private readonly port: RuntimePort,
    private readonly onClosed?: () => void,
  ) {
    this.unsubscribe.push(port.onLine((line) => this.receive(line)));
    this.unsubscribe.push(port.onError((error) => this.failAll(new NetworkError(error.message, { retryable: false, cause: error }))));
  }

  get closed(): boolean {
    return this.closedFlag;
  }

  /** Sends a request with the next id; `done` settles with its answer. */
  request(message: Record<string, unknown>, onEvent?: EventHandler): RuntimeRequest {
    const id = this.nextId;
    this.nextId += 1;
    if (this.closedFlag) return { id, done: Promise.reject(new NetworkError(RUNTIME_STOPPED)) };
    const done = new Promise<unknown>((resolve, reject) => {
      this.pending.set(id, { resolve, reject, onEvent });
    });
    this.port.send(JSON.stringify({ ...message, id }));
    return { id, done };
  }

  /** Forgets a request; the runtime is told to stop it when it was still pending. */
  cancel(id: number): void {
    const pending = this.pending.get(id);
    if (!pending) return;
    this.pending.delete(id);
    pending.resolve(undefined);
    if (!this.closedFlag) this.port.send(JSON.stringify({ t: 'cancel', id }));
  }

  close(): void {
    if (this.closedFlag) return;
    this.closedFlag = true;
    for (const off of this.unsubscribe.splice(0)) off();
    this.failAll(new NetworkError(RUNTIME_STOPPED));
    this.port.close();
    this.onClosed?.();
  }

  private failAll(error: unknown): void {
    const pending = [...this.pending.values()];
    this.pending.clear();
    for (const request of pending) request.reject(error);
  }

  private receive(text: string): void {
    let line: Line;
    try {
      const value: unknown = JSON.parse(text);
      if (typeof value !== 'object' || value === null || Array.isArray(value)) return;
      line = value as Line;
    } catch {
      return;
    }
    if (typeof line.t !== 'string') return;
    switch (line.t) {
      case 'ready':
        if (line.protocol !== SUPPORTED_PROTOCOL) {
          this.failAll(new ProtocolVersionError(String(line.protocol), String(SUPPORTED_PROTOCOL)));
          this.close();
        }
        return;
      case 'exit':
        this.close();
        return;
      case 'result':
      case 'end':
      case 'error':
      case 'event':
        this.answer(line);
        return;
      default:
        return;
    }
  }

  private answer(line: Line): void {
    const id = typeof line.id === 'number' ? line.id : undefined;
    const pending = id === undefined ? undefined : this.pending.get(id);
    if (id === undefined || !pending) return;
    if (line.t === 'event') {
      pending.onEvent?.(line.event);
      return;
    }
    this.pending.delete(id);
    if (line.t === 'result') pending.resolve(line.value);
    else if (line.t === 'end') pending.resolve(undefined);
    else pending.reject(rebuildError(typeof line.error === 'object' && line.error !== null ? (line.error as WireError) : {}));
  }
}
