// Unsaved editor drafts, in one place: the draft of a task's file lives here and nowhere else, and
// every view of that task and file reads and writes it here, so a save, a reload from disk or a
// discard ends it everywhere at once. Each draft is also kept in the page's local storage, one
// entry per account, task and file, so that a reload, a crash of the web process or a restart
// loses nothing typed. An entry records its account (the signed-in profile's id), the entity tag
// of the text it was typed over and when it was last written; drafts of another account are not
// shown, and drafts older than 30 days, or kept without an account, are dropped at start.
//
// A draft the storage refuses stays in memory only, and its stale entry is removed so that no
// older text can come back after a crash. Other pages on the same storage (the dev build in a
// browser, the page flows) hear each change through the storage's change events.
import { localStore, onOtherPageStorage, signedInAccount, type PageStorage, type StorageChange } from '../../shell';
import { covers, reprefix } from './paths';

export const DRAFT_KEY_PREFIX = 'vantorelle-editor-draft:';
export const DRAFT_MAX_AGE_MS = 30 * 24 * 60 * 60 * 1000;

export interface Draft {
  path: string;
  text: string;
  /** The entity tag of the saved text the draft was typed over; null for a file missing on disk. */
  etag: string | null;
  /** When it was last written, milliseconds since the epoch. */
  at: number;
  /** False while the page's storage does not hold it: then it lives as long as this page. */
  kept: boolean;
}

export interface DraftChange {
  task: string;
  path: string;
  /** Made by another page on the same storage. */
  outside: boolean;
}

export interface DraftStore {
  get(task: string, path: string): Draft | undefined;
  /** The task's drafts, oldest first. */
  of(task: string): Draft[];
  /** Makes `text` the draft of the task's file, typed over `etag`. */
  set(task: string, path: string, text: string, etag: string | null): void;
  /**
   * Ends the draft while it is `text` (what was saved, reloaded over or discarded): a draft that
   * differs, typed meanwhile or in another page, stays. `who` names the account it was typed for
   * (a save that ends after its session did); the signed-in one by default.
   */
  clear(task: string, path: string, text: string, who?: string | null): void;
  /** The account whose drafts are shown now, or null. */
  account(): string | null;
  /** A renamed file or folder takes the task's drafts at or below it along. */
  move(task: string, from: string, to: string): void;
  /** True while a draft lives in memory only: unloading the page would lose it. */
  hasUnkept(): boolean;
  /** Forgets the drafts held in memory; the kept ones stay in storage for their account. */
  forget(): void;
  subscribe(listener: (change: DraftChange) => void): () => void;
}

export interface DraftStoreOptions {
  /** Where drafts are kept; null keeps them in memory only. */
  storage?: PageStorage | null;
  /** The signed-in account; without one, drafts live in memory only. */
  account?: () => string | null;
  now?: () => number;
  /** Other pages' changes of the storage. */
  changes?: ((listener: (change: StorageChange) => void) => () => void) | null;
}

interface Entry {
  account: string;
  task: string;
  path: string;
  text: string;
  etag: string | null;
  at: number;
}

const keyOf = (account: string, task: string, path: string) => DRAFT_KEY_PREFIX + JSON.stringify([account, task, path]);

/** The account, task and path a key names, or null for a key that is not a draft's. */
function namesOf(key: string): [string, string, string] | null {
  if (!key.startsWith(DRAFT_KEY_PREFIX)) return null;
  try {
    const names: unknown = JSON.parse(key.slice(DRAFT_KEY_PREFIX.length));
    if (Array.isArray(names) && names.length === 3 && names.every((name) => typeof name === 'string')) return names as [string, string, string];
  } catch {
    // Not one of ours.
  }
  return null;
}

/** A kept entry, when `raw` is one and is the entry its key names. */
function entryOf(key: string, raw: string | null): Entry | null {
  if (raw === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return null;
  }
  if (typeof value !== 'object' || value === null) return null;
  const { account, task, path, text, etag, at } = value as Record<string, unknown>;
  if (typeof account !== 'string' || typeof task !== 'string' || typeof path !== 'string' || typeof text !== 'string') return null;
  if ((etag !== null && typeof etag !== 'string') || typeof at !== 'number' || !Number.isFinite(at)) return null;
  if (key !== keyOf(account, task, path)) return null;
  return { account, task, path, text, etag, at };
}

/**
 * Drops the kept drafts that may not come back: those older than 30 days, those that name no
 * account (kept before drafts recorded theirs) and anything else under the drafts' prefix that is
 * not a draft.
 */
