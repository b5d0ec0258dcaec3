// The one interface through which the page reaches a task's workspace, on this
// computer or in the cloud.

export type ConnectionStatus =
  | 'connecting'
  | 'ready'
  | 'reconnecting'
  | 'idle'
  | 'paused'
  | 'revoked'
  | 'unavailable'
  | 'closed';

export interface ConnectionState {
  status: ConnectionStatus;
  reason?: string;
}

export interface WorkspaceLock {
  holder: null | 'agent';
  runId?: string;
}

export interface WorkspaceRepo {
  path: string;
  slug: string;
  primary: boolean;
  baseBranch?: string;
}

export interface WorkspaceCapabilities {
  terminal: boolean;
  watch: boolean;
  git: boolean;
  ports: boolean;
}

export interface WorkspaceInfo {
  workspaceId: string;
  root: string;
  repos: WorkspaceRepo[];
  capabilities: WorkspaceCapabilities;
  scopes: string[];
}

export type FileChangeKind = 'create' | 'modify' | 'delete' | 'move';

/** One changed path, as the watcher reports it. */
export interface FileChangeEvent {
  kind: FileChangeKind;
  path: string;
  from?: string;
  isDir: boolean;
}

export type TreeEntryType = 'directory' | 'file' | 'symlink';

export interface TreeEntry {
  name: string;
  path: string;
  type: TreeEntryType;
  size: number;
  mtime: string;
  target?: string;
  heavy?: boolean;
}

export interface TreeListing {
  path: string;
  entries: TreeEntry[];
  cursor?: string;
  truncated: boolean;
}

export type ReadResult =
  | { text: string; etag: string; size: number; tooLarge?: undefined }
  | { tooLarge: true; size: number; binary: boolean };

export interface WriteResult {
  etag: string;
}

export interface TerminalInfo {
  name: string;
  alive: boolean;
  /** How many views are attached to the terminal. */
  attached: number;
  cwd: string;
}

export interface OpenTerminalOptions {
  name?: string;
  cwd?: string;
  cols: number;
  rows: number;
}

export type TerminalStatus = 'connecting' | 'open' | 'reconnecting' | 'exited' | 'closed';

/** One attached view of one named terminal (built by the terminal module). */
export interface TerminalConnection {
  readonly name: string;
  readonly persistent: boolean;
  readonly readOnly: boolean;
  readonly status: TerminalStatus;
  readonly reason?: string | undefined;
  onData(listener: (bytes: Uint8Array) => void): () => void;
  /** Output for a consumer that paces the terminal: bytes are acknowledged once it calls `done`. */
  onPacedData?(listener: (bytes: Uint8Array, done: () => void) => void): () => void;
  onStatus(listener: (status: TerminalStatus) => void): () => void;
  onReadOnly(listener: (readOnly: boolean) => void): () => void;
  onExit(listener: (code: number | null) => void): () => void;
  write(data: string | Uint8Array): void;
  resize(cols: number, rows: number): void;
  reconnect(): Promise<void>;
  detach(): void;
}

export interface WorkspaceConnection {
  readonly state: ConnectionState;
  readonly lock: WorkspaceLock;
  readonly info: WorkspaceInfo | null;

  onState(listener: (state: ConnectionState) => void): () => void;
  onLock(listener: (lock: WorkspaceLock) => void): () => void;
  /** A path to reload, or undefined for everything. */
  onResync(listener: (path?: string) => void): () => void;
  onFiles(listener: (events: FileChangeEvent[]) => void): () => void;
  onGit(listener: (repos: string[]) => void): () => void;

  activity(): void;
  showFolders(paths: readonly string[]): void;
  reconnect(): Promise<void>;
  close(): void;

  tree(path: string, options?: { depth?: number; cursor?: string }): Promise<TreeListing>;
  read(path: string): Promise<ReadResult>;
  write(path: string, text: string, etag: string | null): Promise<WriteResult>;
  mkdir(path: string): Promise<void>;
  rename(from: string, to: string, options?: { overwrite?: boolean }): Promise<void>;
  remove(path: string, options?: { recursive?: boolean }): Promise<void>;
  download(path: string): Promise<Blob>;
  upload(path: string, data: Uint8Array | Blob): Promise<WriteResult>;

  terminals(): Promise<TerminalInfo[]>;
  openTerminal(options: OpenTerminalOptions): Promise<TerminalConnection>;
  closeTerminal(name: string): Promise<void>;
}

export const INITIAL_LOCK: WorkspaceLock = { holder: null };
