import { createStore, useStore, type StoreApi } from 'zustand';
import { getPlatform, isLocalTaskId, latestLoad, latestLoads, onSessionEnd, type LiveDiffStats } from '../../shell';
import { ideConnectionStore } from '../connection/connectionStore';
import { fileSidesFromCurrent, fileSidesFromDiff } from './diffParse';
import { fetchThreadChanges } from './fetchThreadChanges';
import {
  splitFileKey,
  type ChangedFileEntry,
  type ChangesResponse,
  type FetchChangesOptions,
  type FileSides,
  type ReviewComment,
} from './types';

export const PAGE_SIZE = 100;
export const TOO_LARGE_TO_SHOW = 'This file is too large to show side by side.';
export const CHANGED_SINCE_LISTED = 'This file changed since the list was read. Refresh to see it.';
export const FETCH_FAILED = 'Failed to fetch diff';

export type SidesEntry = { status: 'loading' } | { status: 'ready'; sides: FileSides } | { status: 'error'; message: string };

export interface RepoPagination {
  totalFiles: number;
  loadedCount: number;
  hasMore: boolean;
  isLoadingMore: boolean;
}

export type ViewMode = 'unified' | 'split';

export type { LiveDiffStats };

export interface DiffState {
  threadId: string | null;
  diffResponse: ChangesResponse | null;
  isLoading: boolean;
  error: string | null;
  lastFetchedAt: number | null;
  accumulatedNumstat: Record<string, ChangedFileEntry[]>;
  repoPagination: Record<string, RepoPagination>;
  selectedFile: string | null;
  fileSides: Record<string, SidesEntry>;
  repoFilter: string;
  reviewComments: ReviewComment[];
  liveSseStats: LiveDiffStats | null;
  unseenFileCount: number;
  viewMode: ViewMode;

  fetchDiff(threadId: string): Promise<void>;
  fetchMoreFiles(slug: string): Promise<void>;
  selectFile(key: string | null): void;
  loadFile(key: string, options?: { refresh?: boolean }): Promise<void>;
  setViewMode(mode: ViewMode): void;
  setRepoFilter(filter: string): void;
  addReviewComment(comment: Omit<ReviewComment, 'id' | 'createdAt'>): void;
  removeReviewComment(id: string): void;
  clearReviewComments(): void;
  updateFromSse(stats: LiveDiffStats): void;
  markAsSeen(): void;
  reset(): void;
}

export interface DiffStoreDeps {
  fetchChanges(threadId: string, options: FetchChangesOptions): Promise<ChangesResponse | null>;
  /** The current text of a file of a local task, or null when it cannot be read as text. */
  readCurrent(threadId: string, path: string, repoRoot: string): Promise<string | null>;
  now(): number;
  uuid(): string;
}

export const sidesKey = (key: string) => `changes|${key}`;

function messageOf(error: unknown, fallback: string): string {
  return error instanceof Error && error.message !== '' ? error.message : fallback;
}

/** The number of changed files in a run's live statistics. */
export function liveFileCount(stats: LiveDiffStats): number {
  const raw = stats as Record<string, unknown>;
  const totals = (raw.total_stats ?? raw.totalStats ?? raw) as Record<string, unknown>;
  const count = totals.files_changed ?? totals.filesChanged;
  return typeof count === 'number' ? count : 0;
}

function sameSides(a: FileSides, b: FileSides): boolean {
  if (a.kind !== b.kind) return false;
  if (a.kind === 'text' && b.kind === 'text') return a.original === b.original && a.modified === b.modified;
  return true;
}

const isAbsolute = (path: string) => path.startsWith('/') || /^[A-Za-z]:[\\/]/.test(path);

async function readCurrentDefault(threadId: string, path: string, repoRoot: string): Promise<string | null> {
  try {
    const { connection, threadId: shown, state } = ideConnectionStore().getState();
    const answer =
      connection && shown === threadId && state.status === 'ready'
        ? await connection.read(path)
        : ((await getPlatform().localRuns?.workspace.read(repoRoot, path)) as { text?: unknown } | undefined);
    return answer && typeof (answer as { text?: unknown }).text === 'string' ? (answer as { text: string }).text : null;
  } catch {
    return null;
  }
}

