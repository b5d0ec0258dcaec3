import { chunkUtf8, encodeUtf8 } from './chunking';
import { SOCKET_OPEN, type CloudTerminalView, type TerminalHost, type WebSocketLike } from '../connection/terminalViews';
import { ACK_STEP } from './localTerminalConnection';
import { TerminalListeners } from './listeners';
import type { TerminalSize, TerminalStatus } from './types';

/** Input is sent in binary frames of at most this many bytes; as much waits while not open. */
export const CLOUD_INPUT_CHUNK = 65_536;
export const CLOUD_PENDING_LIMIT = 65_536;
/** The close code with which the bridge refuses a terminal socket. */
export const REFUSED_CLOSE_CODE = 1008;

type ServerFrame =
  | { type: 'ready'; persistent?: unknown; readOnly?: unknown }
  | { type: 'readonly'; value?: unknown }
  | { type: 'exit'; code?: unknown }
  | { type: 'pong' }
  | { type: 'error'; code?: unknown };

function parseFrame(text: string): ServerFrame | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const type = (value as { type?: unknown }).type;
  if (type === 'ready' || type === 'readonly' || type === 'exit' || type === 'pong' || type === 'error') {
    return value as ServerFrame;
  }
  return null;
}

function frameBytes(data: unknown): Uint8Array | null {
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  return null;
}

/**
 * A view of a terminal in a cloud workspace, over the workspace bridge's
 * terminal socket. A persistent terminal is attached again with back-off
 * whenever the socket is lost for a reason that allows it.
 */
export class CloudTerminalConnection extends TerminalListeners implements CloudTerminalView {
  readonly name: string;
  status: TerminalStatus = 'connecting';
  reason: string | undefined;
  persistent = true;
  readOnly = false;

  readonly #host: TerminalHost;
  readonly #initialMs: number;
  readonly #maxMs: number;
  readonly #pingMs: number;
  readonly #random: () => number;
  #socket: WebSocketLike | null = null;
  #size: TerminalSize;
  #received = 0;
  #acked = 0;
  #pending: Uint8Array[] = [];
  #pendingBytes = 0;
  #attempt = 0;
  #missedPongs = 0;
  #detached = false;
  #pingTimer: ReturnType<typeof setInterval> | null = null;
  #reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  #settle: (() => void) | null = null;
  // Each connect gets a number; an attach address that arrives for an older one is dropped.
  #connectId = 0;

  constructor(name: string, options: TerminalSize, host: TerminalHost) {
    super();
    this.name = name;
    this.#size = { cols: options.cols, rows: options.rows };
    this.#host = host;
    this.#initialMs = host.backoff.initialMs;
    this.#maxMs = host.backoff.maxMs;
    this.#pingMs = host.pingMs;
    this.#random = () => host.random();
  }

