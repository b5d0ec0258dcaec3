// The plugins area's catalog and sign-in state, as React state.

import { createContext, useContext, useEffect, useState, useSyncExternalStore } from 'react';
import type { ComposerPlugins, PluginCatalog, SignInState } from './plugins';

/** The plugins area the app gives the composer; none in a build without it. */
export const ComposerPluginsContext = createContext<ComposerPlugins | null>(null);

export const useComposerPlugins = () => useContext(ComposerPluginsContext);

export interface CatalogState {
  catalog: PluginCatalog | null;
  loading: boolean;
}

/** The catalog, loaded once the composer shows and kept in step with the plugins area. */
export function usePluginCatalog(plugins: ComposerPlugins | null): CatalogState {
  const [state, setState] = useState<CatalogState>(() => ({ catalog: plugins?.current() ?? null, loading: plugins !== null && plugins.current() === null }));
  useEffect(() => {
    if (!plugins) return;
    let live = true;
    const off = plugins.subscribe((catalog) => {
      if (live) setState({ catalog, loading: false });
    });
    plugins.load().then(
      (catalog) => {
        if (live) setState({ catalog, loading: false });
      },
      () => {
        if (live) setState((s) => ({ ...s, loading: false }));
      },
    );
    return () => {
      live = false;
      off();
    };
  }, [plugins]);
  return state;
}

const noSubscribe = () => () => {};

/** Which tool server is being signed in to, how far, and whose Connect it refused. */
export function useSignInState(plugins: ComposerPlugins | null): SignInState {
  const subscribe = plugins?.subscribeSignIn ?? noSubscribe;
  const componentId = useSyncExternalStore(subscribe, () => plugins?.signIn().componentId ?? null);
  const phase = useSyncExternalStore(subscribe, () => plugins?.signIn().phase ?? 'idle');
  const refused = useSyncExternalStore(subscribe, () => plugins?.signIn().refused ?? null);
  return { componentId, phase, refused };
}

/** The task view a composer sits in: closing it ends the tool server sign-in started from it. */
export function useSignInEndsWithView(plugins: ComposerPlugins | null): void {
  useEffect(() => () => plugins?.leaveSignIn(), [plugins]);
}
