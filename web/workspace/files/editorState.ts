// The editor store's state and what its parts share: the types, the texts and the small helpers.
import { errorText } from '../../shell';
import { EtagMismatch, IdeFileError, WorkspaceLocked } from '../connection/errors';
import type { FileChangeEvent, TreeEntry, WorkspaceConnection } from '../connection/types';
import type { DraftStore } from './draftStore';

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
  /** The task's draft of the file, as the draft store holds it (only in the shown view). */
  draft?: string;
  /** The draft lives in memory only: the page's storage did not keep it. */
  heldInMemory?: boolean;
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

/** A view left before: which files it had open and how, but not their drafts (the draft store has those). */
export interface WorkspaceSnapshot {
  /** Whose drafts its files have: the task, or the workspace when no task was named. */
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
  /** Forgets every view and the drafts held in memory (the end of a session). */
  reset(): void;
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
  /** The one home of the drafts; without it they are held in memory by the store alone. */
  drafts?: DraftStore;
}

export const LOCKED_SAVE = 'The agent is working: save again when it finishes.';
export const LOCKED_OPERATION = 'The agent is working: try again when it finishes.';
export const NAME_TAKEN = 'Something with that name already exists.';
export const NOT_CONNECTED = 'Not connected.';
export const DOWNLOAD_TOO_LARGE = 'The file is larger than 90 MB, the download limit.';

export const utf8Length = (text: string) => new TextEncoder().encode(text).length;
export const isText = (state: OpenFileState | undefined): state is TextFile => state?.kind === 'text';
export const hasDraft = (state: OpenFileState | undefined): boolean => isText(state) && state.draft !== undefined;

export function without<T extends object>(value: T, ...keys: (keyof T)[]): T {
  return Object.fromEntries(Object.entries(value).filter(([key]) => !keys.includes(key as keyof T))) as T;
}

export function operationMessage(error: unknown): string {
  if (error instanceof WorkspaceLocked) return LOCKED_OPERATION;
  if (error instanceof EtagMismatch || (error instanceof IdeFileError && error.status === 409)) return NAME_TAKEN;
  return errorText(error);
}

export const freshView = (): Omit<WorkspaceSnapshot, 'roots' | 'task'> => ({ index: { status: 'none' }, folders: {}, expanded: [], open: [], active: null });

/** Whose drafts the shown view holds. */
export const taskOf = (state: Pick<EditorState, 'taskId' | 'workspaceId'>): string => state.taskId ?? state.workspaceId ?? '';
/** The key of a view: one task's use of one workspace. */
export const viewOf = (workspaceId: string | null, taskId: string | null): string => (taskId === null ? (workspaceId ?? '') : `${taskId}\n${workspaceId ?? ''}`);
