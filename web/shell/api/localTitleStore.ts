import { pageStorage } from '../storage';

export const LOCAL_TITLES_KEY = 'vantorelle.localSessionTitles';
export const LOCAL_TITLES_LIMIT = 500;

export interface LocalTitleStore {
  titleOf(id: string): string | undefined;
  setTitle(id: string, title: string): void;
  forget(id: string): void;
}

/** Titles of local tasks, newest last, kept in local storage. */
export function createLocalTitleStore(storage: () => Storage | null = () => window.localStorage): LocalTitleStore {
  let titles: Map<string, string> | null = null;
  const kept = pageStorage(storage);

  function load(): Map<string, string> {
    if (titles) return titles;
    titles = new Map();
    try {
      const parsed: unknown = JSON.parse(kept.read(LOCAL_TITLES_KEY) ?? '{}');
      if (typeof parsed === 'object' && parsed !== null && !Array.isArray(parsed)) {
        for (const [id, title] of Object.entries(parsed as Record<string, unknown>)) {
          if (typeof title === 'string' && title.trim() !== '') titles.set(id, title);
        }
      }
    } catch {
      // Unreadable titles are dropped.
    }
    return titles;
  }

  // A refused write leaves the titles to this page only.
  const save = (map: Map<string, string>) => kept.write(LOCAL_TITLES_KEY, JSON.stringify(Object.fromEntries(map)));

  return {
    titleOf: (id) => load().get(id),
    setTitle(id, title) {
      const trimmed = title.trim();
      if (trimmed === '') return;
      const map = load();
      map.delete(id);
      map.set(id, trimmed);
      while (map.size > LOCAL_TITLES_LIMIT) map.delete(map.keys().next().value as string);
      save(map);
    },
    forget(id) {
      const map = load();
      if (map.delete(id)) save(map);
    },
  };
}
