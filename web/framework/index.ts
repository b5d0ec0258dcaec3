// Page side of the host bridge. This module is the only code in web/ that
// knows about the transport the host injects as window.__VANTORELLE_IPC__
// (commands by WebKit's script message handler, raw bytes and channel
// messages by the ipc: scheme); everything else goes through invoke, Channel,
// listen and setTheme.

/** Arguments of a command: a JSON object, or raw bytes sent as the request body. */
export type InvokeArgs = Record<string, unknown> | Uint8Array | ArrayBuffer;

export interface InvokeOptions {
  /** Extra request headers; the host reads them alongside a raw-bytes body. */
  headers?: Record<string, string>;
}

/** The object the host injects at document start, in the top frame only. */
export interface VantorelleIpc {
  /** Resolves with the parsed JSON answer or a Uint8Array; rejects with the host's error value. */
  invoke(command: string, args?: InvokeArgs, options?: InvokeOptions): Promise<unknown>;
  /** Messages arrive as (JSON value or Uint8Array, index), indices counting from 0. */
  registerChannel(callback: (message: unknown, index: number) => void): number;
  unregisterChannel(id: number): void;
  /** How host messages reach this load: through the web process extension, or by polling. */
  deliveryPath?(): 'extension' | 'poll' | 'opening';
}

/** The environment the host injects as window.__VANTORELLE_CONFIG__ (frozen). */
export type HostConfig = Readonly<Record<string, unknown>>;

declare global {
  interface Window {
    readonly __VANTORELLE_IPC__?: VantorelleIpc;
    readonly __VANTORELLE_CONFIG__?: unknown;
    readonly __VANTORELLE_SIGN_IN__?: unknown;
  }
}

const BRIDGE_MISSING = 'Vantorelle desktop bridge is not available';
const CHANNEL_PREFIX = '__CHANNEL__:';

// Read on every use rather than cached: the host defines it before any page
// script runs, and tests install and remove fakes between cases.
function transport(): VantorelleIpc | undefined {
  return typeof window === 'undefined' ? undefined : window.__VANTORELLE_IPC__;
}

function requireTransport(): VantorelleIpc {
  const ipc = transport();
  if (!ipc) throw new Error(BRIDGE_MISSING);
  return ipc;
}

/** True when the page runs inside the desktop host. */
export function isDesktop(): boolean {
  return transport() !== undefined;
}

/** The injected host configuration, or null outside the desktop host. */
export function hostConfig(): HostConfig | null {
  if (typeof window === 'undefined') return null;
  const config = window.__VANTORELLE_CONFIG__;
  if (typeof config !== 'object' || config === null || Array.isArray(config)) return null;
  return config as HostConfig;
}

/**
 * The host's sign-in status ("signed-in", "signed-out", ...) as this document started, which the
 * host injects with every load; null when it gave none.
 */
export function hostSignInStatusAtStart(): string | null {
  if (typeof window === 'undefined') return null;
  const status = window.__VANTORELLE_SIGN_IN__;
  return typeof status === 'string' ? status : null;
}

/**
 * Runs a host command. A rejection carries the host's error value unchanged
 * (a string for most commands, an object for some), or an Error when the page
 * runs outside the desktop host.
 */
export function invoke<T>(command: string, args?: InvokeArgs, options?: InvokeOptions): Promise<T> {
  const ipc = transport();
  if (!ipc) return Promise.reject(new Error(BRIDGE_MISSING));
  const pending = options === undefined ? ipc.invoke(command, args) : ipc.invoke(command, args, options);
  return pending as Promise<T>;
}

/**
 * A host-to-page stream. Pass it inside a command's arguments; it travels as
 * "__CHANNEL__:<id>". Messages are handed over in index order, and those that
 * arrive before `onmessage` is set wait for it.
 */
export class Channel<T = unknown> {
  readonly id: number;
  #handler: ((message: T) => void) | undefined;
  // In order, waiting for a handler.
  #ready: T[] = [];
  // Arrived ahead of a missing index.
  #ahead = new Map<number, T>();
  #next = 0;
  #closed = false;

  constructor() {
    this.id = requireTransport().registerChannel((message, index) => {
      this.#receive(message as T, index);
    });
  }

  get onmessage(): ((message: T) => void) | undefined {
    return this.#handler;
  }

  set onmessage(handler: (message: T) => void) {
    this.#handler = handler;
    this.#drain();
  }

  toJSON(): string {
    return CHANNEL_PREFIX + String(this.id);
  }

  /** Stops delivery and drops whatever is still queued. Safe to call more than once. */
  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#ready = [];
    this.#ahead.clear();
    transport()?.unregisterChannel(this.id);
  }

  #receive(message: T, index: number): void {
    if (this.#closed || index < this.#next) return;
    if (index > this.#next) {
      this.#ahead.set(index, message);
      return;
    }
    this.#accept(message);
    while (this.#ahead.has(this.#next)) {
      const next = this.#ahead.get(this.#next) as T;
      this.#ahead.delete(this.#next);
      this.#accept(next);
    }
  }

  #accept(message: T): void {
    this.#next += 1;
    this.#ready.push(message);
    this.#drain();
  }

  #drain(): void {
    while (!this.#closed && this.#handler && this.#ready.length > 0) {
      const message = this.#ready.shift() as T;
      try {
        this.#handler(message);
      } catch (error) {
        // One failing handler must not stall the channel or the host's poll loop.
        console.error(`Channel ${String(this.id)} handler failed`, error);
      }
    }
  }
}

export interface EventMessage<T> {
  event: string;
  id: number;
  payload: T;
}

export type UnlistenFn = () => Promise<void>;

/**
 * Subscribes to a host event. The returned function unsubscribes; calling it
 * again returns the same promise.
 */
export async function listen<T>(event: string, handler: (e: EventMessage<T>) => void): Promise<UnlistenFn> {
  const channel = new Channel<EventMessage<T>>();
  channel.onmessage = handler;
  let eventId: number;
  try {
    eventId = await invoke<number>('plugin:event|listen', { event, handler: channel });
  } catch (error) {
    channel.close();
    throw error;
  }
  if (typeof eventId !== 'number') {
    channel.close();
    throw new Error(`plugin:event|listen answered ${JSON.stringify(eventId)} instead of an event id`);
  }

  let unlistening: Promise<void> | undefined;
  return () => {
    unlistening ??= (async () => {
      // Close first so no event reaches the handler once unlisten is called.
      channel.close();
      await invoke<unknown>('plugin:event|unlisten', { event, eventId });
    })();
    return unlistening;
  };
}

export type Theme = 'light' | 'dark';

/** Sets the window theme; null follows the system. */
export async function setTheme(theme: Theme | null): Promise<void> {
  await invoke<unknown>('plugin:window|set_theme', { value: theme });
}
