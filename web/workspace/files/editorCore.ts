// What the editor store's parts (its views, its saving, its file operations) share: the state's
// getters and setters, the generation numbers that drop stale answers, folder loading, file
// reading and the reaction to a change on disk, and how a view shows the draft store's drafts.
import type { StoreApi } from 'zustand';
import { errorText } from '../../shell';
import { IdeFileError } from '../connection/errors';
import type { TreeEntry } from '../connection/types';
import type { Draft, DraftStore } from './draftStore';
import { covers, reprefix } from './paths';
import { FOLDER_LIMIT, hasDraft, isText, taskOf, viewOf, without, type EditorState, type EditorStoreDeps, type OpenFile, type OpenFileState, type TextFile } from './editorState';

export type Tabs = Pick<EditorState, 'open' | 'active' | 'expanded'>;

export interface FollowedPath {
  readonly path: string;
  done(): void;
}

export interface EditorCore {
  get(): EditorState;
  set: StoreApi<EditorState>['setState'];
  deps: EditorStoreDeps;
  drafts: DraftStore;
  nextRevision(): number;
  /** A new view is shown (or none): loads and reads of the one before are dropped. */
  leaveView(): void;
  /** Grows with every view shown: what was asked for under an older one is dropped. */
  viewGeneration(): number;
  /** Reads of `path` still under way are dropped. */
  forgetRead(path: string): void;
  /**
   * Follows a task's file through renames while something is under way for it (a save): `path`
   * is where the file is now. End it with `done`.
   */
  follow(task: string, path: string): FollowedPath;
  /** A task's file or folder was renamed: what follows a path at or below it moves along. */
  renamed(task: string, from: string, to: string): void;
  /**
   * A rename of a task's file or folder is under way; end it with `done` once its answer is
   * applied (the tabs moved, `renamed` told) or it failed.
   */
  renaming(task: string, from: string): { done(): void };
  /**
   * While renames under way cover the followed file, the promise that ends when they have
   * answered (the file is then where they left it); null when none does.
   */
  renamesOf(task: string, file: FollowedPath): Promise<void> | null;
  shownView(): string;
  shownTask(): string;
  fileState(path: string): OpenFileState | undefined;
  setFile(path: string, change: (state: OpenFileState) => OpenFileState): void;
  patchText(path: string, change: (state: TextFile) => TextFile): void;
  /** Changes a text file of `view`, shown or left before. */
  patchTextOf(view: string, path: string, change: (state: TextFile) => TextFile): void;
  /** Changes the tabs and the expanded folders of `view`, shown or left before. */
  changeTabsOf(view: string, change: (tabs: Tabs) => Tabs): void;
  /** The file as the task's view shows it: with the task's draft of it, if any. */
  withDraft(task: string, file: OpenFile): OpenFile;
  tellFolders(): void;
  loadFolder(folder: string): Promise<void>;
  readFile(path: string): Promise<void>;
  diskChange(path: string, deleted: boolean): Promise<void>;
  expand(folder: string): void;
}

