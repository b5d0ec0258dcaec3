import type { LocalWorkspaceBridge } from '../../shell';
import { ConnectionBase } from './connectionBase';
import { toWorkspaceError, WorkspaceLocked } from './errors';
import { terminalViews, type LocalTerminalView } from './terminalViews';
import type {
  FileChangeEvent,
  OpenTerminalOptions,
  ReadResult,
  TerminalConnection,
  TerminalInfo,
  TreeListing,
  WorkspaceConnection,
  WorkspaceLock,
  WriteResult,
} from './types';

/** Where the agent's hold on a local workspace comes from (the task's status). */
export interface LockSource {
  current(): WorkspaceLock;
  subscribe(listener: (lock: WorkspaceLock) => void): () => void;
}

export interface LocalConnectionOptions {
  root: string;
  bridge: LocalWorkspaceBridge;
  lock?: LockSource;
}

type Raw = Record<string, unknown>;

const LOCAL_SCOPES = ['files:read', 'files:write', 'terminal', 'terminal:write'];

function lastSegment(path: string): string {
  const parts = path.split(/[/\\]/).filter((part) => part !== '');
  return parts[parts.length - 1] ?? path;
}

/** The workspace of a local task: its folder, through the host's workspace commands. */
export class LocalWorkspaceConnection extends ConnectionBase implements WorkspaceConnection {
  private readonly bridge: LocalWorkspaceBridge;
  private root: string;
  private stopWatch: (() => void) | null = null;
  private stopLock: (() => void) | null = null;
  private readonly views = new Set<LocalTerminalView>();
  private generation = 0;

  constructor(options: LocalConnectionOptions) {
    super();
    this.bridge = options.bridge;
    this.root = options.root;
    if (options.lock) {
      this.lock = options.lock.current();
      this.stopLock = options.lock.subscribe((lock) => {
        if (lock.holder === this.lock.holder && lock.runId === this.lock.runId) return;
        this.setLock(lock);
      });
    }
  }

  async open(): Promise<void> {
    if (this.closed) return;
    const generation = ++this.generation;
    this.setState({ status: 'connecting' });
    let opened: Raw;
    try {
      opened = ((await this.bridge.open(this.root)) ?? {}) as Raw;
    } catch (error) {
      if (generation !== this.generation) return;
      const status = typeof error === 'object' && error !== null ? (error as Raw).status : undefined;
      this.setState({ status: 'unavailable', reason: status === 404 ? 'folder_missing' : 'folder_unavailable' });
      return;
    }
    if (generation !== this.generation || this.closed) return;
    const root = typeof opened.root === 'string' ? opened.root : this.root;
    this.root = root;
    this.stopWatch?.();
    this.stopWatch = null;
    let watching = false;
    try {
      const stop = await this.bridge.watch(root, (message) => this.onWatch(message));
      if (generation !== this.generation || this.closed) {
        stop();
        return;
      }
      this.stopWatch = stop;
      watching = true;
    } catch {
      watching = false;
    }
    this.info = {
      workspaceId: `local:${root}`,
      root,
      repos: [{ path: root, slug: typeof opened.name === 'string' ? opened.name : lastSegment(root), primary: true }],
      capabilities: { terminal: true, watch: watching, git: false, ports: false },
      scopes: [...LOCAL_SCOPES],
    };
    this.setState({ status: 'ready' });
  }

  private onWatch(message: unknown): void {
    const raw = (typeof message === 'string' ? safeParse(message) : message) as Raw | null;
    if (!raw || typeof raw !== 'object') return;
    switch (raw.type) {
      case 'files':
        if (Array.isArray(raw.events)) this.fileEvents.emit(raw.events as FileChangeEvent[]);
        return;
      case 'git':
        if (Array.isArray(raw.repos)) this.gitEvents.emit(raw.repos.filter((r): r is string => typeof r === 'string'));
        return;
      case 'resync':
        this.resyncEvents.emit(typeof raw.path === 'string' ? raw.path : undefined);
        return;
      default:
        return;
    }
  }

