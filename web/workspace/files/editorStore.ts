import { createStore, useStore, type StoreApi } from 'zustand';
import { errorText } from '../../shell';
import { diffStore } from '../changes/diffStore';
import { localChanges } from '../changes/fetchThreadChanges';
import { ideConnectionStore } from '../connection/connectionStore';
import { EtagMismatch, IdeFileError, TooLarge, WorkspaceLocked } from '../connection/errors';
import type { FileChangeEvent, TreeEntry, WorkspaceConnection } from '../connection/types';
import { provideUnkeptDrafts } from '../editorCommands';
import { createDraftStore, type DraftStore } from './draftStore';
import { buildFileIndex } from './fileIndex';
import { baseNameOf, covers, joinPath, nameProblem, parentOf, reprefix } from './paths';

export const FOLDER_LIMIT = 20_000;

export type FolderState =
  | { status: 'loading'; entries?: TreeEntry[] }
  | { status: 'ready'; entries: TreeEntry[]; truncated: boolean }
  | { status: 'error'; message: string };

export interface TextFile {
  kind: 'text';
  text: string;
  etag: string | null;
  size: number;
  revision: number;
  draft?: string;
  saving?: boolean;
  saveError?: string;
  conflict?: { etag: string };
  diskChanged?: boolean;
  deletedOnDisk?: boolean;
}

export type OpenFileState =
  | { kind: 'loading' }
  | TextFile
  | { kind: 'tooLarge'; size: number; binary: boolean }
  | { kind: 'deleted' }
  | { kind: 'error'; message: string };

export interface OpenFile {
  path: string;
  state: OpenFileState;
}

export type IndexState =
  | { status: 'none' }
  | { status: 'building' }
  | { status: 'ready'; files: string[]; truncated: boolean }
  | { status: 'error'; message: string };

export interface WorkspaceSnapshot {
  /** Whose drafts these are: the task, or the workspace when no task was named. */
  task: string;
  roots: string[];
  index: IndexState;
  folders: Record<string, FolderState>;
  expanded: string[];
  open: OpenFile[];
  active: string | null;
}

export interface EditorState {
  workspaceId: string | null;
  /** The task whose workspace is shown; each task keeps its own tabs and drafts. */
  taskId: string | null;
  roots: string[];
  expanded: string[];
  active: string | null;
  folders: Record<string, FolderState>;
  open: OpenFile[];
  index: IndexState;
  /** The views left before, by task and workspace. */
  snapshots: Record<string, WorkspaceSnapshot>;

  use(workspaceId: string, roots: readonly string[], taskId?: string | null): void;
  toggle(folder: string): void;
  openFile(path: string): void;
  closeFile(path: string): void;
  activate(path: string): void;
  edit(path: string, text: string): void;
  save(path: string): Promise<void>;
  overwrite(path: string): Promise<void>;
  reload(path: string): void;
  keepMine(path: string): void;
  changed(events: readonly FileChangeEvent[]): void;
  resync(path?: string): void;
  hasUnsaved(): boolean;
  /** True while a draft would be lost with the page: one the page's storage could not keep. */
  hasUnkeptDrafts(): boolean;
  ensureIndex(): void;
  createFile(folder: string, name: string): Promise<string | null>;
  createFolder(folder: string, name: string): Promise<string | null>;
  rename(path: string, newName: string): Promise<string | null>;
  download(path: string): Promise<string | null>;
  remove(path: string, isFolder: boolean): Promise<string | null>;
  upload(folder: string, files: readonly File[]): Promise<string | null>;
  /** Which of `names` a file or link in `folder` has now (read afresh), or why that cannot be told. */
  takenNames(folder: string, names: readonly string[]): Promise<{ taken: string[] } | { problem: string }>;
}

export interface EditorStoreDeps {
  connection(): WorkspaceConnection | null;
  afterSave(): void;
  /** Hands a downloaded file to the user. */
  saveBlob(blob: Blob, name: string): void;
  /** Where unsaved drafts are kept across reloads and restarts; without it they live with the page. */
  drafts?: DraftStore;
}

export const LOCKED_SAVE = 'The agent is working: save again when it finishes.';
export const LOCKED_OPERATION = 'The agent is working: try again when it finishes.';
export const NAME_TAKEN = 'Something with that name already exists.';
export const NOT_CONNECTED = 'Not connected.';
export const DOWNLOAD_TOO_LARGE = 'The file is larger than 90 MB, the download limit.';

