// The page's one keyed cache: the last answer of each screen's loads, shown at once the next time
// the screen asks for the same thing while it is fetched again. It holds one user's data, so it
// is dropped whole when that user signs out. No imports: the sign-in gate drops it, and the
// sign-in screen's code stays small.

export interface ResourceCache {
  get<T>(key: string): T | undefined;
  set(key: string, value: unknown): void;
  /** Drops every key that begins with `prefix`; without one, every key. */
  drop(prefix?: string): void;
}

export function createResourceCache(): ResourceCache & { readonly size: number } {
  const entries = new Map<string, unknown>();
  return {
    get<T>(key: string): T | undefined {
      return entries.get(key) as T | undefined;
    },
    set(key: string, value: unknown) {
      entries.set(key, value);
    },
    drop(prefix = '') {
      if (prefix === '') {
        entries.clear();
        return;
      }
      for (const key of [...entries.keys()]) if (key.startsWith(prefix)) entries.delete(key);
    },
    get size() {
      return entries.size;
    },
  };
}

export const resourceCache = createResourceCache();

/** The keys of one screen (or one shared picker) in the cache, apart from every other screen's. */
export interface ResourceKeys {
  readonly namespace: string;
  /** The key of one resource. */
  key(...parts: readonly (string | number)[]): string;
  /** The prefix of every key that begins with these parts; without parts, the whole namespace. */
  prefix(...parts: readonly (string | number)[]): string;
  /** Drops what `prefix(...parts)` covers. */
  drop(...parts: readonly (string | number)[]): void;
}

// Each part is escaped and ends with "/", so a part's own text never reads as a separator:
// `key('catalog', 'a/b', 1)` and `key('catalog', 'a', 'b', 1)` differ, and the prefix of
// ('home') covers `key('home', …)` but not `key('homepage')`.
const joined = (parts: readonly (string | number)[]) => parts.map((part) => `${encodeURIComponent(String(part))}/`).join('');

export function resourceKeys(namespace: string, cache: ResourceCache = resourceCache): ResourceKeys {
  if (namespace === '' || namespace !== encodeURIComponent(namespace)) throw new Error(`A cache namespace is a plain word: ${JSON.stringify(namespace)}`);
  const root = `${namespace}/`;
  const prefix = (...parts: readonly (string | number)[]) => root + joined(parts);
  return {
    namespace,
    key: prefix,
    prefix,
    drop: (...parts) => cache.drop(prefix(...parts)),
  };
}
