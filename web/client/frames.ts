// The frames of a cloud thread's event stream, read as server-sent events or
// WebSocket text messages. A frame is one JSON text:
//   {pos, run, type: "event", event: <envelope>}   a run's (or, with run "thread", the thread's) event
//   {pos, run, type: "terminal", status}           the run's stream has nothing more

import { NetworkError, VantorelleError } from './errors';
import type { SdkHttpClient } from './http';
import type { RunEventEnvelope } from './messages';
import { sseEvents } from './sse';

export interface StreamFrame {
  pos: number;
  run?: unknown;
  type?: unknown;
  event?: unknown;
  status?: unknown;
}

/** The frame a text holds, or null when it is not JSON with a numeric position. */
export function parseFrame(text: string): StreamFrame | null {
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return null;
  const pos = (value as { pos?: unknown }).pos;
  return typeof pos === 'number' && Number.isFinite(pos) ? (value as StreamFrame) : null;
}

/** A run event envelope, as far as the stream needs to know. */
export function isEnvelope(value: unknown): value is RunEventEnvelope {
  if (typeof value !== 'object' || value === null) return false;
  const envelope = value as Partial<RunEventEnvelope>;
  return (
    envelope.type === 'event' &&
    typeof envelope.seq === 'number' &&
    typeof envelope.method === 'string' &&
    typeof envelope.params === 'object' &&
    envelope.params !== null
  );
}

/** The frame texts of one connection. */
export type FrameReader = (path: string, after: number, signal: AbortSignal) => AsyncIterable<string>;

export const NO_BODY = 'Stream response has no body';

export function sseFrameReader(http: SdkHttpClient): FrameReader {
  return async function* (path, after, signal) {
    const response = await http.stream({ method: 'GET', path, query: { after }, signal });
    if (!response.body) throw new NetworkError(NO_BODY, { status: response.status });
    for await (const event of sseEvents(response.body)) yield event.data;
  };
}

// ---------------------------------------------------------------------------
// WebSocket

/** What the transport needs of a WebSocket. */
export interface WebSocketLike {
  onopen: ((event: unknown) => void) | null;
  onmessage: ((event: { data: unknown }) => void) | null;
  onerror: ((event: unknown) => void) | null;
  onclose: ((event: unknown) => void) | null;
  close(code?: number, reason?: string): void;
}

export type WebSocketFactory = (url: string) => WebSocketLike;

export const WS_NEVER_OPENED = "The event stream's WebSocket never opened";
export const WS_FAILED = "The event stream's WebSocket failed";

/** A socket that never opened: the transport falls back to server-sent events. */
export class WebSocketNeverOpenedError extends NetworkError {
  constructor(cause?: unknown) {
    super(WS_NEVER_OPENED, cause === undefined ? {} : { cause });
  }
}

/** The stream URL with the ws/wss scheme. */
export function webSocketUrl(url: URL): string {
  const ws = new URL(url.toString());
  ws.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  return ws.toString();
}

export function webSocketFrameReader(http: SdkHttpClient, factory: WebSocketFactory): FrameReader {
  return async function* (path, after, signal) {
    let socket: WebSocketLike;
    try {
      socket = factory(webSocketUrl(http.url(path, { after })));
    } catch (error) {
      throw new WebSocketNeverOpenedError(error);
    }
    const queue: string[] = [];
    let opened = false;
    let delivered = false;
    let closed = false;
    let failure: VantorelleError | null = null;
    let wake: (() => void) | null = null;
    const notify = () => {
      wake?.();
      wake = null;
    };
    socket.onopen = () => {
      opened = true;
    };
    socket.onmessage = (event) => {
      if (typeof event.data !== 'string') return;
      delivered = true;
      queue.push(event.data);
      notify();
    };
    socket.onerror = () => {
      if (opened || delivered) failure ??= new NetworkError(WS_FAILED);
      notify();
    };
    socket.onclose = () => {
      closed = true;
      if (!opened && !delivered) failure ??= new WebSocketNeverOpenedError();
      notify();
    };
    const onAbort = () => {
      socket.close(1000, 'aborted');
      notify();
    };
    signal.addEventListener('abort', onAbort, { once: true });
    try {
      for (;;) {
        const text = queue.shift();
        if (text !== undefined) {
          yield text;
          continue;
        }
        if (failure) throw failure;
        if (closed || signal.aborted) break;
        await new Promise<void>((resolve) => {
          wake = resolve;
        });
      }
    } finally {
      signal.removeEventListener('abort', onAbort);
      // Finishing, or the reader leaving early, closes the socket.
      if (!closed && !signal.aborted) socket.close(1000, 'done');
    }
  };
}
