import { UNAUTHORIZED_EVENT } from '../../shell';

/**
 * The keyed cache of the customize screens: "home" (status and installed),
 * "components:{kind}" and "catalog:{query}:{page}". A cached value is shown
 * at once while the screen fetches it again.
 */
export function createResourceCache() {
  const entries = new Map<string, unknown>();
  return {
    get<T>(key: string): T | undefined {
      return entries.get(key) as T | undefined;
    },
    set(key: string, value: unknown) {
      entries.set(key, value);
    },
    drop(key: string) {
      entries.delete(key);
    },
    dropPrefix(prefix: string) {
      for (const key of [...entries.keys()]) if (key.startsWith(prefix)) entries.delete(key);
    },
    clear() {
      entries.clear();
    },
    get size() {
      return entries.size;
    },
  };
}

export type ResourceCache = ReturnType<typeof createResourceCache>;

export const resourceCache: ResourceCache = createResourceCache();

export const catalogKey = (query: string, page: number) => `catalog:${query.trim()}:${String(page)}`;
export const componentsKey = (kind: string) => `components:${kind}`;
export const HOME_KEY = 'home';

/** After an install or uninstall: the installed list and every component list are stale. */
export function dropAfterInstall(cache: ResourceCache) {
  cache.drop(HOME_KEY);
  cache.dropPrefix('components:');
}

/** After switching a component: the installed list is stale. */
export const dropAfterSwitch = (cache: ResourceCache) => cache.drop(HOME_KEY);

let watching = false;
/**
 * Drops the cache whenever the user is signed out: on the host's signed-out
 * state and on a 401 from the service.
 */
export function watchSignOut(onAuthChange: ((callback: (status: string) => void) => unknown) | undefined, cache: ResourceCache = resourceCache, win: Window = window) {
  if (watching) return;
  watching = true;
  onAuthChange?.((status) => {
    if (status !== 'authenticated') cache.clear();
  });
  win.addEventListener(UNAUTHORIZED_EVENT, () => cache.clear());
}
