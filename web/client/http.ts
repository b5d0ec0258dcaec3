// The library's HTTP client: one request shape, a retry rule for requests that
// are safe to repeat, and the mapping of failed answers to the library's
// errors. In the page every request goes through the page's fetch (which the
// desktop shell routes through the host).

import { isObject, textOf, numberOf, type Json } from './json';
import { createAuthenticator, resolveAuth, type AuthDescription, type Authenticator } from './auth';
import {
  AgentBusyError,
  AuthenticationError,
  InvalidInputError,
  LimitReachedError,
  NetworkError,
  RateLimitError,
  VantorelleError,
  abortReason,
  type LimitScope,
} from './errors';

export type QueryValue = string | number | boolean | null | undefined;

export interface SdkRequest {
  method: string;
  path: string;
  query?: Record<string, QueryValue>;
  /** A JSON body. */
  body?: unknown;
  /** Raw bytes, sent as they are. */
  raw?: { bytes: Uint8Array; contentType: string };
  headers?: Record<string, string>;
  signal?: AbortSignal;
}

export type Sleep = (ms: number, signal?: AbortSignal) => Promise<void>;

export interface SdkHttpClientOptions {
  baseUrl: string;
  fetch?: typeof fetch;
  /** Extra headers for every request (the lowest precedence). */
  headers?: () => Record<string, string> | Promise<Record<string, string>>;
  auth?: AuthDescription;
  /** Overrides `auth`. */
  authenticate?: Authenticator;
  maxRetries?: number;
  retryBaseMs?: number;
  /** For tests: the wait between attempts and the jitter source. */
  sleep?: Sleep;
  random?: () => number;
}

export const MAX_RETRY_AFTER_MS = 30_000;
const RETRIED_STATUSES = new Set([429, 502, 503, 504]);

/** Waits `ms`; an abort during the wait rejects with the abort reason. */
export const abortableSleep: Sleep = (ms, signal) =>
  new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(abortReason(signal));
      return;
    }
    const onAbort = () => {
      clearTimeout(timer);
      reject(abortReason(signal));
    };
    const timer = setTimeout(() => {
      signal?.removeEventListener('abort', onAbort);
      resolve();
    }, ms);
    signal?.addEventListener('abort', onAbort, { once: true });
  });

/** Retry-After in milliseconds when it is a positive number of seconds. */
export function retryAfterMs(headers: Headers): number | undefined {
  const raw = headers.get('retry-after');
  if (raw === null || raw.trim() === '') return undefined;
  const seconds = Number(raw);
  return Number.isFinite(seconds) && seconds > 0 ? seconds * 1000 : undefined;
}


/** The message a failed answer's body carries, else "HTTP {status}". */
export function errorMessage(body: Json, status: number): string {
  const message = textOf(body.message);
  if (message !== undefined) return message;
  if (typeof body.error === 'string') return body.error;
  const nested = isObject(body.error) ? textOf(body.error.message) : undefined;
  return nested ?? `HTTP ${status}`;
}

/** The library's error for a failed answer, reading its body. */
export async function toError(response: Response): Promise<VantorelleError> {
  const status = response.status;
  const requestId = response.headers.get('x-request-id') ?? undefined;
  let body: Json = {};
  try {
    const parsed: unknown = JSON.parse(await response.text());
    if (isObject(parsed)) body = parsed;
  } catch {
    // Not JSON: the status speaks for itself.
  }
  const message = errorMessage(body, status);
  const base = { message, status, ...(requestId === undefined ? {} : { requestId }) };
  const error = isObject(body.error) ? body.error : {};
  const errorCode = textOf(error.code);
  const errorDetails = isObject(error.details) ? error.details : {};

  if (status === 401 || status === 403) return new AuthenticationError(base);
  if (status === 409) {
    const details = isObject(body.details) ? body.details : errorDetails;
    if (details.reason === 'agent_busy' || errorCode === 'busy') {
      const activeRunId = textOf(details.active_run_id);
      return new AgentBusyError({ ...base, ...(activeRunId === undefined ? {} : { activeRunId }) });
    }
  }
  if (status === 429) {
    const wait = retryAfterMs(response.headers);
    const after = wait === undefined ? {} : { retryAfterMs: wait };
    if (errorCode === 'limit_reached') {
      const scope = errorDetails.scope === 'org' || errorDetails.scope === 'user' ? (errorDetails.scope as LimitScope) : undefined;
      const active = numberOf(errorDetails.active);
      const max = numberOf(errorDetails.max);
      return new LimitReachedError({
        ...base,
        ...after,
        ...(scope === undefined ? {} : { scope }),
        ...(active === undefined ? {} : { active }),
        ...(max === undefined ? {} : { max }),
      });
    }
    return new RateLimitError({ ...base, ...after });
  }
  if (status === 400 && errorCode === 'invalid_input') {
    const field = textOf(errorDetails.field);
    return new InvalidInputError(message, { ...base, ...(field === undefined ? {} : { field }) });
  }
  if (status >= 500) return new NetworkError(message, base);
  const code = status === 404 ? 'not_found' : status === 409 ? 'conflict' : status === 422 || status === 400 ? 'invalid_request' : 'http_error';
  return new VantorelleError(message, { code, status, ...(requestId === undefined ? {} : { requestId }) });
}

