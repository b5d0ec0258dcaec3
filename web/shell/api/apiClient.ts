import axios, { isAxiosError, isCancel, type AxiosError, type AxiosInstance } from 'axios';
import { reportFailure } from '../crashReporting';
import { unauthorizedEvent } from '../pageEvents';

export const UNAUTHORIZED_EVENT = unauthorizedEvent.name;

function endpointOf(url: string | undefined, base: string | undefined): string {
  const text = url ?? '';
  try {
    return new URL(text, base ?? window.location.href).pathname;
  } catch {
    return text.split('?')[0] ?? '';
  }
}

function isInvalidToken(data: unknown): boolean {
  return typeof data === 'object' && data !== null && (data as { error?: unknown }).error === 'InvalidToken';
}

export interface ApiClientOptions {
  win?: Window;
  report?: typeof reportFailure;
}

/** The HTTP client every REST call goes through; its transport is the page's current fetch. */
export function createApiClient(options: ApiClientOptions = {}): AxiosInstance {
  const win = options.win ?? window;
  const report = options.report ?? reportFailure;
  const client = axios.create({
    adapter: 'fetch',
    // Looked up on every call, so the proxy installed at start is the one used.
    env: { fetch: (input: RequestInfo | URL, init?: RequestInit) => win.fetch(input, init) },
    withCredentials: true,
    timeout: 30_000,
    headers: { Accept: 'application/json', 'Content-Type': 'application/json' },
  });

  client.interceptors.request.use((config) => {
    const data: unknown = config.data;
    if (data === undefined || data === null || data instanceof FormData) {
      config.headers.delete('Content-Type');
    }
    return config;
  });

  client.interceptors.response.use(undefined, (error: unknown) => {
    if (isAxiosError(error) && !isCancel(error)) onFailure(error);
    return Promise.reject(error);
  });

  function onFailure(error: AxiosError): void {
    const status = error.response?.status;
    if (status === undefined || status >= 500) {
      report(error, {
        tags: {
          'http.method': error.config?.method?.toUpperCase() ?? 'UNKNOWN',
          'http.status_code': status === undefined ? 'network_error' : String(status),
        },
        extra: { endpoint: endpointOf(error.config?.url, error.config?.baseURL) },
      });
    }
    if (status === 401 && !isInvalidToken(error.response?.data)) {
      unauthorizedEvent.emit(undefined, win);
    }
  }

  return client;
}

export const apiClient: AxiosInstance = createApiClient();

/** The message a caller shows for a failed call: the answer's own message where there is one. */
export function apiErrorMessage(error: unknown): string {
  if (isAxiosError(error)) {
    const data: unknown = error.response?.data;
    if (typeof data === 'object' && data !== null) {
      const body = data as { error?: unknown; message?: unknown };
      const nested = typeof body.error === 'object' && body.error !== null ? (body.error as { message?: unknown }).message : undefined;
      if (typeof nested === 'string' && nested !== '') return nested;
      if (typeof body.message === 'string' && body.message !== '') return body.message;
      if (typeof body.error === 'string' && body.error !== '') return body.error;
    }
  }
  return error instanceof Error ? error.message : String(error);
}

/** A call given up on purpose (its signal aborted), not a failure to show. */
export function isCancelled(error: unknown): boolean {
  if (error instanceof DOMException && error.name === 'AbortError') return true;
  if (isAxiosError(error) && error.code === 'ERR_CANCELED') return true;
  return typeof error === 'object' && error !== null && (error as { name?: unknown }).name === 'CanceledError';
}
