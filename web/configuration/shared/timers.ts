// Timing hooks of the configuration screens.
import { useEffect, useRef, useState } from 'react';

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
