// The plugins area's catalog and sign-in state, as React state.

import { createContext, useContext, useEffect, useState, useSyncExternalStore } from 'react';
import type { ComposerPlugins, PluginCatalog, SignInPhase } from './plugins';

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

const idle = { componentId: null, phase: 'idle' as SignInPhase };
const noSubscribe = () => () => {};

/** Which tool server is being signed in to, and how far. */
export function useSignInState(plugins: ComposerPlugins | null): { componentId: string | null; phase: SignInPhase } {
  const componentId = useSyncExternalStore(plugins?.subscribeSignIn ?? noSubscribe, () => plugins?.signIn().componentId ?? null);
  const phase = useSyncExternalStore(plugins?.subscribeSignIn ?? noSubscribe, () => plugins?.signIn().phase ?? idle.phase);
  return { componentId, phase };
}
