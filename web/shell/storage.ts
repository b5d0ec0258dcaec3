// The page's local storage, for every module that keeps something in it. Reading never fails the
// page: a storage that cannot be used reads as empty. A write the storage refuses (it is full, or
// cannot be used at all) is answered with false and said once on the console, never thrown and
// never swallowed: the caller decides what the refusal means for what it keeps.

export interface PageStorage {
  read(key: string): string | null;
  /** Keeps `value` under `key`; false when the storage refused it. */
  write(key: string, value: string): boolean;
  remove(key: string): void;
  /** The keys that begin with `prefix`. */
  keys(prefix: string): string[];
}

const windowStorage = (): Storage | null => window.localStorage;

// One warning per key until a write of it succeeds again, not one per keystroke.
const refused = new Set<string>();

/** The storage `storage` gives (the page's local storage by default), behind the rules above. */
export function pageStorage(storage: () => Storage | null = windowStorage): PageStorage {
  const target = (): Storage | null => {
    try {
      return storage();
    } catch {
      return null;
    }
  };
  return {
    read(key) {
      try {
        return target()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    write(key, value) {
      try {
        const store = target();
        if (!store) throw new Error('no storage');
        store.setItem(key, value);
        refused.delete(key);
        return true;
      } catch (failure) {
        if (!refused.has(key)) {
          refused.add(key);
          console.warn(`The page's storage refused to keep ${key}`, failure);
        }
        return false;
      }
    },
    remove(key) {
      try {
        target()?.removeItem(key);
      } catch {
        // Nothing to remove from a storage that cannot be used.
      }
    },
    keys(prefix) {
      const found: string[] = [];
      try {
        const store = target();
        if (!store) return found;
        for (let i = 0; i < store.length; i += 1) {
          const key = store.key(i);
          if (key !== null && key.startsWith(prefix)) found.push(key);
        }
      } catch {
        // What was listed before the failure.
      }
      return found;
    },
  };
}

/** The page's local storage. */
export const localStore: PageStorage = pageStorage();

/** A change another page on the same storage made: `key` null when it cleared the storage. */
export interface StorageChange {
  key: string | null;
  value: string | null;
  previous: string | null;
}

/**
 * Tells `listener` of changes that other pages of this origin make to the local storage (a page
 * is not told of its own). Returns the function that stops it.
 */
export function onOtherPageStorage(listener: (change: StorageChange) => void, win: Window = window): () => void {
  const local = (() => {
    try {
      return win.localStorage;
    } catch {
      return null;
    }
  })();
  const handle = (event: StorageEvent) => {
    if (local !== null && event.storageArea !== null && event.storageArea !== local) return;
    listener({ key: event.key, value: event.newValue, previous: event.oldValue });
  };
  win.addEventListener('storage', handle);
  return () => win.removeEventListener('storage', handle);
}
