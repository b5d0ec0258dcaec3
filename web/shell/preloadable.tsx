import { lazy, Suspense, type ComponentType } from 'react';

/** A component in a chunk of its own, and a way to start loading that chunk before it renders. */
export interface Preloadable<P extends object> {
  /** Renders nothing while the chunk loads; a failed load throws to the nearest error boundary. */
  Component: ComponentType<P>;
  /** Starts loading the chunk (once); a failure shows when the component renders. */
  preload(): void;
}

export function preloadable<P extends object>(load: () => Promise<ComponentType<P>>): Preloadable<P> {
  let loading: Promise<ComponentType<P>> | null = null;
  const start = () => {
    loading ??= load().catch((failure: unknown) => {
      // The next render may try again.
      loading = null;
      throw failure;
    });
    return loading;
  };
  const Lazy = lazy(() => start().then((component) => ({ default: component })));
  function Component(props: P) {
    return (
      <Suspense fallback={null}>
        <Lazy {...props} />
      </Suspense>
    );
  }
  return {
    Component,
    preload: () => {
      start().catch(() => undefined);
    },
  };
}
