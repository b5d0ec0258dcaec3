import { useCallback, useEffect, useRef, useState } from 'react';
import { isCancelled } from './apiError';

export interface Loaded<T> {
  /** The last answer, kept while a new one loads. */
  data: T | undefined;
  error: unknown;
  /** True until the answer for the current key arrives. */
  loading: boolean;
  reload(): void;
  /** Replaces the data held (an optimistic change). */
  set(update: (data: T | undefined) => T | undefined): void;
}

/**
 * Loads once per `key` (a text naming what is asked for); a new key or
 * `reload()` loads again, and leaving cancels the request in flight.
 */
export function useLoad<T>(key: string | null, load: (signal: AbortSignal) => Promise<T>): Loaded<T> {
  const [nonce, setNonce] = useState(0);
  const [result, setResult] = useState<{ key: string | null; data: T | undefined; error: unknown }>({ key: null, data: undefined, error: null });
  const loader = useRef(load);
  useEffect(() => {
    loader.current = load;
  });
  const current = key === null ? null : `${key}#${String(nonce)}`;
  useEffect(() => {
    if (current === null) return undefined;
    const controller = new AbortController();
    loader.current(controller.signal).then(
      (data) => {
        if (!controller.signal.aborted) setResult({ key: current, data, error: null });
      },
      (error: unknown) => {
        if (controller.signal.aborted || isCancelled(error)) return;
        setResult((previous) => ({ key: current, data: previous.data, error }));
      },
    );
    return () => controller.abort();
  }, [current]);
  const reload = useCallback(() => setNonce((n) => n + 1), []);
  const set = useCallback((update: (data: T | undefined) => T | undefined) => setResult((previous) => ({ ...previous, data: update(previous.data) })), []);
  return { data: result.data, error: result.key === current ? result.error : null, loading: current !== null && result.key !== current, reload, set };
}

/** Calls `tick` every `ms` while `active`. */
export function useInterval(active: boolean, ms: number, tick: () => void) {
  const callback = useRef(tick);
  useEffect(() => {
    callback.current = tick;
  });
  useEffect(() => {
    if (!active) return undefined;
    const timer = setInterval(() => callback.current(), ms);
    return () => clearInterval(timer);
  }, [active, ms]);
}

/** `value`, once it has stayed the same for `ms`. */
export function useDebounced<T>(value: T, ms: number): T {
  const [settled, setSettled] = useState(value);
  useEffect(() => {
    const timer = setTimeout(() => setSettled(value), ms);
    return () => clearTimeout(timer);
  }, [value, ms]);
  return settled;
}

/** The current time, refreshed every `ms`. */
export function useNow(ms = 30_000): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    const timer = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(timer);
  }, [ms]);
  return now;
}
