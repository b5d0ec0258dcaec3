import { WorkspaceEmitter } from '../connection/emitter';
import { EtagMismatch, IdeFileError, TooLarge, WorkspaceLocked } from '../connection/errors';
import type {
  ConnectionState,
  FileChangeEvent,
  ReadResult,
  TerminalConnection,
  TreeEntry,
  TreeListing,
  WorkspaceConnection,
  WorkspaceInfo,
  WorkspaceLock,
} from '../connection/types';

/**
 * A workspace held in memory, with the host's rules for entity tags, listing
 * order and errors. `outside*` change files the way another program would.
 */
export class MemoryWorkspace implements WorkspaceConnection {
  state: ConnectionState = { status: 'ready' };
  lock: WorkspaceLock = { holder: null };
  info: WorkspaceInfo;
  files = new Map<string, { text: string; version: number; binary?: boolean; size?: number }>();
  folders = new Set<string>();
  shownFolders: string[] = [];
  pageSize = 5000;
  calls: string[] = [];
  private version = 0;
  private readonly fileEvents = new WorkspaceEmitter<[FileChangeEvent[]]>();
  private readonly resyncEvents = new WorkspaceEmitter<[string | undefined]>();

  constructor(readonly root = '/w', seed: Record<string, string> = {}) {
    this.folders.add(root);
    this.info = {
      workspaceId: `local:${root}`,
      root,
      repos: [{ path: root, slug: root.split('/').pop() ?? root, primary: true }],
      capabilities: { terminal: false, watch: true, git: false, ports: false },
      scopes: ['files:read', 'files:write'],
    };
    for (const [path, text] of Object.entries(seed)) this.put(path, text);
  }

  private put(path: string, text: string): void {
    const parts = path.split('/');
    for (let i = 2; i < parts.length; i += 1) this.folders.add(parts.slice(0, i).join('/'));
    this.files.set(path, { text, version: ++this.version });
  }

  etagOf(path: string): string {
    const file = this.files.get(path);
    return file ? `"${String(file.version)}-${String(file.text.length)}"` : '';
  }

  /** Another program writes the file; the watcher's report follows. */
  outsideWrite(path: string, text: string): void {
    const existed = this.files.has(path);
    this.put(path, text);
    this.fileEvents.emit([{ kind: existed ? 'modify' : 'create', path, isDir: false }]);
  }

  outsideDelete(path: string): void {
    this.files.delete(path);
    this.fileEvents.emit([{ kind: 'delete', path, isDir: false }]);
  }

  emitResync(path?: string): void {
    this.resyncEvents.emit(path);
  }

  onState = () => () => {};
  onLock = () => () => {};
  onResync = (listener: (path?: string) => void) => this.resyncEvents.on(listener);
  onFiles = (listener: (events: FileChangeEvent[]) => void) => this.fileEvents.on(listener);
  onGit = () => () => {};
  activity(): void {}
  showFolders(paths: readonly string[]): void {
    this.shownFolders = [...paths];
  }
  async reconnect(): Promise<void> {}
  close(): void {}

  private entries(folder: string): TreeEntry[] {
    const below = (path: string) => path.startsWith(`${folder}/`) && !path.slice(folder.length + 1).includes('/');
    const dirs = [...this.folders].filter(below).sort();
    const files = [...this.files.keys()].filter(below).sort();
    const entry = (path: string, type: 'directory' | 'file'): TreeEntry => ({
      name: path.slice(path.lastIndexOf('/') + 1),
      path,
      type,
      size: type === 'file' ? (this.files.get(path)?.text.length ?? 0) : 0,
      mtime: '2026-01-01T00:00:00.000Z',
      ...(type === 'directory' && path.endsWith('/node_modules') ? { heavy: true } : {}),
    });
    return [...dirs.map((d) => entry(d, 'directory')), ...files.map((f) => entry(f, 'file'))];
  }