  async reconnect(): Promise<void> {
    await this.open();
    if (this.state.status === 'ready') this.resyncEvents.emit(undefined);
  }

  activity(): void {}

  showFolders(): void {}

  close(): void {
    if (this.closed) return;
    for (const view of [...this.views]) view.detach();
    this.views.clear();
    this.generation += 1;
    this.stopWatch?.();
    this.stopWatch = null;
    this.stopLock?.();
    this.stopLock = null;
    this.finishClose();
  }

  private checkLock(): void {
    if (this.lock.holder !== null) throw new WorkspaceLocked();
  }

  private async call<T>(label: string, run: () => Promise<unknown>): Promise<T> {
    try {
      return (await run()) as T;
    } catch (error) {
      throw toWorkspaceError(error, label);
    }
  }

  tree(path: string, options: { depth?: number; cursor?: string } = {}): Promise<TreeListing> {
    const args = {
      ...(options.depth !== undefined ? { depth: options.depth } : {}),
      ...(options.cursor !== undefined ? { cursor: options.cursor } : {}),
    };
    return this.call(path, () => this.bridge.tree(this.root, path, args));
  }

  read(path: string): Promise<ReadResult> {
    return this.call(path, () => this.bridge.read(this.root, path));
  }

  async write(path: string, text: string, etag: string | null): Promise<WriteResult> {
    this.checkLock();
    return this.call(path, () => this.bridge.write(this.root, path, text, etag));
  }

  async mkdir(path: string): Promise<void> {
    this.checkLock();
    await this.call(path, () => this.bridge.mkdir(this.root, path));
  }

  async rename(from: string, to: string, options: { overwrite?: boolean } = {}): Promise<void> {
    this.checkLock();
    await this.call(from, () => this.bridge.rename(this.root, from, to, options.overwrite ?? false));
  }

  async remove(path: string, options: { recursive?: boolean } = {}): Promise<void> {
    this.checkLock();
    await this.call(path, () => this.bridge.remove(this.root, path, options.recursive ?? false));
  }

  async download(path: string): Promise<Blob> {
    const bytes = await this.call<Uint8Array>(path, () => this.bridge.download(this.root, path));
    return new Blob([bytes as Uint8Array<ArrayBuffer>]);
  }

  async upload(path: string, data: Uint8Array | Blob): Promise<WriteResult> {
    this.checkLock();
    const bytes = data instanceof Blob ? new Uint8Array(await data.arrayBuffer()) : data;
    return this.call(path, () => this.bridge.upload(this.root, path, bytes));
  }

  async terminals(): Promise<TerminalInfo[]> {
    const list = await this.call<unknown>('terminal', () => this.bridge.terminals(this.root));
    if (!Array.isArray(list)) return [];
    return list.map((item) => {
      const raw = (item ?? {}) as Raw;
      // The host counts the views attached to each terminal.
      const attached = typeof raw.attached === 'number' && Number.isInteger(raw.attached) && raw.attached > 0 ? raw.attached : 0;
      return { name: String(raw.name ?? ''), alive: raw.alive === true, attached, cwd: String(raw.cwd ?? '') };
    });
  }

  async openTerminal(options: OpenTerminalOptions): Promise<TerminalConnection> {
    const view: LocalTerminalView = terminalViews().local(this.bridge, this.root, options, () => {
      this.views.delete(view);
    });
    this.views.add(view);
    try {
      await view.connect();
    } catch (error) {
      this.views.delete(view);
      throw toWorkspaceError(error, options.name ?? 'terminal');
    }
    return view;
  }

  async closeTerminal(name: string): Promise<void> {
    await this.call(name, () => this.bridge.closeTerminal(this.root, name));
  }
}

function safeParse(text: string): unknown {
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}
