import type { AxiosInstance, AxiosRequestConfig } from 'axios';
import { resetAtSessionEnd } from '../session';
import { apiClient } from './apiClient';

export type QueryParams = Record<string, string | number | boolean>;

export interface CachedGetOptions {
  params?: QueryParams;
  signal?: AbortSignal;
  clientOptions?: Omit<AxiosRequestConfig, 'params' | 'signal'>;
  /** Keep a successful answer this many milliseconds. */
  ttlMs?: number;
}

export const CACHE_LIMIT = 200;

/** `url`, plus `?name=value&…` with the parameters sorted by name. */
export function cacheKey(url: string, params?: QueryParams): string {
  const names = Object.keys(params ?? {}).sort();
  if (names.length === 0) return url;
  return `${url}?${names.map((name) => `${name}=${String(params?.[name])}`).join('&')}`;
}

function abortError(): DOMException {
  return new DOMException('Request aborted', 'AbortError');
}

export function createCachedGet(client: () => AxiosInstance, now: () => number = Date.now) {
  const cache = new Map<string, { value: unknown; expiresAt: number }>();
  const inFlight = new Map<string, Promise<unknown>>();
  // Grows with every clear: an answer asked for before it is not kept, nor shared with a later ask.
  let generation = 0;

  function shared(key: string, url: string, options: CachedGetOptions): Promise<unknown> {
    let pending = inFlight.get(key);
    if (pending) return pending;
    const asked = generation;
    pending = client()
      .get<unknown>(url, { ...options.clientOptions, ...(options.params ? { params: options.params } : {}) })
      .then((response) => {
        if (options.ttlMs !== undefined && options.ttlMs > 0 && asked === generation) {
          cache.delete(key);
          cache.set(key, { value: response.data, expiresAt: now() + options.ttlMs });
          while (cache.size > CACHE_LIMIT) {
            const oldest = cache.keys().next().value as string;
            cache.delete(oldest);
          }
        }
        return response.data;
      })
      .finally(() => {
        if (inFlight.get(key) === pending) inFlight.delete(key);
      });
    inFlight.set(key, pending);
    return pending;
  }

  async function cachedGet<T>(url: string, options: CachedGetOptions = {}): Promise<T> {
    const key = cacheKey(url, options.params);
    if (options.ttlMs !== undefined && options.ttlMs > 0) {
      const hit = cache.get(key);
      if (hit && hit.expiresAt > now()) return hit.value as T;
      if (hit) cache.delete(key);
    }
    const pending = shared(key, url, options);
    const signal = options.signal;
    if (!signal) return pending as Promise<T>;
    if (signal.aborted) throw abortError();
    // The caller gets its own promise; the shared request goes on for the others.
    return new Promise<T>((resolve, reject) => {
      const onAbort = () => reject(abortError());
      signal.addEventListener('abort', onAbort, { once: true });
      pending.then(
        (value) => {
          signal.removeEventListener('abort', onAbort);
          resolve(value as T);
        },
        (error: unknown) => {
          signal.removeEventListener('abort', onAbort);
          reject(error);
        },
      );
    });
  }

  const api = Object.assign(cachedGet, {
    clear() {
      generation += 1;
      cache.clear();
      inFlight.clear();
    },
    size: 0,
  });
  Object.defineProperty(api, 'size', { get: () => cache.size });
  return api;
}

/** The page's cached GETs: one account's answers, forgotten when its session ends. */
export const cachedGet = resetAtSessionEnd(createCachedGet(() => apiClient), (cache) => cache.clear());
