// The page's keyed resource cache: values loaded once and shown again at once
// the next time a view asks for the same key.

import { useCallback, useEffect, useRef, useState } from 'react';

const values = new Map<string, unknown>();

export const resourceCache = {
  get<T>(key: string): T | undefined {
    return values.get(key) as T | undefined;
  },
  set<T>(key: string, value: T): void {
    values.set(key, value);
  },
  /** Removes every key that begins with `prefix` (all of them without one). */
  drop(prefix = ''): void {
    for (const key of [...values.keys()]) if (key.startsWith(prefix)) values.delete(key);
  },
};

export interface CachedResource<T> {
  data: T | undefined;
  error: unknown;
  reload: () => void;
  mutate: (update: (current: T | undefined) => T) => void;
}

const isAbort = (error: unknown) => error instanceof DOMException && error.name === 'AbortError';

/**
 * The value under `key`: the cached one at once, then what `loader` gives
 * (on every key change and every reload). An aborted load shows no error.
 */
export function useCachedResource<T>(key: string, loader: (signal: AbortSignal) => Promise<T>): CachedResource<T> {
  const [shown, setShown] = useState<{ key: string; data: T | undefined; error: unknown }>(() => ({ key, data: resourceCache.get<T>(key), error: undefined }));
  const [attempt, setAttempt] = useState(0);
  const latestLoader = useRef(loader);
  useEffect(() => {
    latestLoader.current = loader;
  });

  useEffect(() => {
    const controller = new AbortController();
    latestLoader
      .current(controller.signal)
      .then((data) => {
        if (controller.signal.aborted) return;
        resourceCache.set(key, data);
        setShown({ key, data, error: undefined });
      })
      .catch((error: unknown) => {
        if (controller.signal.aborted || isAbort(error)) return;
        setShown((current) => ({ key, data: current.key === key ? current.data : resourceCache.get<T>(key), error }));
      });
    return () => controller.abort();
  }, [key, attempt]);

  const reload = useCallback(() => setAttempt((n) => n + 1), []);
  const mutate = useCallback(
    (update: (current: T | undefined) => T) => {
      setShown((current) => {
        const data = update(current.key === key ? current.data : resourceCache.get<T>(key));
        resourceCache.set(key, data);
        return { key, data, error: undefined };
      });
    },
    [key],
  );
  // A new key shows its cached value until its load ends.
  const view = shown.key === key ? shown : { key, data: resourceCache.get<T>(key), error: undefined };
  return { data: view.data, error: view.error, reload, mutate };
}
