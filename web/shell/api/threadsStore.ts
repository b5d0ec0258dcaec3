import { createStore, useStore, type StoreApi } from 'zustand';
import type { TaskRow } from './taskRow';
import { byUpdatedDesc } from './taskOrder';
import { onSessionEnd } from '../session';
import { pageStorage } from '../storage';

export type GroupingMode = 'date' | 'repository' | 'status' | 'none';
export const GROUPING_KEY = 'merrowfeld-code-thread-grouping';
const CHAT_PATH = '/agent/chat';
const STREAMING_STATUSES = new Set(['running', 'busy', 'pending']);
const SERVER_LIVE_STATUSES = new Set(['pending', 'running', 'busy', 'streaming']);
export const LIVE_GRACE_MS = 30_000;

export interface ThreadsState {
  threads: TaskRow[];
  initialLoadDone: boolean;
  selectedThreadId: string | null;
  activeCreatedThreadId: string | null;
  liveStreamThreadId: string | null;
  newChatGeneration: number;
  searchQuery: string;
  groupingMode: GroupingMode;

  setLiveStreamThreadId(id: string): void;
  clearLiveStreamThreadId(id: string): void;
  setThreads(list: TaskRow[]): void;
  appendThreads(list: TaskRow[]): void;
  refreshThreads(list: TaskRow[]): void;
  updateThreadLiveStatus(id: string, status: string, progress?: unknown): void;
  setThreadServerStatus(id: string, status: string): void;
  upsertThread(task: TaskRow): void;
  updateThreadTitle(id: string, title: string): void;
  patchThread(id: string, patch: { title?: string; pinned?: boolean; archived?: boolean }): void;
  selectThread(id: string): void;
  removeThread(id: string): void;
  adoptCreatedThread(id: string, generation: number): void;
  openHome(): void;
  setSearchQuery(text: string): void;
  setGroupingMode(mode: GroupingMode): void;
  /** Forgets the signed-in account's tasks and which of them was shown (the end of its session). */
  reset(): void;
}

export function readGroupingMode(storage: Storage | null): GroupingMode {
  let value: string | null = null;
  try {
    value = storage?.getItem(GROUPING_KEY) ?? null;
  } catch {
    value = null;
  }
  return value === 'repository' || value === 'status' || value === 'none' ? value : 'date';
}

function withoutLive(task: TaskRow): TaskRow {
  const copy = { ...task };
  delete copy.liveProgress;
  delete copy.localStreaming;
  delete copy.localStreamingSince;
  delete copy.localStreamingServerUpdatedAt;
  return copy;
}

/** The first-page merge: incoming tasks replace stored ones, with the live and title exceptions. */
export function mergeFirstPage(stored: TaskRow[], incoming: TaskRow[], now: number): TaskRow[] {
  const byId = new Map(stored.map((task) => [task.id, task]));
  const seen = new Set<string>();
  const merged = incoming.map((next) => {
    seen.add(next.id);
    const old = byId.get(next.id);
    if (!old) return next;
    let task: TaskRow = { ...next };
    if (next.untitled && !old.untitled) {
      task.title = old.title;
      delete task.untitled;
    }
    if (old.localStreaming) {
      const since = old.localStreamingSince ?? 0;
      const serverStill = old.localStreamingServerUpdatedAt === undefined || next.updatedAt === old.localStreamingServerUpdatedAt;
      const keep = SERVER_LIVE_STATUSES.has(next.status) || (now - since <= LIVE_GRACE_MS && serverStill);
      if (keep) {
        task = {
          ...task,
          status: old.status,
          liveProgress: old.liveProgress,
          localStreaming: true,
          ...(old.localStreamingSince !== undefined ? { localStreamingSince: old.localStreamingSince } : {}),
          localStreamingServerUpdatedAt: old.localStreamingServerUpdatedAt ?? next.updatedAt,
        };
      } else {
        task = withoutLive(task);
      }
    }
    return task;
  });
  return [...merged, ...stored.filter((task) => !seen.has(task.id))];
}

export interface ThreadsStoreDeps {
  win: Window;
  now: () => number;
}

