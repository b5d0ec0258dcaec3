import { createStore, useStore, type StoreApi } from 'zustand';
import type { ApprovalMode, LinkedFolder, LocalFoldersBridge } from '../host';
import { latestLoad } from '../latestLoad';
import { getPlatform } from '../platform';
import { errorText } from '../text';

export interface LocalFoldersState {
  folders: LinkedFolder[];
  loaded: boolean;
  error: string | null;
  load(): Promise<void>;
  pick(): Promise<LinkedFolder | null>;
  setApprovalMode(path: string, mode: ApprovalMode): Promise<void>;
  forget(path: string): Promise<void>;
}

export function createLocalFoldersStore(bridge: () => LocalFoldersBridge | undefined): StoreApi<LocalFoldersState> {
  // A list asked for before a pick, a forget or a change of mode may answer without that change:
  // such an answer is dropped, and the list asked for again.
  const lists = latestLoad();
  let listing = 0;
  return createStore<LocalFoldersState>()((set, get) => {
    const changed = () => {
      if (listing === 0) return;
      lists.supersede();
      void get().load();
    };
    return {
      folders: [],
      loaded: false,
      error: null,
      async load() {
        const folders = bridge();
        if (!folders) return;
        listing += 1;
        await lists.run(() => folders.list(), {
          apply: (list) => set({ folders: list, loaded: true, error: null }),
          fail: (error) => set({ loaded: true, error: errorText(error) }),
          settle: () => {
            listing -= 1;
          },
        });
      },
      async pick() {
        const folders = bridge();
        if (!folders) return null;
        try {
          const chosen = await folders.pick();
          if (!chosen) return null;
          set((state) => ({ folders: [chosen, ...state.folders.filter((f) => f.path !== chosen.path)], error: null }));
          changed();
          return chosen;
        } catch (error) {
          set({ error: errorText(error) });
          return null;
        }
      },
      async setApprovalMode(path, mode) {
        const folders = bridge();
        if (!folders) return;
        const updated = await folders.setApprovalMode(path, mode);
        set((state) => ({ folders: state.folders.map((f) => (f.path === path ? updated : f)) }));
        changed();
      },
      async forget(path) {
        const folders = bridge();
        if (!folders) return;
        await folders.forget(path);
        set((state) => ({ folders: state.folders.filter((f) => f.path !== path) }));
        changed();
      },
    };
  });
}

let pageStore: StoreApi<LocalFoldersState> | null = null;

export function localFoldersStore(): StoreApi<LocalFoldersState> {
  pageStore ??= createLocalFoldersStore(() => getPlatform().localRuns?.folders);
  return pageStore;
}

export function useLocalFoldersStore<T>(selector: (state: LocalFoldersState) => T): T {
  return useStore(localFoldersStore(), selector);
}

/**
 * A path's components, as the host compares them: "/" and "\" separate, repeated and trailing
 * separators count once, and an absolute path begins with an empty component (so "/" is [""]).
 */
function componentsOf(path: string): string[] {
  return path.split(/[\\/]/).filter((part, at) => part !== '' || at === 0);
}

/**
 * The linked folder that holds `taskFolder`: one whose path components begin the task folder's
 * (equal, or a prefix by whole components: "/w/p" holds "/w/p/sub" but not "/w/px", and "/"
 * holds every absolute path); the longest wins.
 */
export function linkedFolderOf(folders: readonly LinkedFolder[], taskFolder: string): LinkedFolder | null {
  const task = componentsOf(taskFolder);
  let best: { folder: LinkedFolder; depth: number } | null = null;
  for (const folder of folders) {
    const parts = componentsOf(folder.path);
    const inside = parts.length <= task.length && parts.every((part, at) => part === task[at]);
    if (inside && (!best || parts.length > best.depth)) best = { folder, depth: parts.length };
  }
  return best?.folder ?? null;
}

export const approvalModes: readonly { mode: ApprovalMode; label: string; description: string }[] = [
  { mode: 'manual', label: 'Manual', description: 'Always ask before running commands or changing files.' },
  { mode: 'auto', label: 'Auto', description: 'Vantorelle runs commands and changes files without asking.' },
];

export function autoApprovalWarning(folderName?: string | null): string {
  return `The agent will run commands and change files in ${folderName || 'this folder'} without asking you first. You can switch back to Manual at any time.`;
}
