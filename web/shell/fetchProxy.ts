import { Channel, invoke } from '../framework';
import { nativeCommands as c } from './commands';
import { originOf, SENTRY_TUNNEL_URL } from './config';
import { errorText, idSource } from './text';
import { messageBytes } from './workspace';

/** The request as the host's fetch proxy takes it. */
export interface ProxiedRequest {
  method: string;
  url: string;
  headers: [string, string][];
  body?: string;
}

/** The host's answer to api_fetch; the body follows on the channel. */
export interface ProxiedResponseHead {
  status: number;
  statusText: string;
  headers: [string, string][];
  url: string;
}

type BodyMessage = { type: 'end' } | { type: 'error'; message?: string };

const NO_BODY_STATUSES = new Set([101, 103, 204, 205, 304]);
const BASE64_PIECE = 32768;

/** Standard, padded base64 of `bytes`, converted 32 KiB at a time. */
export function bytesToBase64(bytes: Uint8Array): string {
  const pieces: string[] = [];
  for (let at = 0; at < bytes.length; at += BASE64_PIECE) {
    pieces.push(String.fromCharCode(...bytes.subarray(at, at + BASE64_PIECE)));
  }
  return btoa(pieces.join(''));
}

function abortError(signal: AbortSignal | null | undefined): unknown {
  const reason: unknown = signal?.reason;
  return reason ?? new DOMException('The operation was aborted.', 'AbortError');
}

export interface FetchProxyOptions {
  /** Origins whose requests go through the host. */
  proxiedOrigins: ReadonlySet<string>;
  /** The browser's fetch, for everything else. */
  nativeFetch: typeof fetch;
  /** Base for relative URLs; the page's address by default. */
  baseUrl?: () => string;
}

const nextRequestId = idSource();

function requestSignal(input: RequestInfo | URL, init?: RequestInit): AbortSignal | null {
  if (init && 'signal' in init) return init.signal ?? null;
  return input instanceof Request ? input.signal : null;
}

/** The absolute address of a fetch's input, without touching a `Request`'s body. */
function addressOf(input: RequestInfo | URL, base: string): string {
  // Relative addresses resolve against the page before the origin test.
  return input instanceof Request ? input.url : new URL(String(input), base).href;
}

/**
 * The request for the host (or the tunnel) to read. Made only for those: building a `Request`
 * from a `Request` uses up its body, which the native fetch of other origins still needs. The
 * signal stays out of it: it is followed here directly.
 */
function buildRequest(input: RequestInfo | URL, init: RequestInit | undefined, address: string): Request {
  const rest: RequestInit = { ...init };
  delete rest.signal;
  if (input instanceof Request) return new Request(input, rest);
  return new Request(address, rest);
}