const utf8Length = (text: string) => new TextEncoder().encode(text).length;
const isText = (state: OpenFileState | undefined): state is TextFile => state?.kind === 'text';
export const hasDraft = (state: OpenFileState | undefined): boolean => isText(state) && state.draft !== undefined;

function without<T extends object>(value: T, ...keys: (keyof T)[]): T {
  return Object.fromEntries(Object.entries(value).filter(([key]) => !keys.includes(key as keyof T))) as T;
}

function operationMessage(error: unknown): string {
  if (error instanceof WorkspaceLocked) return LOCKED_OPERATION;
  if (error instanceof EtagMismatch || (error instanceof IdeFileError && error.status === 409)) return NAME_TAKEN;
  return errorText(error);
}

/** Saves a blob under a name through a temporary link. */
export function saveBlobThroughLink(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.rel = 'noopener';
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

const fresh = (): Omit<WorkspaceSnapshot, 'roots' | 'task'> => ({ index: { status: 'none' }, folders: {}, expanded: [], open: [], active: null });

/** Whose drafts the shown view holds. */
const taskOf = (state: Pick<EditorState, 'taskId' | 'workspaceId'>): string => state.taskId ?? state.workspaceId ?? '';
/** The key of a view: one task's use of one workspace. */
const viewOf = (workspaceId: string | null, taskId: string | null): string => (taskId === null ? (workspaceId ?? '') : `${taskId}\n${workspaceId ?? ''}`);

interface Draft {
  task: string;
  path: string;
  text: string;
  etag: string | null;
}

/** Every draft the store holds, in the shown view and in the views left before. */
function draftsIn(state: EditorState): Map<string, Draft> {
  const drafts = new Map<string, Draft>();
  const add = (task: string, open: readonly OpenFile[]) => {
    for (const { path, state: file } of open) {
      if (isText(file) && file.draft !== undefined) drafts.set(JSON.stringify([task, path]), { task, path, text: file.draft, etag: file.etag });
    }
  };
  const shown = viewOf(state.workspaceId, state.taskId);
  for (const [view, snapshot] of Object.entries(state.snapshots)) if (view !== shown) add(snapshot.task, snapshot.open);
  if (state.workspaceId !== null) add(taskOf(state), state.open);
  return drafts;
}

/** What a file read for a view with a kept draft shows: the draft over what the disk has now. */
function withKeptDraft(read: OpenFileState, kept: { text: string; etag: string | null }, revision: () => number): OpenFileState {
  switch (read.kind) {
    case 'text':
      if (kept.text === read.text) return read;
      // Changed since: the draft stays on the tag it was typed over, so that saving it asks first.
      return kept.etag === read.etag ? { ...read, draft: kept.text } : { ...read, etag: kept.etag, draft: kept.text, diskChanged: true };
    case 'deleted':
      return { kind: 'text', text: '', etag: null, size: 0, revision: revision(), draft: kept.text, deletedOnDisk: true };
    case 'tooLarge':
      // The file is no longer text the editor can show: the draft stays, over an unknown text.
      return { kind: 'text', text: '', etag: kept.etag, size: 0, revision: revision(), draft: kept.text, diskChanged: true };
    case 'loading':
    case 'error':
      return read;
  }
}

export function createEditorStore(deps: EditorStoreDeps): StoreApi<EditorState> {
  let revision = 0;
  let workspaceGeneration = 0;
  const folderGenerations = new Map<string, number>();
  const fileGenerations = new Map<string, number>();
  const bump = (map: Map<string, number>, key: string) => {
    const next = (map.get(key) ?? 0) + 1;
    map.set(key, next);
    return next;
  };

  /** Drafts the storage refused, by task and path. */
  const unkept = new Set<string>();

  const store = createStore<EditorState>()((set, get) => {
    const shownView = () => viewOf(get().workspaceId, get().taskId);
    const fileState = (path: string) => get().open.find((file) => file.path === path)?.state;
    const setFile = (path: string, change: (state: OpenFileState) => OpenFileState) =>
      set((s) => ({ open: s.open.map((file) => (file.path === path ? { path, state: change(file.state) } : file)) }));
    const patchText = (path: string, change: (state: TextFile) => TextFile) =>
      setFile(path, (state) => (isText(state) ? change(state) : state));
    /** Changes a text file of `view`, shown or left before. */
    const patchTextOf = (view: string, path: string, change: (state: TextFile) => TextFile) => {
      if (view === shownView()) {
        patchText(path, change);
        return;
      }
      const snapshot = get().snapshots[view];
      if (!snapshot) return;
      const open = snapshot.open.map((file) => (file.path === path && isText(file.state) ? { path, state: change(file.state) } : file));
      set((s) => ({ snapshots: { ...s.snapshots, [view]: { ...snapshot, open } } }));
    };
    const tellFolders = () => deps.connection()?.showFolders(get().expanded);

    async function loadFolder(folder: string): Promise<void> {
      const connection = deps.connection();
      if (!connection) return;
      const generation = bump(folderGenerations, folder);
      const workspace = workspaceGeneration;
      const stale = () => workspace !== workspaceGeneration || folderGenerations.get(folder) !== generation;
      set((s) => {
        const previous = s.folders[folder];
        const entries = previous?.status === 'ready' ? previous.entries : previous?.status === 'loading' ? previous.entries : undefined;
        return { folders: { ...s.folders, [folder]: entries ? { status: 'loading', entries } : { status: 'loading' } } };
      });
      try {
        const entries: TreeEntry[] = [];
        let cursor: string | undefined;
        let truncated = false;
        do {
          const listing = await connection.tree(folder, { depth: 1, ...(cursor !== undefined ? { cursor } : {}) });
          if (stale()) return;
          entries.push(...listing.entries);
          truncated = listing.truncated;
          cursor = listing.cursor;
        } while (cursor !== undefined && entries.length < FOLDER_LIMIT);
        if (cursor !== undefined) truncated = true;
        set((s) => ({ folders: { ...s.folders, [folder]: { status: 'ready', entries: entries.slice(0, FOLDER_LIMIT), truncated } } }));
      } catch (error) {
        if (!stale()) set((s) => ({ folders: { ...s.folders, [folder]: { status: 'error', message: errorText(error) } } }));
      }
    }

    async function readFile(path: string): Promise<void> {
      const connection = deps.connection();
      if (!connection) return;
      const generation = bump(fileGenerations, path);
      const workspace = workspaceGeneration;
      const task = taskOf(get());
      let next: OpenFileState;
      try {
        const result = await connection.read(path);
        next =
          result.tooLarge === true
            ? { kind: 'tooLarge', size: result.size, binary: result.binary }
            : { kind: 'text', text: result.text, etag: result.etag, size: result.size, revision: ++revision };
      } catch (error) {
        next = error instanceof IdeFileError && error.status === 404 ? { kind: 'deleted' } : { kind: 'error', message: errorText(error) };
      }
      if (workspace !== workspaceGeneration || fileGenerations.get(path) !== generation) return;
      // Edits typed while the file was being read again (after a change on disk) are kept: what
      // the disk has now waits behind the banner instead of replacing them.
      const now = fileState(path);
      if (isText(now) && hasDraft(now)) {
        if (next.kind === 'deleted') patchText(path, (s) => ({ ...s, deletedOnDisk: true, etag: null }));
        else if (next.kind !== 'text' || next.etag !== now.etag) patchText(path, (s) => ({ ...s, diskChanged: true, deletedOnDisk: false }));
        return;
      }
      // A draft kept from before a reload or a restart comes back over what the disk has now.
      const kept = deps.drafts?.get(task, path);
      if (kept) {
        const shown = withKeptDraft(next, kept, () => ++revision);
        setFile(path, () => shown);
        if (shown === next && next.kind === 'text') deps.drafts?.drop(task, path);
        return;
      }
      setFile(path, () => next);
    }

    async function diskChange(path: string, deleted: boolean): Promise<void> {
      const state = fileState(path);
      if (!hasDraft(state)) {
        if (deleted) setFile(path, () => ({ kind: 'deleted' }));
        else void readFile(path);
        return;
      }
      if (deleted) {
        patchText(path, (s) => ({ ...s, deletedOnDisk: true, etag: null }));
        return;
      }
      const connection = deps.connection();
      if (!connection) return;
      const workspace = workspaceGeneration;
      let etag: string | null = null;
      try {
        const result = await connection.read(path);
        etag = result.tooLarge === true ? null : result.etag;
      } catch {
        etag = null;
      }
      if (workspace !== workspaceGeneration) return;
      const now = fileState(path);
      if (!isText(now) || (etag !== null && etag === now.etag) || now.saving) return;
      patchText(path, (s) => ({ ...s, diskChanged: true, deletedOnDisk: false }));
    }

    function expand(folder: string): void {
      if (!get().expanded.includes(folder)) set((s) => ({ expanded: [...s.expanded, folder] }));
      tellFolders();
      if (get().folders[folder]?.status !== 'ready') void loadFolder(folder);
    }

    async function write(path: string, mode: 'save' | 'overwrite'): Promise<void> {
      const connection = deps.connection();
      const state = fileState(path);
      if (!connection || !isText(state) || state.saving) return;
      const content = state.draft ?? state.text;
      const etag = mode === 'save' ? state.etag : state.conflict?.etag ? state.conflict.etag : null;
      patchText(path, (s) => ({ ...without(s, 'saveError'), saving: true }));
      // A save that ends after its view was left still clears its mark and keeps its result there.
      const view = shownView();
      try {
        const result = await connection.write(path, content, etag);
        patchTextOf(view, path, (s) => {
          const saved: TextFile = { ...without(s, 'draft', 'saving', 'diskChanged', 'deletedOnDisk', 'conflict'), text: content, etag: result.etag, size: utf8Length(content) };
          return s.draft !== undefined && s.draft !== content ? { ...saved, draft: s.draft } : saved;
        });
        if (view === shownView()) deps.afterSave();
      } catch (error) {
        patchTextOf(view, path, (s) => {
          const done = without(s, 'saving');
          if (error instanceof EtagMismatch) return { ...done, conflict: { etag: error.etag } };
          return { ...done, saveError: error instanceof WorkspaceLocked ? LOCKED_SAVE : errorText(error) };
        });
      }
    }

    async function operation(run: (connection: WorkspaceConnection) => Promise<void>): Promise<string | null> {
      const connection = deps.connection();
      if (!connection) return NOT_CONNECTED;
      try {
        await run(connection);
        return null;
      } catch (error) {
        return operationMessage(error);
      }
    }

    return {
      workspaceId: null,
      taskId: null,
      roots: [],
      ...fresh(),
      snapshots: {},

      use(workspaceId, roots, taskId = null) {
        const state = get();
        const view = viewOf(workspaceId, taskId);
        if (state.workspaceId === workspaceId && shownView() === view) {
          tellFolders();
          get().resync();
          return;
        }
        const snapshots: Record<string, WorkspaceSnapshot> = {};
        for (const [id, snapshot] of Object.entries(state.snapshots)) if (id !== view) snapshots[id] = snapshot;
        if (state.workspaceId !== null) {
          snapshots[shownView()] = {
            task: taskOf(state),
            roots: state.roots,
            index: state.index,
            folders: state.folders,
            expanded: state.expanded,
            open: state.open,
            active: state.active,
          };
        }
        workspaceGeneration += 1;
        folderGenerations.clear();
        fileGenerations.clear();
        const saved = state.snapshots[view];
        if (saved) {
          const { roots: savedRoots, index, folders, expanded, open, active } = saved;
          set({ workspaceId, taskId, roots: savedRoots, index, folders, expanded, open, active, snapshots });
          tellFolders();
          get().resync();
          return;
        }
        // The task's drafts kept from before a reload or a restart open again in their tabs.
        const kept = (deps.drafts?.of(taskOf({ workspaceId, taskId })) ?? []).filter((draft) => roots.some((root) => covers(root, draft.path)));
        const open: OpenFile[] = kept.map((draft) => ({ path: draft.path, state: { kind: 'loading' } }));
        set({ workspaceId, taskId, roots: [...roots], ...fresh(), expanded: [...roots], open, active: open[open.length - 1]?.path ?? null, snapshots });
        tellFolders();
        for (const root of roots) void loadFolder(root);
        for (const file of open) void readFile(file.path);
      },

      toggle(folder) {
        if (get().expanded.includes(folder)) {
          set((s) => ({ expanded: s.expanded.filter((path) => path !== folder) }));
          tellFolders();
          return;
        }
        expand(folder);
      },

      openFile(path) {
        if (!fileState(path)) {
          set((s) => ({ open: [...s.open, { path, state: { kind: 'loading' } }] }));
          void readFile(path);
        }
        set({ active: path });
      },

      closeFile(path) {
        const { open, active } = get();
        const at = open.findIndex((file) => file.path === path);
        if (at < 0) return;
        const rest = open.filter((file) => file.path !== path);
        bump(fileGenerations, path);
        set({ open: rest, active: active === path ? (rest[at] ?? rest[rest.length - 1])?.path ?? null : active });
      },

      activate: (path) => set({ active: path }),

      edit(path, text) {
        patchText(path, (s) => (text === s.text && !s.deletedOnDisk ? without(s, 'draft') : { ...s, draft: text }));
      },

      save: (path) => write(path, 'save'),
      overwrite: (path) => write(path, 'overwrite'),

      reload(path) {
        patchText(path, (s) => without(s, 'draft', 'diskChanged', 'deletedOnDisk', 'conflict', 'saveError'));
        void readFile(path);
      },

      keepMine(path) {
        patchText(path, (s) => without(s, 'diskChanged'));
      },

      changed(events) {
        const { folders, index, open } = get();
        const reload = new Set<string>();
        for (const event of events) {
          for (const path of [event.path, event.from]) {
            if (path === undefined) continue;
            const parent = parentOf(path);
            if (folders[parent]) reload.add(parent);
          }
          if (folders[event.path]) reload.add(event.path);
        }
        for (const folder of reload) void loadFolder(folder);

        if (index.status === 'ready') {
          let files = index.files;
          for (const event of events) {
            if (event.kind === 'delete') files = files.filter((path) => !covers(event.path, path));
            if (event.kind === 'move' && event.from !== undefined) {
              const from = event.from;
              files = files.map((path) => (covers(from, path) ? reprefix(path, from, event.path) : path));
            }
            if ((event.kind === 'create' || event.kind === 'move') && !event.isDir && !files.includes(event.path)) files = [...files, event.path];
          }
          if (files !== index.files) set({ index: { status: 'ready', files: [...new Set(files)].sort(), truncated: index.truncated } });
        }

        for (const file of open) {
          const gone = events.some(
            (event) => (event.kind === 'delete' && covers(event.path, file.path)) || (event.kind === 'move' && event.from !== undefined && covers(event.from, file.path)),
          );
          if (gone) {
            void diskChange(file.path, true);
            continue;
          }
          if (events.some((event) => event.path === file.path && !event.isDir)) void diskChange(file.path, false);
        }
      },

      resync(path) {
        const { folders, open } = get();
        for (const folder of Object.keys(folders)) if (path === undefined || covers(path, folder)) void loadFolder(folder);
        set({ index: { status: 'none' } });
        for (const file of open) {
          if ((path === undefined || covers(path, file.path)) && !hasDraft(file.state)) void readFile(file.path);
        }
      },

      hasUnsaved: () => get().open.some((file) => hasDraft(file.state)),
      hasUnkeptDrafts: () => (deps.drafts ? unkept.size > 0 : draftsIn(get()).size > 0),

      ensureIndex() {
        const { index, roots } = get();
        const connection = deps.connection();
        if (!connection || index.status === 'building' || index.status === 'ready') return;
        const workspace = workspaceGeneration;
        set({ index: { status: 'building' } });
        buildFileIndex(connection, roots).then(
          (built) => {
            if (workspace === workspaceGeneration) set({ index: { status: 'ready', ...built } });
          },
          (error: unknown) => {
            if (workspace === workspaceGeneration) set({ index: { status: 'error', message: errorText(error) } });
          },
        );
      },

      createFile(folder, name) {
        const problem = nameProblem(name);
        if (problem) return Promise.resolve(problem);
        const path = joinPath(folder, name.trim());
        return operation(async (connection) => {
          await connection.write(path, '', null);
          void loadFolder(parentOf(path));
          expand(folder);
          get().openFile(path);
        });
      },

      createFolder(folder, name) {
        const problem = nameProblem(name);
        if (problem) return Promise.resolve(problem);
        const path = joinPath(folder, name.trim());
        return operation(async (connection) => {
          await connection.mkdir(path);
          void loadFolder(parentOf(path));
          expand(folder);
        });
      },

      rename(path, newName) {
        const problem = nameProblem(newName);
        if (problem) return Promise.resolve(problem);
        const destination = joinPath(parentOf(path), newName.trim());
        if (destination === path) return Promise.resolve(null);
        return operation(async (connection) => {
          await connection.rename(path, destination);
          const move = (p: string) => (covers(path, p) ? reprefix(p, path, destination) : p);
          for (const file of get().open) if (covers(path, file.path)) bump(fileGenerations, file.path);
          set((s) => ({
            open: s.open.map((file) => ({ ...file, path: move(file.path) })),
            active: s.active === null ? null : move(s.active),
            expanded: s.expanded.map(move),
          }));
          tellFolders();
          void loadFolder(parentOf(path));
          if (parentOf(destination) !== parentOf(path)) void loadFolder(parentOf(destination));
          for (const folder of get().expanded) if (covers(destination, folder)) void loadFolder(folder);
        });
      },

      async download(path) {
        const connection = deps.connection();
        if (!connection) return NOT_CONNECTED;
        try {
          deps.saveBlob(await connection.download(path), baseNameOf(path));
          return null;
        } catch (error) {
          return error instanceof TooLarge ? DOWNLOAD_TOO_LARGE : operationMessage(error);
        }
      },

      upload(folder, files) {
        return operation(async (connection) => {
          for (const file of files) {
            const path = joinPath(folder, file.name);
            await connection.upload(path, file);
            const open = fileState(path);
            if (open && !hasDraft(open)) void readFile(path);
          }
          void loadFolder(folder);
          expand(folder);
        });
      },

      async takenNames(folder, names) {
        const connection = deps.connection();
        if (!connection) return { problem: NOT_CONNECTED };
        const wanted = new Set(names);
        const taken = new Set<string>();
        try {
          let cursor: string | undefined;
          let truncated = false;
          do {
            const listing = await connection.tree(folder, { depth: 1, ...(cursor !== undefined ? { cursor } : {}) });
            for (const entry of listing.entries) if (entry.type !== 'directory' && wanted.has(entry.name)) taken.add(entry.name);
            truncated = listing.truncated;
            cursor = listing.cursor;
          } while (cursor !== undefined);
          // A folder too large to list whole: ask the file itself.
          if (truncated) {
            for (const name of wanted) {
              if (taken.has(name)) continue;
              const found = await connection.read(joinPath(folder, name)).then(
                () => true,
                (error: unknown) => (error instanceof IdeFileError && error.status === 404 ? false : Promise.reject(error)),
              );
              if (found) taken.add(name);
            }
          }
        } catch (error) {
          if (error instanceof IdeFileError && error.status === 404) return { taken: [] };
          return { problem: operationMessage(error) };
        }
        return { taken: names.filter((name) => taken.has(name)) };
      },

      remove(path, isFolder) {
        return operation(async (connection) => {
          await connection.remove(path, { recursive: isFolder });
          const { open, active } = get();
          const rest = open.filter((file) => !covers(path, file.path));
          set({
            open: rest,
            active: active !== null && covers(path, active) ? (rest[rest.length - 1]?.path ?? null) : active,
            expanded: get().expanded.filter((folder) => !covers(path, folder)),
          });
          tellFolders();
          void loadFolder(parentOf(path));
        });
      },
    };
  });

  // Every change of a draft goes to storage at once (a closed window gives the page no last
  // word); a draft that goes away with a save, a reload or a discard goes from storage too.
  const drafts = deps.drafts;
  if (drafts) {
    let kept = new Map<string, Draft>();
    store.subscribe((state, previous) => {
      if (state.open === previous.open && state.snapshots === previous.snapshots && state.taskId === previous.taskId && state.workspaceId === previous.workspaceId) return;
      const now = draftsIn(state);
      for (const [key, draft] of now) {
        const before = kept.get(key);
        if (before && before.text === draft.text && before.etag === draft.etag) continue;
        if (drafts.keep(draft.task, draft.path, draft.text, draft.etag)) unkept.delete(key);
        else unkept.add(key);
      }
      for (const [key, draft] of kept) {
        if (now.has(key)) continue;
        drafts.drop(draft.task, draft.path);
        unkept.delete(key);
      }
      kept = now;
    });
  }
  return store;
}

let pageStore: StoreApi<EditorState> | null = null;

/** After a save the shown task's changes are fetched again. */
function refreshShownChanges(): void {
  const threadId = ideConnectionStore().getState().threadId;
  if (threadId === null) return;
  localChanges.invalidate(threadId);
  void diffStore().getState().fetchDiff(threadId);
}

export function editorStore(): StoreApi<EditorState> {
  if (pageStore) return pageStore;
  const store = createEditorStore({
    connection: () => ideConnectionStore().getState().connection,
    afterSave: refreshShownChanges,
    saveBlob: saveBlobThroughLink,
    drafts: createDraftStore(),
  });
  // The window asks before unloading only while a draft could not be kept.
  provideUnkeptDrafts(() => store.getState().hasUnkeptDrafts());
  pageStore = store;
  return store;
}

export function useEditorStore<T>(selector: (state: EditorState) => T): T {
  return useStore(editorStore(), selector);
}