export function createThreadsStore(deps: ThreadsStoreDeps = { win: window, now: Date.now }): StoreApi<ThreadsState> {
  const { win, now } = deps;
  const storage = (() => {
    try {
      return win.localStorage;
    } catch {
      return null;
    }
  })();

  const threadIdInAddress = () => new URL(win.location.href).searchParams.get('threadId');
  function address(threadId: string | null, mode: 'push' | 'replace'): void {
    const url = new URL(win.location.href);
    url.pathname = CHAT_PATH;
    if (threadId === null) url.searchParams.delete('threadId');
    else url.searchParams.set('threadId', threadId);
    const target = url.pathname + url.search + url.hash;
    if (mode === 'push') win.history.pushState({}, '', target);
    else win.history.replaceState({}, '', target);
  }

  const mapThread = (set: StoreApi<ThreadsState>['setState'], id: string, change: (task: TaskRow) => TaskRow) =>
    set((state) => ({ threads: state.threads.map((task) => (task.id === id ? change(task) : task)) }));

  const store = createStore<ThreadsState>()((set, get) => ({
    threads: [],
    initialLoadDone: false,
    selectedThreadId: threadIdInAddress(),
    activeCreatedThreadId: null,
    liveStreamThreadId: null,
    newChatGeneration: 0,
    searchQuery: '',
    groupingMode: readGroupingMode(storage),

    setLiveStreamThreadId: (id) => set({ liveStreamThreadId: id }),
    clearLiveStreamThreadId: (id) => {
      if (get().liveStreamThreadId === id) set({ liveStreamThreadId: null });
    },
    setThreads: (list) => set({ threads: list }),
    appendThreads: (list) =>
      set((state) => {
        const byId = new Map(state.threads.map((task) => [task.id, task]));
        for (const task of list) byId.set(task.id, task);
        return { threads: [...byId.values()].sort(byUpdatedDesc) };
      }),
    refreshThreads: (list) => set((state) => ({ threads: mergeFirstPage(state.threads, list, now()), initialLoadDone: true })),
    updateThreadLiveStatus: (id, status, progress) =>
      mapThread(set, id, (task) => {
        const streaming = STREAMING_STATUSES.has(status);
        const next: TaskRow = withoutLive({ ...task, status });
        if (progress !== undefined) next.liveProgress = progress;
        if (!streaming) return next;
        next.localStreaming = true;
        next.localStreamingSince = task.localStreaming && task.localStreamingSince !== undefined ? task.localStreamingSince : now();
        if (task.localStreaming && task.localStreamingServerUpdatedAt !== undefined) {
          next.localStreamingServerUpdatedAt = task.localStreamingServerUpdatedAt;
        }
        return next;
      }),
    setThreadServerStatus: (id, status) => mapThread(set, id, (task) => withoutLive({ ...task, status })),
    upsertThread: (incoming) =>
      set((state) => {
        const old = state.threads.find((task) => task.id === incoming.id);
        if (!old) return { threads: [incoming, ...state.threads] };
        const merged: TaskRow = { ...old, ...incoming };
        if (old.localStreaming && old.localStreamingSince !== undefined && merged.localStreaming) {
          merged.localStreamingSince = old.localStreamingSince;
        }
        if (incoming.untitled && !old.untitled) {
          merged.title = old.title;
          delete merged.untitled;
        }
        return { threads: state.threads.map((task) => (task.id === incoming.id ? merged : task)) };
      }),
    updateThreadTitle: (id, title) => {
      const trimmed = title.trim();
      if (trimmed === '') return;
      mapThread(set, id, (task) => {
        const next = { ...task, title: trimmed };
        delete next.untitled;
        return next;
      });
    },
    patchThread: (id, patch) => {
      if (patch.archived === true) {
        set((state) => ({ threads: state.threads.filter((task) => task.id !== id) }));
        return;
      }
      mapThread(set, id, (task) => {
        const next = { ...task };
        const title = patch.title?.trim();
        if (title) {
          next.title = title;
          delete next.untitled;
        }
        if (patch.pinned === true) next.pinned = true;
        if (patch.pinned === false) delete next.pinned;
        if (patch.archived === false) delete next.archived;
        return next;
      });
    },
    selectThread: (id) => {
      address(id, 'push');
      set((state) => ({ selectedThreadId: id, activeCreatedThreadId: null, newChatGeneration: state.newChatGeneration + 1 }));
    },
    removeThread: (id) => {
      const selected = get().selectedThreadId === id;
      if (selected) address(null, 'push');
      set((state) => ({
        threads: state.threads.filter((task) => task.id !== id),
        ...(selected ? { selectedThreadId: null, activeCreatedThreadId: null } : {}),
      }));
    },
    adoptCreatedThread: (id, generation) => {
      if (get().newChatGeneration !== generation) return;
      address(id, 'replace');
      set({ selectedThreadId: id, activeCreatedThreadId: id });
    },
    openHome: () => {
      address(null, 'push');
      set((state) => ({ selectedThreadId: null, activeCreatedThreadId: null, newChatGeneration: state.newChatGeneration + 1 }));
    },
    setSearchQuery: (text) => set({ searchQuery: text }),
    reset: () => {
      if (threadIdInAddress() !== null) address(null, 'replace');
      set((state) => ({
        threads: [],
        initialLoadDone: false,
        selectedThreadId: null,
        activeCreatedThreadId: null,
        liveStreamThreadId: null,
        newChatGeneration: state.newChatGeneration + 1,
        searchQuery: '',
      }));
    },
    setGroupingMode: (mode) => {
      // A refused choice is kept for this page only.
      pageStorage(() => storage).write(GROUPING_KEY, mode);
      set({ groupingMode: mode });
    },
  }));

  win.addEventListener('popstate', () => {
    const id = threadIdInAddress();
    const state = store.getState();
    if (id !== null && id === state.activeCreatedThreadId) {
      store.setState({ selectedThreadId: id });
      return;
    }
    store.setState({ selectedThreadId: id, activeCreatedThreadId: null, newChatGeneration: state.newChatGeneration + 1 });
  });

  return store;
}

let pageStore: StoreApi<ThreadsState> | null = null;

/** The page-wide task store, created on first use. */
export function threadsStore(): StoreApi<ThreadsState> {
  if (pageStore) return pageStore;
  const store = createThreadsStore();
  // The next account sees none of this one's tasks.
  onSessionEnd(() => store.getState().reset());
  pageStore = store;
  return store;
}

export function useThreadsStore<T>(selector: (state: ThreadsState) => T): T {
  return useStore(threadsStore(), selector);
}