const hasHeader = (headers: Record<string, string> | undefined, name: string) =>
  headers !== undefined && Object.keys(headers).some((key) => key.toLowerCase() === name);

export class SdkHttpClient {
  readonly baseUrl: string;
  private readonly fetchImpl: typeof fetch;
  private readonly extraHeaders: SdkHttpClientOptions['headers'];
  private readonly authenticator: Authenticator;
  private readonly maxRetries: number;
  private readonly retryBaseMs: number;
  private readonly sleep: Sleep;
  private readonly random: () => number;

  constructor(options: SdkHttpClientOptions) {
    this.baseUrl = options.baseUrl.replace(/\/+$/, '');
    // Looked up per call, so a fetch installed later (the shell's) is used.
    this.fetchImpl = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
    this.extraHeaders = options.headers;
    this.authenticator = options.authenticate ?? createAuthenticator(resolveAuth(options.auth));
    this.maxRetries = options.maxRetries ?? 3;
    this.retryBaseMs = options.retryBaseMs ?? 500;
    this.sleep = options.sleep ?? abortableSleep;
    this.random = options.random ?? Math.random;
  }

  get authKind(): Authenticator['kind'] {
    return this.authenticator.kind;
  }

  url(path: string, query?: Record<string, QueryValue>): URL {
    const url = new URL(this.baseUrl + (path.startsWith('/') ? path : `/${path}`));
    for (const [key, value] of Object.entries(query ?? {})) {
      if (value !== undefined && value !== null) url.searchParams.set(key, String(value));
    }
    return url;
  }

  /** The parsed JSON body; undefined for 204 or an empty body. */
  async json<T = unknown>(request: SdkRequest): Promise<T> {
    const response = await this.send(request);
    if (response.status === 204) return undefined as T;
    const text = await response.text();
    if (text.trim() === '') return undefined as T;
    try {
      return JSON.parse(text) as T;
    } catch {
      const requestId = response.headers.get('x-request-id');
      throw new VantorelleError(`The answer to ${request.method} ${request.path} is not JSON`, {
        code: 'invalid_response',
        status: response.status,
        ...(requestId === null ? {} : { requestId }),
      });
    }
  }

  async bytes(request: SdkRequest): Promise<{ bytes: Uint8Array; headers: Headers }> {
    const response = await this.send(request);
    return { bytes: new Uint8Array(await response.arrayBuffer()), headers: response.headers };
  }

  /** The raw answer of an event stream; never retried. */
  stream(request: SdkRequest): Promise<Response> {
    return this.attempts(request, 0, true);
  }

  send(request: SdkRequest, retries?: number): Promise<Response> {
    const repeatable = request.method.toUpperCase() === 'GET' || hasHeader(request.headers, 'idempotency-key');
    return this.attempts(request, repeatable ? (retries ?? this.maxRetries) : 0, false);
  }

  private async attempts(request: SdkRequest, retries: number, stream: boolean): Promise<Response> {
    const url = this.url(request.path, request.query);
    const body: string | Uint8Array = request.raw ? request.raw.bytes : request.body !== undefined ? JSON.stringify(request.body) : '';
    const signal = request.signal;
    let lastError: unknown = null;
    let lastRetryAfter: number | undefined;

    for (let attempt = 0; attempt <= retries; attempt += 1) {
      if (attempt > 0) {
        const delay = lastRetryAfter ?? this.retryBaseMs * 2 ** (attempt - 1) * (0.8 + 0.4 * this.random());
        await this.sleep(delay, signal);
      }
      if (signal?.aborted) throw abortReason(signal);
      lastRetryAfter = undefined;

      const headers = await this.headersFor(request, url, body, stream);
      const init: RequestInit = { method: request.method.toUpperCase(), headers };
      if (body.length > 0) init.body = typeof body === 'string' ? body : new Uint8Array(body);
      if (this.authenticator.credentials) init.credentials = this.authenticator.credentials;
      if (signal) init.signal = signal;

      let response: Response;
      try {
        response = await this.fetchImpl(url.toString(), init);
      } catch (error) {
        if (signal?.aborted) throw error;
        lastError = new NetworkError(error instanceof Error ? error.message : String(error), { cause: error });
        continue;
      }
      if (response.ok) return response;

      const status = response.status;
      if (status === 429 || status === 503) {
        const wait = retryAfterMs(response.headers);
        if (wait !== undefined) lastRetryAfter = Math.min(wait, MAX_RETRY_AFTER_MS);
      }
      const error = await toError(response);
      if (!RETRIED_STATUSES.has(status) || error instanceof LimitReachedError) throw error;
      lastError = error;
    }
    throw lastError;
  }

  private async headersFor(request: SdkRequest, url: URL, body: string | Uint8Array, stream: boolean): Promise<Headers> {
    const headers = new Headers(this.extraHeaders ? await this.extraHeaders() : undefined);
    headers.set('Accept', stream ? 'text/event-stream' : 'application/json');
    if (request.raw) headers.set('Content-Type', request.raw.contentType);
    else if (request.body !== undefined) headers.set('Content-Type', 'application/json');
    for (const [name, value] of Object.entries(request.headers ?? {})) headers.set(name, value);
    const signed = await this.authenticator.headers({ method: request.method, url, body });
    for (const [name, value] of Object.entries(signed)) headers.set(name, value);
    return headers;
  }
}
