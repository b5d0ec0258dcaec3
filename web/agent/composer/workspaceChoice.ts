// Where a new task runs: on this computer in a linked folder, or in the cloud.
// The choice is kept in local storage and in one page-wide store, so the
// menu's "Open Folder…" reaches a composer that is already showing.

import { useEffect, useMemo } from 'react';
import { createStore, useStore } from 'zustand';
import type { LinkedFolder } from '../../shell';
import { getPlatform, localFoldersStore, useLocalFoldersStore } from '../../shell';
import type { ApprovalMode } from '../session/runRequest';
import type { WorkspaceMode } from './config';
import { LOCAL_FOLDER_KEY, readPref, WORKSPACE_MODE_KEY, writePref } from './storage';

interface ChoiceState {
  storedMode: string | null;
  storedFolder: string | null;
  setMode(mode: WorkspaceMode): void;
  setFolder(path: string): void;
}

export const workspaceChoiceStore = createStore<ChoiceState>()((set) => ({
  storedMode: readPref(WORKSPACE_MODE_KEY),
  storedFolder: readPref(LOCAL_FOLDER_KEY),
  setMode(mode) {
    writePref(WORKSPACE_MODE_KEY, mode);
    set({ storedMode: mode });
  },
  setFolder(path) {
    writePref(LOCAL_FOLDER_KEY, path);
    set({ storedFolder: path });
  },
}));

/** The menu's "Open Folder…": the picked folder becomes the composer's, on this computer. */
export function chooseComposerFolder(path: string): void {
  const state = workspaceChoiceStore.getState();
  state.setFolder(path);
  state.setMode('local');
}

/** Any stored mode but "cloud" means this computer, when local runs are available at all. */
export const modeOf = (stored: string | null, localRuns: boolean): WorkspaceMode => (localRuns && stored !== 'cloud' ? 'local' : 'cloud');

/** The linked folder with the stored path, else the first. */
export const folderOf = (folders: readonly LinkedFolder[], stored: string | null): LinkedFolder | null =>
  folders.find((folder) => folder.path === stored) ?? folders[0] ?? null;

const hasLocalRuns = () => {
  try {
    return getPlatform().localRuns !== undefined;
  } catch {
    return false;
  }
};

export interface WorkspaceChoice {
  available: boolean;
  mode: WorkspaceMode;
  setMode(mode: WorkspaceMode): void;
  folders: LinkedFolder[];
  foldersLoaded: boolean;
  folder: LinkedFolder | null;
  chooseFolder(path: string): void;
  /** "Choose folder…": the host's picker; the chosen folder becomes the composer's. */
  pickFolder(): Promise<void>;
  approvalMode: ApprovalMode;
  setApprovalMode(mode: ApprovalMode): Promise<void>;
  /** The linked-folder store's error. */
  error: string | null;
}

export function useWorkspaceChoice(): WorkspaceChoice {
  const available = useMemo(() => hasLocalRuns(), []);
  const storedMode = useStore(workspaceChoiceStore, (s) => s.storedMode);
  const storedFolder = useStore(workspaceChoiceStore, (s) => s.storedFolder);
  const folders = useLocalFoldersStore((s) => s.folders);
  const loaded = useLocalFoldersStore((s) => s.loaded);
  const error = useLocalFoldersStore((s) => s.error);

  useEffect(() => {
    if (available && !localFoldersStore().getState().loaded) void localFoldersStore().getState().load();
  }, [available]);

  const folder = available ? folderOf(folders, storedFolder) : null;
  const mode = modeOf(storedMode, available);

  return {
    available,
    mode,
    setMode: (next) => workspaceChoiceStore.getState().setMode(next),
    folders,
    foldersLoaded: loaded,
    folder,
    chooseFolder: (path) => workspaceChoiceStore.getState().setFolder(path),
    async pickFolder() {
      const chosen = await localFoldersStore().getState().pick();
      if (chosen) workspaceChoiceStore.getState().setFolder(chosen.path);
    },
    approvalMode: folder?.approvalMode ?? 'manual',
    async setApprovalMode(next) {
      if (folder) await localFoldersStore().getState().setApprovalMode(folder.path, next);
    },
    error,
  };
}