/** A fetch that hands requests for the proxied origins to the host. */
export function createFetchProxy(options: FetchProxyOptions): typeof fetch {
  const baseUrl = options.baseUrl ?? (() => window.location.href);

  async function tunnel(request: Request): Promise<Response> {
    const body = bytesToBase64(new Uint8Array(await request.arrayBuffer()));
    let status = 202;
    try {
      const answer = await invoke<unknown>(c.sentryEnvelope, { body });
      if (typeof answer === 'number') status = answer;
    } catch {
      // The crash-report client only needs a status; a failed hand-over counts as accepted.
    }
    return new Response(null, { status });
  }

  async function proxied(request: Request, signal: AbortSignal | null): Promise<Response> {
    if (signal?.aborted) throw abortError(signal);

    const id = nextRequestId();
    const method = request.method;
    const proxiedRequest: ProxiedRequest = { method, url: request.url, headers: [...request.headers] };
    if (method !== 'GET' && method !== 'HEAD') {
      const bytes = new Uint8Array(await request.arrayBuffer());
      if (bytes.length > 0) proxiedRequest.body = bytesToBase64(bytes);
    }
    if (signal?.aborted) throw abortError(signal);

    const abortHost = () => {
      invoke<unknown>(c.apiAbort, { id }).catch(() => {});
    };

    let controller!: ReadableStreamDefaultController<Uint8Array>;
    const stream = new ReadableStream<Uint8Array>({
      start(streamController) {
        controller = streamController;
      },
      cancel() {
        if (finish()) abortHost();
      },
    });

    const onBody = new Channel<unknown>();
    let finished = false;
    const onAbort = () => {
      abortHost();
      if (finish()) controller.error(abortError(signal));
    };
    // Marks the call finished; true only for the one call that did it.
    function finish(): boolean {
      if (finished) return false;
      finished = true;
      signal?.removeEventListener('abort', onAbort);
      onBody.close();
      return true;
    }

    onBody.onmessage = (message) => {
      if (finished) return;
      const bytes = messageBytes(message);
      if (bytes) {
        // Before api_fetch resolves these wait in the stream's queue.
        controller.enqueue(bytes);
        return;
      }
      if (typeof message !== 'object' || message === null) return;
      const closing = message as BodyMessage;
      switch (closing.type) {
        case 'end':
          if (finish()) controller.close();
          return;
        case 'error':
          if (finish()) controller.error(new TypeError(`Network error: ${closing.message || 'body stream failed'}`));
          return;
        default:
          return;
      }
    };
    signal?.addEventListener('abort', onAbort, { once: true });

    let head: ProxiedResponseHead;
    try {
      head = await invoke<ProxiedResponseHead>(c.apiFetch, { id, request: proxiedRequest, onBody });
    } catch (error) {
      finish();
      if (signal?.aborted || error === 'aborted') throw abortError(signal);
      throw new TypeError(`Failed to fetch: ${errorText(error)}`);
    }
    if (signal?.aborted) {
      if (finish()) abortHost();
      throw abortError(signal);
    }

    let body: ReadableStream<Uint8Array> | null = stream;
    if (NO_BODY_STATUSES.has(head.status) || method === 'HEAD') {
      body = null;
      if (finish()) abortHost();
    }

    let response: Response;
    try {
      response = new Response(body, { status: head.status, statusText: head.statusText, headers: head.headers });
    } catch (error) {
      // A head the browser will not accept (a status outside 200–599, a
      // forbidden header value) fails the fetch like a network error would.
      if (finish()) abortHost();
      throw new TypeError(`Failed to fetch: invalid response (${errorText(error)})`);
    }
    Object.defineProperty(response, 'url', { value: head.url, enumerable: true });
    return response;
  }

  return async function proxyFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
    const address = addressOf(input, baseUrl());
    if (address === SENTRY_TUNNEL_URL) return tunnel(buildRequest(input, init, address));
    const origin = originOf(address);
    if (origin === null || !options.proxiedOrigins.has(origin)) return options.nativeFetch(input, init);
    return proxied(buildRequest(input, init, address), requestSignal(input, init));
  };
}

export interface ProxyConfig {
  apiBaseUrl: string;
  serverUrl: string;
}

export function proxiedOriginsOf(config: ProxyConfig): Set<string> {
  const origins = new Set<string>();
  for (const url of [config.apiBaseUrl, config.serverUrl]) {
    const origin = originOf(url);
    if (origin) origins.add(origin);
  }
  return origins;
}

/** Replaces window.fetch with the proxy; the browser's fetch stays reachable for other origins. */
export function installFetchProxy(config: ProxyConfig, win: Window = window): void {
  const nativeFetch = win.fetch.bind(win);
  win.fetch = createFetchProxy({
    proxiedOrigins: proxiedOriginsOf(config),
    nativeFetch,
    baseUrl: () => win.location.href,
  });
}

export const CREDENTIALS_FLAG = '__merrowfeldCodeAgentFetchCredentialsInstalled';

/**
 * Sends credentials with every request to the API origin. Installed once, on
 * top of the proxy, when the page's root module has loaded.
 */
export function installFetchCredentials(config: ProxyConfig, win: Window = window): void {
  const flags = win as unknown as Record<string, unknown>;
  if (flags[CREDENTIALS_FLAG]) return;
  const apiOrigin = originOf(config.apiBaseUrl);
  const kept = win.fetch;
  win.fetch = (input: RequestInfo | URL, init?: RequestInit) => {
    const address = input instanceof Request ? input.url : String(input);
    let origin: string | null = null;
    try {
      origin = new URL(address, win.location.href).origin;
    } catch {
      origin = null;
    }
    if (apiOrigin !== null && origin === apiOrigin) return kept(input, { ...init, credentials: 'include' });
    return kept(input, init);
  };
  flags[CREDENTIALS_FLAG] = true;
}
