// Unsaved editor drafts kept in the page's local storage, one entry per task and file, so that a
// reload, a closed window or a restart loses nothing typed. An entry carries the entity tag of the
// text the draft was typed over: a file that changed on disk since then opens with its banner.
import { z } from '../../client/zod';

export const DRAFT_KEY_PREFIX = 'vantorelle-editor-draft:';

export interface KeptDraft {
  task: string;
  path: string;
  text: string;
  /** The entity tag of the saved text the draft was typed over; null for a file missing on disk. */
  etag: string | null;
  /** When it was kept, milliseconds since the epoch. */
  at: number;
}

export interface DraftStore {
  /** Keeps or replaces the draft; false when storage refused it (full or unavailable). */
  keep(task: string, path: string, text: string, etag: string | null): boolean;
  drop(task: string, path: string): void;
  get(task: string, path: string): KeptDraft | undefined;
  /** The task's kept drafts, oldest first. */
  of(task: string): KeptDraft[];
}

const entry = z.object({ task: z.string(), path: z.string(), text: z.string(), etag: z.string().nullable(), at: z.number() });

const keyOf = (task: string, path: string) => DRAFT_KEY_PREFIX + JSON.stringify([task, path]);

function parse(raw: string | null): KeptDraft | undefined {
  if (raw === null) return undefined;
  try {
    const parsed = entry.safeParse(JSON.parse(raw));
    return parsed.success ? parsed.data : undefined;
  } catch {
    return undefined;
  }
}

/** Drafts in `storage` (the page's local storage by default); a storage that fails reads as empty. */
export function createDraftStore(storage: () => Storage | null = () => window.localStorage, now: () => number = Date.now): DraftStore {
  const store = (): Storage | null => {
    try {
      return storage();
    } catch {
      return null;
    }
  };
  return {
    keep(task, path, text, etag) {
      const target = store();
      if (!target) return false;
      const value: KeptDraft = { task, path, text, etag, at: now() };
      try {
        target.setItem(keyOf(task, path), JSON.stringify(value));
        return true;
      } catch {
        return false;
      }
    },
    drop(task, path) {
      try {
        store()?.removeItem(keyOf(task, path));
      } catch {
        // Nothing to drop from a storage that cannot be used.
      }
    },
    get(task, path) {
      try {
        const found = parse(store()?.getItem(keyOf(task, path)) ?? null);
        return found && found.task === task && found.path === path ? found : undefined;
      } catch {
        return undefined;
      }
    },
    of(task) {
      const target = store();
      if (!target) return [];
      const drafts: KeptDraft[] = [];
      try {
        for (let i = 0; i < target.length; i += 1) {
          const key = target.key(i);
          if (key === null || !key.startsWith(DRAFT_KEY_PREFIX)) continue;
          const found = parse(target.getItem(key));
          if (found && found.task === task && key === keyOf(found.task, found.path)) drafts.push(found);
        }
      } catch {
        return drafts;
      }
      return drafts.sort((a, b) => a.at - b.at);
    },
  };
}
