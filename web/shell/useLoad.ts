import { useCallback, useEffect, useRef, useState } from 'react';
import { isCancelled } from './api/apiClient';

/** Where answers are kept between screens: a kept value shows at once while it is fetched again. */
export interface LoadCache {
  get<T>(key: string): T | undefined;
  set(key: string, value: unknown): void;
}

export interface Loaded<T> {
  /** The last answer: without a cache kept while another key loads, with one the value kept for this key. */
  data: T | undefined;
  error: unknown;
  /** True until the answer for the current key arrives. */
  loading: boolean;
  reload(): void;
  /** Replaces the data held (an optimistic change), in the cache too. */
  set(update: (data: T | undefined) => T | undefined): void;
}

interface Answer<T> {
  /** The load the answer is for: the key and its reload count. */
  load: string | null;
  /** The key the data is for. */
  key: string | null;
  data: T | undefined;
  error: unknown;
}

/**
 * Loads once per `key` (a text naming what is asked for; null asks nothing); a
 * new key or `reload()` loads again, and leaving cancels the request in
 * flight. With `cache`, each answer is kept under its key and shown at once
 * the next time that key is asked for.
 */
export function useLoad<T>(key: string | null, load: (signal: AbortSignal) => Promise<T>, options: { cache?: LoadCache } = {}): Loaded<T> {
  const { cache } = options;
  const [nonce, setNonce] = useState(0);
  const [answer, setAnswer] = useState<Answer<T>>(() => ({ load: null, key, data: key === null ? undefined : cache?.get<T>(key), error: null }));
  const loader = useRef(load);
  useEffect(() => {
    loader.current = load;
  });
  const current = key === null ? null : `${key}#${String(nonce)}`;
  // With a cache, another key shows what is kept for it, not the answer for the last one.
  const dataOf = useCallback(
    (held: Answer<T>): T | undefined => (cache && held.key !== key ? (key === null ? undefined : cache.get<T>(key)) : held.data),
    [cache, key],
  );

  useEffect(() => {
    if (current === null || key === null) return undefined;
    const controller = new AbortController();
    loader.current(controller.signal).then(
      (data) => {
        if (controller.signal.aborted) return;
        cache?.set(key, data);
        setAnswer({ load: current, key, data, error: null });
      },
      (error: unknown) => {
        if (controller.signal.aborted || isCancelled(error)) return;
        setAnswer((previous) => ({ load: current, key, data: dataOf(previous), error }));
      },
    );
    return () => controller.abort();
  }, [current, key, cache, dataOf]);

  const reload = useCallback(() => setNonce((n) => n + 1), []);
  const set = useCallback(
    (update: (data: T | undefined) => T | undefined) =>
      setAnswer((previous) => {
        const data = update(dataOf(previous));
        if (cache && key !== null) cache.set(key, data);
        return { ...previous, key, data };
      }),
    [cache, key, dataOf],
  );
  return { data: dataOf(answer), error: answer.load === current ? answer.error : null, loading: current !== null && answer.load !== current, reload, set };
}