  /**
   * Attaches: settles once the view is ready, the socket has closed, or a
   * reconnect is scheduled.
   */
  connect(status: TerminalStatus = 'connecting'): Promise<void> {
    if (this.#detached) return Promise.resolve();
    this.#settleCurrent();
    const settled = new Promise<void>((resolve) => {
      this.#settle = resolve;
    });
    this.#setStatus(status);
    void this.#open(++this.#connectId);
    return settled;
  }

  async #open(connectId: number): Promise<void> {
    let url: string;
    try {
      url = await this.#host.attachUrl(this.name, { ...this.#size });
    } catch {
      if (connectId === this.#connectId) this.#scheduleReconnect();
      return;
    }
    if (this.#detached || connectId !== this.#connectId) return;
    let socket: WebSocketLike;
    try {
      socket = new this.#host.WebSocket(url);
    } catch {
      this.#scheduleReconnect();
      return;
    }
    socket.binaryType = 'arraybuffer';
    this.#socket = socket;
    this.#received = 0;
    this.#acked = 0;
    socket.onmessage = (event) => {
      if (socket !== this.#socket) return;
      if (typeof event.data === 'string') {
        this.#onFrame(event.data);
        return;
      }
      const bytes = frameBytes(event.data);
      if (bytes) this.#onBytes(bytes);
    };
    socket.onclose = (event) => {
      if (socket !== this.#socket) return;
      this.#socket = null;
      this.#stopPing();
      this.#onClose(event.code);
    };
  }

  write(data: string | Uint8Array): void {
    if (this.status === 'exited' || this.status === 'closed') return;
    const bytes = typeof data === 'string' ? encodeUtf8(data) : data.slice();
    for (const chunk of chunkUtf8(bytes, CLOUD_INPUT_CHUNK)) {
      const socket = this.#socket;
      if (this.status === 'open' && socket !== null && socket.readyState === SOCKET_OPEN) {
        socket.send(chunk);
      } else if (this.#pendingBytes + chunk.byteLength <= CLOUD_PENDING_LIMIT) {
        this.#pending.push(chunk);
        this.#pendingBytes += chunk.byteLength;
      }
    }
  }

  resize(cols: number, rows: number): void {
    this.#size = { cols, rows };
    this.#sendJson({ type: 'resize', cols, rows });
  }

  reconnect(): Promise<void> {
    if (this.status === 'exited' || this.#detached) return Promise.resolve();
    this.#attempt = 0;
    this.#cancelReconnect();
    this.#dropSocket(1000, 'reconnect');
    this.#connectId += 1;
    return this.connect('reconnecting');
  }

  detach(): void {
    if (this.#detached) return;
    this.#detached = true;
    this.#connectId += 1;
    this.#cancelReconnect();
    this.#dropSocket(1000, 'detached');
    if (this.status !== 'exited') this.#setStatus('closed');
    this.#host.forget(this);
    this.#settleCurrent();
    this.clearListeners();
  }

  /** Hands the bridge the workspace session's new token. */
  refreshToken(token: string): void {
    this.#sendJson({ type: 'token.refresh', token });
  }

  #onBytes(bytes: Uint8Array): void {
    const socket = this.#socket;
    this.deliver(bytes, () => {
      // Counts start again with each socket.
      if (socket !== this.#socket) return;
      this.#received += bytes.byteLength;
      if (this.#received - this.#acked >= ACK_STEP) {
        this.#acked = this.#received;
        this.#sendJson({ type: 'ack', bytes: this.#received });
      }
    });
  }

  #onFrame(text: string): void {
    const frame = parseFrame(text);
    if (!frame) return;
    switch (frame.type) {
      case 'ready': {
        this.#attempt = 0;
        this.persistent = frame.persistent === true;
        this.#setReadOnly(frame.readOnly === true);
        this.reason = undefined;
        this.#setStatus('open');
        this.#startPing();
        this.#sendJson({ type: 'resize', cols: this.#size.cols, rows: this.#size.rows });
        const pending = this.#pending;
        this.#pending = [];
        this.#pendingBytes = 0;
        for (const chunk of pending) this.#socket?.send(chunk);
        this.#settleCurrent();
        return;
      }
      case 'readonly':
        this.#setReadOnly(frame.value === true);
        return;
      case 'exit':
        this.#setStatus('exited');
        this.exitListeners.emit(typeof frame.code === 'number' ? frame.code : null);
        return;
      case 'pong':
        this.#missedPongs = 0;
        return;
      case 'error':
        if (typeof frame.code === 'string') this.reason = frame.code;
        return;
    }
  }

  #onClose(code: number): void {
    if (this.#detached || this.status === 'exited') {
      this.#settleCurrent();
      return;
    }
    switch (code) {
      case 4401:
        // The token expired: a new attach address carries a fresh ticket.
        void this.connect('reconnecting');
        return;
      case 4403:
        this.#end('revoked');
        return;
      case 4408:
        this.#end('idle');
        return;
      case 4410:
        this.#end('paused');
        return;
      case REFUSED_CLOSE_CODE:
        this.#end(this.reason ?? 'refused');
        return;
      default:
        if (!this.persistent) {
          this.#setStatus('exited');
          this.exitListeners.emit(null);
          this.#settleCurrent();
          return;
        }
        this.#scheduleReconnect();
    }
  }

  #end(reason: string): void {
    this.reason = reason;
    this.#setStatus('closed');
    this.#settleCurrent();
  }

  #scheduleReconnect(): void {
    if (this.#detached) return;
    this.#connectId += 1;
    this.#setStatus('reconnecting');
    const delay = Math.min(this.#maxMs, this.#initialMs * 2 ** this.#attempt) * (0.5 + this.#random() / 2);
    this.#attempt += 1;
    this.#cancelReconnect();
    this.#reconnectTimer = setTimeout(() => {
      this.#reconnectTimer = null;
      void this.connect('reconnecting');
    }, delay);
    this.#settleCurrent();
  }

  #cancelReconnect(): void {
    if (this.#reconnectTimer !== null) clearTimeout(this.#reconnectTimer);
    this.#reconnectTimer = null;
  }

  #startPing(): void {
    this.#stopPing();
    this.#missedPongs = 0;
    this.#pingTimer = setInterval(() => {
      if (this.#missedPongs >= 2) {
        this.#dropSocket(4000, 'no pong');
        this.#scheduleReconnect();
        return;
      }
      this.#missedPongs += 1;
      this.#sendJson({ type: 'ping' });
    }, this.#pingMs);
  }

  #stopPing(): void {
    if (this.#pingTimer !== null) clearInterval(this.#pingTimer);
    this.#pingTimer = null;
  }

  /** Forgets the socket (its later events are ignored) and closes it. */
  #dropSocket(code: number, reason: string): void {
    const socket = this.#socket;
    this.#socket = null;
    this.#stopPing();
    if (!socket) return;
    try {
      socket.close(code, reason);
    } catch {
      // Already closing.
    }
  }

  #sendJson(frame: Record<string, unknown>): void {
    const socket = this.#socket;
    if (socket === null || socket.readyState !== SOCKET_OPEN) return;
    socket.send(JSON.stringify(frame));
  }

  #setReadOnly(value: boolean): void {
    if (this.readOnly === value) return;
    this.readOnly = value;
    this.readOnlyListeners.emit(value);
  }

  #setStatus(status: TerminalStatus): void {
    if (this.status === status) return;
    this.status = status;
    this.statusListeners.emit(status);
  }

  #settleCurrent(): void {
    const settle = this.#settle;
    this.#settle = null;
    settle?.();
  }
}