  async tree(path: string, options: { depth?: number; cursor?: string } = {}): Promise<TreeListing> {
    this.calls.push(`tree ${path} ${String(options.depth ?? 1)} ${options.cursor ?? ''}`);
    if (!this.folders.has(path)) throw new IdeFileError(404, 'not_found', `${path} not found`);
    const depth = Math.min(3, Math.max(1, options.depth ?? 1));
    const all: TreeEntry[] = [];
    let level: [string, number][] = [[path, 1]];
    while (level.length > 0) {
      const next: [string, number][] = [];
      for (const [folder, d] of level) {
        for (const entry of this.entries(folder)) {
          all.push(entry);
          if (entry.type === 'directory' && !entry.heavy && d < depth) next.push([entry.path, d + 1]);
        }
      }
      level = next;
    }
    const start = Number(options.cursor ?? 0);
    const end = Math.min(all.length, start + this.pageSize);
    return { path, entries: all.slice(start, end), ...(start + this.pageSize < all.length ? { cursor: String(end) } : {}), truncated: false };
  }

  async read(path: string): Promise<ReadResult> {
    this.calls.push(`read ${path}`);
    const file = this.files.get(path);
    if (!file) throw new IdeFileError(404, 'not_found', `${path} not found`);
    if (file.binary || (file.size ?? 0) > 5 * 1024 * 1024) return { tooLarge: true, size: file.size ?? file.text.length, binary: file.binary === true };
    return { text: file.text, etag: this.etagOf(path), size: file.text.length };
  }

  private checkLock(): void {
    if (this.lock.holder !== null) throw new WorkspaceLocked();
  }

  async write(path: string, text: string, etag: string | null): Promise<{ etag: string }> {
    this.calls.push(`write ${path} ${etag ?? 'null'}`);
    this.checkLock();
    if (this.folders.has(path)) throw new IdeFileError(409, 'conflict', `${path} is a folder`);
    const current = this.files.has(path) ? this.etagOf(path) : null;
    if (current !== null && etag !== current) throw new EtagMismatch(path, current);
    if (current === null && etag !== null) throw new EtagMismatch(path, '');
    this.put(path, text);
    return { etag: this.etagOf(path) };
  }

  async mkdir(path: string): Promise<void> {
    this.checkLock();
    if (this.files.has(path)) throw new IdeFileError(409, 'conflict', `${path} is a file`);
    const parts = path.split('/');
    for (let i = 2; i <= parts.length; i += 1) this.folders.add(parts.slice(0, i).join('/'));
  }

  async rename(from: string, to: string): Promise<void> {
    this.checkLock();
    if (this.files.has(to) || this.folders.has(to)) throw new IdeFileError(409, 'conflict', `${to} already exists`);
    const move = (p: string) => (p === from || p.startsWith(`${from}/`) ? to + p.slice(from.length) : p);
    this.files = new Map([...this.files].map(([p, f]) => [move(p), f]));
    this.folders = new Set([...this.folders].map(move));
  }

  async remove(path: string): Promise<void> {
    this.checkLock();
    const inside = (p: string) => p === path || p.startsWith(`${path}/`);
    for (const p of [...this.files.keys()]) if (inside(p)) this.files.delete(p);
    for (const p of [...this.folders]) if (inside(p)) this.folders.delete(p);
  }

  async download(path: string): Promise<Blob> {
    const file = this.files.get(path);
    if (!file) throw new IdeFileError(404, 'not_found', `${path} not found`);
    if ((file.size ?? 0) > 94_371_840) throw new TooLarge(file.size ?? 0, false, `${path} is larger than 90 MB`);
    return new Blob([file.text]);
  }

  async upload(path: string, data: Uint8Array | Blob): Promise<{ etag: string }> {
    this.checkLock();
    const bytes = data instanceof Blob ? new Uint8Array(await data.arrayBuffer()) : data;
    this.put(path, new TextDecoder().decode(bytes));
    return { etag: this.etagOf(path) };
  }

  async terminals() {
    return [];
  }

  async openTerminal(): Promise<TerminalConnection> {
    throw new Error('no terminals here');
  }

  async closeTerminal(): Promise<void> {}
}