/** What a file read for a view with a draft shows: the draft over what the disk has now. */
function withKeptDraft(read: OpenFileState, kept: Draft, revision: () => number): OpenFileState {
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

export function createEditorCore(set: StoreApi<EditorState>['setState'], get: () => EditorState, deps: EditorStoreDeps, drafts: DraftStore): EditorCore {
  let revision = 0;
  let workspaceGeneration = 0;
  const folderGenerations = new Map<string, number>();
  const fileGenerations = new Map<string, number>();
  const bump = (map: Map<string, number>, key: string) => {
    const next = (map.get(key) ?? 0) + 1;
    map.set(key, next);
    return next;
  };

  const followed = new Set<{ task: string; path: string }>();
  const renames = new Set<{ task: string; from: string; answered: Promise<void> }>();
  const renamesUnder = (task: string, path: string) => [...renames].filter((rename) => rename.task === task && covers(rename.from, path));
  async function afterRenames(task: string, file: FollowedPath): Promise<void> {
    let under = renamesUnder(task, file.path);
    while (under.length > 0) {
      await Promise.all(under.map((rename) => rename.answered));
      // A rename asked meanwhile (of the folder the file was moved into, say) is waited for too.
      under = renamesUnder(task, file.path);
    }
  }

  const shownView = () => viewOf(get().workspaceId, get().taskId);
  const shownTask = () => taskOf(get());
  const fileState = (path: string) => get().open.find((file) => file.path === path)?.state;
  const setFile = (path: string, change: (state: OpenFileState) => OpenFileState) =>
    set((s) => ({ open: s.open.map((file) => (file.path === path ? { path, state: change(file.state) } : file)) }));
  const patchText = (path: string, change: (state: TextFile) => TextFile) => setFile(path, (state) => (isText(state) ? change(state) : state));
  const tellFolders = () => deps.connection()?.showFolders(get().expanded);

  function withDraft(task: string, file: OpenFile): OpenFile {
    const state = file.state;
    if (!isText(state)) return file;
    const draft = drafts.get(task, file.path);
    const heldInMemory = draft !== undefined && !draft.kept;
    if (state.draft === draft?.text && (state.heldInMemory === true) === heldInMemory) return file;
    const base = without(state, 'draft', 'heldInMemory');
    return { path: file.path, state: { ...base, ...(draft ? { draft: draft.text } : {}), ...(heldInMemory ? { heldInMemory } : {}) } };
  }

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
    const task = shownTask();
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
    // The task's draft (typed in another view, or kept from before a reload or a restart) comes
    // back over what the disk has now; one equal to the file is no draft any more.
    const kept = drafts.get(task, path);
    if (kept) {
      const shown = withKeptDraft(next, kept, () => ++revision);
      if (shown === next && next.kind === 'text') drafts.clear(task, path, kept.text);
      setFile(path, () => withDraft(task, { path, state: shown }).state);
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

  return {
    get,
    set,
    deps,
    drafts,
    nextRevision: () => ++revision,
    leaveView() {
      workspaceGeneration += 1;
      folderGenerations.clear();
      fileGenerations.clear();
    },
    viewGeneration: () => workspaceGeneration,
    forgetRead: (path) => void bump(fileGenerations, path),
    follow(task, path) {
      const entry = { task, path };
      followed.add(entry);
      return {
        get path() {
          return entry.path;
        },
        done: () => void followed.delete(entry),
      };
    },
    renamed(task, from, to) {
      for (const entry of followed) if (entry.task === task && covers(from, entry.path)) entry.path = reprefix(entry.path, from, to);
    },
    renaming(task, from) {
      let answer = () => {};
      const entry = { task, from, answered: new Promise<void>((resolve) => (answer = resolve)) };
      renames.add(entry);
      return {
        done() {
          renames.delete(entry);
          answer();
        },
      };
    },
    renamesOf: (task, file) => (renamesUnder(task, file.path).length > 0 ? afterRenames(task, file) : null),
    shownView,
    shownTask,
    fileState,
    setFile,
    patchText,
    patchTextOf(view, path, change) {
      if (view === shownView()) {
        patchText(path, change);
        return;
      }
      const snapshot = get().snapshots[view];
      if (!snapshot) return;
      const open = snapshot.open.map((file) => (file.path === path && isText(file.state) ? { path, state: change(file.state) } : file));
      set((s) => ({ snapshots: { ...s.snapshots, [view]: { ...snapshot, open } } }));
    },
    changeTabsOf(view, change) {
      if (view === shownView()) {
        set((s) => change({ open: s.open, active: s.active, expanded: s.expanded }));
        return;
      }
      const snapshot = get().snapshots[view];
      if (!snapshot) return;
      set((s) => ({ snapshots: { ...s.snapshots, [view]: { ...snapshot, ...change({ open: snapshot.open, active: snapshot.active, expanded: snapshot.expanded }) } } }));
    },
    withDraft,
    tellFolders,
    loadFolder,
    readFile,
    diskChange,
    expand,
  };
}
