import { useCallback, useEffect, useRef, useState } from 'react';
import { isCancelled } from './api/apiClient';
import { resourceCache } from './resourceCache';
import { thisSession } from './session';

export interface CachedResource<T> {
  /** What is kept for the key until its answer arrives, then the answer. */
  data: T | undefined;
  /** The failure of the current load; none while it runs, after an abort, or once `mutate` changed the data. */
  error: unknown;
  /** True until the answer for the current key (and reload) arrives. */
  loading: boolean;
  reload(): void;
  /** Changes the data shown and kept (an optimistic change), and clears the error. */
  mutate(update: (data: T | undefined) => T | undefined): void;
}

export interface CachedResourceOptions {
  /**
   * While nothing is kept for a new key, keep showing the last key's data (a list that grows by
   * pages, or is searched as the user types) rather than nothing.
   */
  keepPrevious?: boolean;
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
 * Loads what `key` names (null asks nothing) through the page's `resourceCache`: the first render
 * shows what is kept for the key; each new key and each `reload()` runs `loader` with an abort
 * signal (aborted when the key changes or the screen leaves), and its answer is kept and shown.
 * An answer that comes after the session it was asked in has ended is the old account's: it is
 * neither kept nor shown (the screen goes on until the sign-out reaches it), and what `mutate`
 * changes after then is shown but not kept.
 * Keys come from the screen's own `resourceKeys`, so screens never share an entry by chance.
 */
export function useCachedResource<T>(key: string | null, loader: (signal: AbortSignal) => Promise<T>, options: CachedResourceOptions = {}): CachedResource<T> {
  const keepPrevious = options.keepPrevious === true;
  const [nonce, setNonce] = useState(0);
  const [answer, setAnswer] = useState<Answer<T>>(() => ({ load: null, key, data: key === null ? undefined : resourceCache.get<T>(key), error: null }));
  const latest = useRef(loader);
  useEffect(() => {
    latest.current = loader;
  });
  // The session of the latest load: what the screen changes is kept while that session lasts.
  const session = useRef<() => boolean>(() => true);
  const current = key === null ? null : `${key}#${String(nonce)}`;
  // Another key than the held answer's shows what is kept for it.
  const shown = useCallback(
    (held: Answer<T>): T | undefined => {
      if (held.key === key) return held.data;
      const kept = key === null ? undefined : resourceCache.get<T>(key);
      return kept === undefined && keepPrevious ? held.data : kept;
    },
    [key, keepPrevious],
  );

  useEffect(() => {
    if (current === null || key === null) return undefined;
    const controller = new AbortController();
    const inSession = thisSession();
    session.current = inSession;
    const outlived = () => controller.signal.aborted || !inSession();
    latest.current(controller.signal).then(
      (data) => {
        if (outlived()) return;
        resourceCache.set(key, data);
        setAnswer({ load: current, key, data, error: null });
      },
      (error: unknown) => {
        if (outlived() || isCancelled(error)) return;
        setAnswer((held) => ({ load: current, key: held.key === key || !keepPrevious ? key : held.key, data: shown(held), error }));
      },
    );
    return () => controller.abort();
  }, [current, key, keepPrevious, shown]);

  const reload = useCallback(() => setNonce((n) => n + 1), []);
  const mutate = useCallback(
    (update: (data: T | undefined) => T | undefined) =>
      setAnswer((held) => {
        const data = update(shown(held));
        if (key !== null && session.current()) resourceCache.set(key, data);
        return { ...held, key, data, error: null };
      }),
    [key, shown],
  );
  return { data: shown(answer), error: answer.load === current ? answer.error : null, loading: current !== null && answer.load !== current, reload, mutate };
}
