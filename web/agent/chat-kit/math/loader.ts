// The math renderer (KaTeX) is a chunk of its own, loaded the first time a
// message holds math; until it is there, formulas show as written.
import { useEffect, useSyncExternalStore } from 'react';

export type MathRenderer = typeof import('./render');

let renderer: MathRenderer | null = null;
let loading: Promise<MathRenderer | null> | null = null;
const listeners = new Set<() => void>();

export function loadMathRenderer(): Promise<MathRenderer | null> {
  if (renderer) return Promise.resolve(renderer);
  loading ??= import('./render').then(
    (module) => {
      renderer = module;
      for (const listener of listeners) listener();
      return module;
    },
    (error: unknown) => {
      // Formulas stay their source text; the next message with math tries again.
      console.error('[math] the math renderer could not be loaded', error);
      loading = null;
      return null;
    },
  );
  return loading;
}

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};

const unsubscribed = () => () => {};

/** The math renderer once loaded; asks for it while `wanted` (text without math neither waits for it nor re-renders when it comes). */
export function useMathRenderer(wanted: boolean): MathRenderer | null {
  const current = useSyncExternalStore(wanted ? subscribe : unsubscribed, () => (wanted ? renderer : null));
  useEffect(() => {
    if (wanted && !renderer) void loadMathRenderer();
  }, [wanted]);
  return current;
}