export function sweepKeptDrafts(storage: PageStorage = localStore, now: () => number = Date.now): void {
  const oldest = now() - DRAFT_MAX_AGE_MS;
  for (const key of storage.keys(DRAFT_KEY_PREFIX)) {
    const entry = entryOf(key, storage.read(key));
    if (entry === null || entry.at < oldest) storage.remove(key);
  }
}

export function createDraftStore({
  storage = localStore,
  account = signedInAccount,
  now = Date.now,
  changes = onOtherPageStorage,
}: DraftStoreOptions = {}): DraftStore {
  // The drafts of this page, by key; those of the storage join on first read.
  const memory = new Map<string, Draft & { account: string | null; task: string }>();
  const listeners = new Set<(change: DraftChange) => void>();
  const emit = (change: DraftChange) => {
    for (const listener of [...listeners]) listener(change);
  };
  const memoryKey = (who: string | null, task: string, path: string) => (who === null ? `\n${JSON.stringify([task, path])}` : keyOf(who, task, path));

  /** The kept entry of the account's file, read afresh. */
  const stored = (who: string, task: string, path: string): Entry | null => {
    if (!storage) return null;
    const key = keyOf(who, task, path);
    return entryOf(key, storage.read(key));
  };

  function get(task: string, path: string): Draft | undefined {
    const who = account();
    const held = memory.get(memoryKey(who, task, path));
    if (held) return held;
    if (who === null) return undefined;
    const entry = stored(who, task, path);
    if (!entry) return undefined;
    const draft = { account: who, task, path, text: entry.text, etag: entry.etag, at: entry.at, kept: true };
    memory.set(keyOf(who, task, path), draft);
    return draft;
  }

  function set(task: string, path: string, text: string, etag: string | null): void {
    const who = account();
    const at = now();
    let kept = false;
    if (who !== null && storage) {
      const key = keyOf(who, task, path);
      const entry: Entry = { account: who, task, path, text, etag, at };
      kept = storage.write(key, JSON.stringify(entry));
      // What the storage held before is older than what is typed now: it must not come back.
      if (!kept) storage.remove(key);
    }
    memory.set(memoryKey(who, task, path), { account: who, task, path, text, etag, at, kept });
    emit({ task, path, outside: false });
  }

  function clear(task: string, path: string, text: string, who: string | null = account()): void {
    const key = memoryKey(who, task, path);
    const held = memory.get(key);
    if (who !== null && storage && stored(who, task, path)?.text === text) storage.remove(keyOf(who, task, path));
    if (held?.text !== text) return;
    memory.delete(key);
    emit({ task, path, outside: false });
  }

  function of(task: string): Draft[] {
    const who = account();
    if (who !== null && storage) {
      for (const key of storage.keys(DRAFT_KEY_PREFIX)) {
        const names = namesOf(key);
        if (names && names[0] === who && names[1] === task) get(task, names[2]);
      }
    }
    return [...memory.values()].filter((draft) => draft.account === who && draft.task === task).sort((a, b) => a.at - b.at);
  }

  // Other pages' drafts of this account are this page's too.
  changes?.((change) => {
    const who = account();
    if (change.key === null) {
      for (const [key, draft] of memory) {
        if (!draft.kept) continue;
        memory.delete(key);
        emit({ task: draft.task, path: draft.path, outside: true });
      }
      return;
    }
    const names = namesOf(change.key);
    if (!names || who === null || names[0] !== who) return;
    const [, task, path] = names;
    const key = change.key;
    if (change.value === null) {
      const held = memory.get(key);
      const before = entryOf(key, change.previous);
      // Only the draft the other page ended: one typed here and not kept stays.
      if (!held || !held.kept || (before !== null && before.text !== held.text)) return;
      memory.delete(key);
      emit({ task, path, outside: true });
      return;
    }
    const entry = entryOf(key, change.value);
    if (!entry) return;
    memory.set(key, { account: who, task, path, text: entry.text, etag: entry.etag, at: entry.at, kept: true });
    emit({ task, path, outside: true });
  });

  return {
    get,
    of,
    set,
    clear,
    account,
    move(task, from, to) {
      for (const draft of of(task)) {
        if (!covers(from, draft.path)) continue;
        const moved = reprefix(draft.path, from, to);
        set(task, moved, draft.text, draft.etag);
        clear(task, draft.path, draft.text);
      }
    },
    hasUnkept: () => [...memory.values()].some((draft) => !draft.kept),
    forget() {
      memory.clear();
    },
    subscribe(listener) {
      listeners.add(listener);
      return () => {
        listeners.delete(listener);
      };
    },
  };
}