const defaultDeps: DiffStoreDeps = {
  fetchChanges: fetchThreadChanges,
  readCurrent: readCurrentDefault,
  now: Date.now,
  uuid: () => crypto.randomUUID(),
};

const initialData = {
  threadId: null,
  diffResponse: null,
  isLoading: false,
  error: null,
  lastFetchedAt: null,
  accumulatedNumstat: {},
  repoPagination: {},
  selectedFile: null,
  fileSides: {},
  repoFilter: 'all',
  reviewComments: [],
  liveSseStats: null,
  unseenFileCount: 0,
};

export function createDiffStore(deps: DiffStoreDeps = defaultDeps): StoreApi<DiffState> {
  // The first page: a newer fetch overtakes an older one. Its answer replaces the list, so the
  // pages asked for on the list it replaces are dropped; so are a file's older diffs.
  const lists = latestLoad();
  const pages = latestLoads();
  const sides = latestLoads();
  const supersedeAll = () => {
    lists.supersede();
    pages.supersede();
    sides.supersede();
  };

  return createStore<DiffState>()((set, get) => ({
    ...initialData,
    viewMode: 'unified',

    async fetchDiff(threadId) {
      if (get().threadId !== threadId) {
        supersedeAll();
        set({ ...initialData, threadId });
      }
      set({ isLoading: true, error: null });
      await lists.run(() => deps.fetchChanges(threadId, { format: 'numstat', files_limit: PAGE_SIZE, files_offset: 0 }), {
        fail: (error) => set({ error: messageOf(error, FETCH_FAILED) }),
        apply: (response) => {
          // The pages in flight were asked for on the list this one replaces.
          pages.supersede();
          const accumulatedNumstat: Record<string, ChangedFileEntry[]> = {};
          const repoPagination: Record<string, RepoPagination> = {};
          for (const repository of response?.repositories ?? []) {
            const files = repository.numstat ?? [];
            accumulatedNumstat[repository.slug] = files;
            repoPagination[repository.slug] = {
              totalFiles: repository.pagination?.total_files ?? repository.diff_stats.files_changed,
              loadedCount: files.length,
              hasMore: repository.pagination?.has_more ?? false,
              isLoadingMore: false,
            };
          }
          const selected = get().selectedFile;
          const kept: Record<string, SidesEntry> = {};
          const selectedEntry = selected === null ? undefined : get().fileSides[sidesKey(selected)];
          if (selected !== null && selectedEntry?.status === 'ready') kept[sidesKey(selected)] = selectedEntry;
          set({ diffResponse: response, lastFetchedAt: deps.now(), unseenFileCount: 0, accumulatedNumstat, repoPagination, fileSides: kept });
          if (selected === null) return;
          const { slug, path } = splitFileKey(selected);
          if (accumulatedNumstat[slug]?.some((file) => file.path === path)) void get().loadFile(selected, { refresh: true });
          else set({ selectedFile: null });
        },
        // The newest fetch lowers the mark; a reset has lowered it already.
        settle: (current) => {
          if (current) set({ isLoading: false });
        },
      });
    },

    async fetchMoreFiles(slug) {
      const { threadId, repoPagination } = get();
      const paging = repoPagination[slug];
      if (threadId === null || !paging?.hasMore || paging.isLoadingMore) return;
      const update = (patch: Partial<RepoPagination>) =>
        set((state) => {
          const current = state.repoPagination[slug];
          return current ? { repoPagination: { ...state.repoPagination, [slug]: { ...current, ...patch } } } : {};
        });
      update({ isLoadingMore: true });
      await pages.of(slug).run(() => deps.fetchChanges(threadId, { format: 'numstat', files_limit: PAGE_SIZE, files_offset: paging.loadedCount, repo: slug }), {
        apply: (response) => {
          const repository = response?.repositories.find((r) => r.slug === slug);
          const more = repository?.numstat ?? [];
          set((state) => ({ accumulatedNumstat: { ...state.accumulatedNumstat, [slug]: [...(state.accumulatedNumstat[slug] ?? []), ...more] } }));
          update({
            loadedCount: paging.loadedCount + more.length,
            hasMore: repository?.pagination?.has_more ?? false,
            totalFiles: repository?.pagination?.total_files ?? paging.totalFiles,
          });
        },
        // A failure to load more is silent: the next "Load more" tries again.
        fail: () => undefined,
        // A page dropped for a newer list: that list's paging is fresh, not loading.
        settle: (current) => {
          if (current) update({ isLoadingMore: false });
        },
      });
    },

    selectFile(key) {
      set({ selectedFile: key });
      if (key !== null) void get().loadFile(key);
    },

    async loadFile(key, options = {}) {
      const { threadId, fileSides } = get();
      if (threadId === null) return;
      const entryKey = sidesKey(key);
      const existing = fileSides[entryKey];
      if (existing?.status === 'loading') return;
      if (existing?.status === 'ready' && !options.refresh) return;
      const refreshingReady = options.refresh === true && existing?.status === 'ready';
      if (!refreshingReady) set((state) => ({ fileSides: { ...state.fileSides, [entryKey]: { status: 'loading' } } }));
      const { slug, path } = splitFileKey(key);
      const local = isLocalTaskId(threadId);
      const read = async (): Promise<SidesEntry> => {
        try {
          const response = await deps.fetchChanges(threadId, {
            format: 'unified',
            repo: slug,
            file_pattern: path,
            ...(local ? {} : { full_context: true }),
          });
          const repository = response?.repositories.find((r) => r.slug === slug) ?? response?.repositories[0];
          const diff = repository?.diff ?? '';
          let found: FileSides | null;
          if (local) {
            const root = repository && isAbsolute(repository.repo) ? repository.repo : (ideConnectionStore().getState().info?.root ?? '');
            const current = await deps.readCurrent(threadId, `${root.replace(/[\\/]+$/, '')}/${path}`, root);
            found = current !== null ? fileSidesFromCurrent(current, diff) : fileSidesFromDiff(diff);
          } else {
            found = fileSidesFromDiff(diff);
          }
          return found ? { status: 'ready', sides: found } : { status: 'error', message: diff.includes('[diff truncated') ? TOO_LARGE_TO_SHOW : CHANGED_SINCE_LISTED };
        } catch (error) {
          return { status: 'error', message: messageOf(error, FETCH_FAILED) };
        }
      };
      await sides.of(entryKey).run(read, {
        apply: (result) => {
          if (get().threadId !== threadId) return;
          const stored = get().fileSides[entryKey];
          if (stored?.status === 'ready') {
            if (result.status === 'error' && options.refresh) return;
            if (result.status === 'ready' && sameSides(stored.sides, result.sides)) return;
          }
          set((state) => ({ fileSides: { ...state.fileSides, [entryKey]: result } }));
        },
        fail: () => undefined,
      });
    },

    setViewMode: (viewMode) => set({ viewMode }),
    setRepoFilter: (repoFilter) => set({ repoFilter }),
    addReviewComment: (comment) =>
      set((state) => ({ reviewComments: [...state.reviewComments, { ...comment, id: deps.uuid(), createdAt: new Date(deps.now()).toISOString() }] })),
    removeReviewComment: (id) => set((state) => ({ reviewComments: state.reviewComments.filter((c) => c.id !== id) })),
    clearReviewComments: () => set({ reviewComments: [] }),
    updateFromSse: (stats) => set({ liveSseStats: stats, unseenFileCount: liveFileCount(stats) }),
    markAsSeen: () => set({ unseenFileCount: 0 }),
    reset: () => {
      supersedeAll();
      set({ ...initialData });
    },
  }));
}

let pageStore: StoreApi<DiffState> | null = null;

export function diffStore(): StoreApi<DiffState> {
  if (pageStore) return pageStore;
  const store = createDiffStore();
  // The next account sees none of this one's changes.
  onSessionEnd(() => store.getState().reset());
  pageStore = store;
  return store;
}

export function useDiffStore<T>(selector: (state: DiffState) => T): T {
  return useStore(diffStore(), selector);
}
