import { Suspense, use, type ComponentType } from 'react';

/** A component in a chunk of its own, and a way to start loading that chunk before it renders. */
export interface Preloadable<P extends object> {
  /**
   * Renders the component; while its chunk loads it suspends (inside a boundary of its own that
   * shows nothing, unless made without one), and a failed load throws to the nearest error boundary.
   */
  Component: ComponentType<P>;
  /** Starts loading the chunk (once); settles when it has loaded or failed (a failure shows when the component renders). */
  preload(): Promise<void>;
}

export interface PreloadableOptions {
  /** Suspends to the caller's own boundary (with its own fallback) instead of one of its own. */
  boundary?: boolean;
}

/**
 * Unlike `React.lazy`, a component whose chunk has loaded renders at once, without suspending even
 * on its first render. That matters at start-up: content revealed after a fallback was shown is
 * held back by React for up to 300 ms (its fallback throttle), so what a preload has already
 * brought in is drawn in the same commit as everything around it.
 */
export function preloadable<P extends object>(load: () => Promise<ComponentType<P>>, { boundary = true }: PreloadableOptions = {}): Preloadable<P> {
  let loaded: ComponentType<P> | null = null;
  let loading: Promise<ComponentType<P>> | null = null;
  const start = () => {
    loading ??= load().then(
      (component) => {
        loaded = component;
        return component;
      },
      (failure: unknown) => {
        // The next render may try again.
        loading = null;
        throw failure;
      },
    );
    return loading;
  };
  function Loaded(props: P) {
    const Component = loaded ?? use(start());
    return <Component {...props} />;
  }
  function Component(props: P) {
    if (!boundary) return <Loaded {...props} />;
    return (
      <Suspense fallback={null}>
        <Loaded {...props} />
      </Suspense>
    );
  }
  return {
    Component,
    preload: () =>
      start().then(
        () => undefined,
        () => undefined,
      ),
  };
}
