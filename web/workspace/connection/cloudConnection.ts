import { ConnectionBase } from './connectionBase';
import { EtagMismatch, IdeFileError, IdeUnavailable, TicketRefusedError, TooLarge, WorkspaceLocked } from './errors';
import { ideBridgeRoutes as routes, ideCloseCodes, sessionIdOf, toIdeSession, type IdeSession } from './ideSession';
import { SOCKET_OPEN, terminalViews, type CloudTerminalView, type WebSocketClass, type WebSocketLike } from './terminalViews';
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

export type SessionSource = (options: { sessionId?: string }) => Promise<unknown>;

export interface CloudIdeOptions {
  session: SessionSource;
  fetch?: typeof fetch;
  WebSocket?: WebSocketClass;
  backoff?: { initialMs: number; maxMs: number };
  pingMs?: number;
  activityMs?: number;
  random?: () => number;
  now?: () => number;
}

const REFRESH_MIN_MS = 5_000;
const REFRESH_DEFAULT_MS = 420_000;
const REFRESH_RETRY_MS = 30_000;

type Raw = Record<string, unknown>;
const trimSlash = (url: string) => url.replace(/\/+$/, '');

function lockOf(value: unknown): WorkspaceLock {
  const raw = (typeof value === 'object' && value !== null ? value : {}) as Raw;
  const holder = raw.holder === 'agent' ? 'agent' : null;
  return holder && typeof raw.runId === 'string' ? { holder, runId: raw.runId } : { holder };
}

async function bodyOf(response: Response): Promise<Raw> {
  try {
    const value: unknown = await response.json();
    return typeof value === 'object' && value !== null ? (value as Raw) : {};
  } catch {
    return {};
  }
}

/** The error of a REST answer that is not ok. */
export async function restError(response: Response, label: string): Promise<Error> {
  const body = await bodyOf(response);
  const detail = (typeof body.error === 'object' && body.error !== null ? body.error : {}) as Raw;
  const field = (name: string): unknown => body[name] ?? detail[name];
  const code = typeof detail.code === 'string' ? detail.code : typeof body.error === 'string' ? body.error : 'error';
  const message = typeof detail.message === 'string' ? detail.message : `${label}: ${String(response.status)}`;
  const etag = field('etag');
  const size = field('size');
  switch (response.status) {
    case 412:
      return new EtagMismatch(label, typeof etag === 'string' ? etag : '');
    case 423:
      return new WorkspaceLocked(message);
    case 413:
      return new TooLarge(typeof size === 'number' ? size : 0, field('binary') === true, message);
    default:
      return new IdeFileError(response.status, code, message);
  }
}

/** The workspace of a cloud task, through the cloud workspace bridge. */
export class CloudIdeConnection extends ConnectionBase implements WorkspaceConnection {
  private readonly fetchImpl: typeof fetch;
  private readonly WS: WebSocketClass;
  private readonly backoff: { initialMs: number; maxMs: number };
  private readonly pingMs: number;
  private readonly activityMs: number;
  private readonly random: () => number;
  private readonly now: () => number;

  private session: IdeSession | null = null;
  private sessionId: string | undefined;
  private seq: number | null = null;
  /** The workspace whose events `seq` counts: kept apart from the session, which a refused ticket drops. */
  private seqWorkspace: string | null = null;
  private attempt = 0;
  private socket: WebSocketLike | null = null;
  private openGeneration = 0;
  private missedPongs = 0;
  private lastActivity = Number.NEGATIVE_INFINITY;
  private folders: string[] = [];
  private readonly views = new Set<CloudTerminalView>();
  private refreshTimer: ReturnType<typeof setTimeout> | undefined;
  private reconnectTimer: ReturnType<typeof setTimeout> | undefined;
  private pingTimer: ReturnType<typeof setInterval> | undefined;

  constructor(private readonly options: CloudIdeOptions) {
    super();
    this.fetchImpl = options.fetch ?? ((input, init) => window.fetch(input, init));
    this.WS = options.WebSocket ?? (window.WebSocket as unknown as WebSocketClass);
    this.backoff = options.backoff ?? { initialMs: 500, maxMs: 15_000 };
    this.pingMs = options.pingMs ?? 25_000;
    this.activityMs = options.activityMs ?? 30_000;
    this.random = options.random ?? Math.random;
    this.now = options.now ?? Date.now;
  }

  // Session and token refresh

  private async newSession(): Promise<IdeSession> {
    const raw = await this.options.session(this.sessionId !== undefined ? { sessionId: this.sessionId } : {});
    const session = toIdeSession(raw);
    const sessionId = sessionIdOf(session.token);
    if (this.seqWorkspace !== null && this.seqWorkspace !== session.workspaceId) this.seq = 0;
    this.seqWorkspace = session.workspaceId;
    this.session = session;
    this.sessionId = sessionId;
    this.info = {
      workspaceId: session.workspaceId,
      root: session.root,
      repos: session.repos,
      capabilities: session.capabilities,
      scopes: session.scopes,
    };
    this.scheduleRefresh(session);
    return session;
  }

  private scheduleRefresh(session: IdeSession): void {
    clearTimeout(this.refreshTimer);
    const at = session.refreshAfter !== undefined ? Date.parse(session.refreshAfter) : Number.NaN;
    const delay = Number.isNaN(at) ? REFRESH_DEFAULT_MS : Math.max(REFRESH_MIN_MS, at - this.now());
    this.refreshTimer = setTimeout(() => void this.refreshToken(), delay);
  }

  private async refreshToken(): Promise<void> {
    if (this.closed) return;
    try {
      const session = await this.newSession();
      if (this.closed) return;
      this.send({ type: 'token.refresh', token: session.token });
      for (const view of this.views) view.refreshToken(session.token);
    } catch (error) {
      if (this.closed) return;
      if (error instanceof IdeUnavailable) {
        this.setState({ status: 'unavailable', reason: error.reason });
        this.dropSocket(1000, 'unavailable');
        return;
      }
      this.refreshTimer = setTimeout(() => void this.refreshToken(), REFRESH_RETRY_MS);
    }
  }

  // The events socket

  /** Opens (or reopens) the events socket. */
  async open(kind: 'connecting' | 'reconnecting'): Promise<void> {
    if (this.closed) return;
    const generation = ++this.openGeneration;
    const stale = () => this.closed || generation !== this.openGeneration;
    this.setState({ status: kind });
    let session: IdeSession;
    try {
      session = kind === 'connecting' && this.session ? this.session : await this.newSession();
    } catch (error) {
      if (stale()) return;
      if (error instanceof IdeUnavailable) {
        this.setState({ status: 'unavailable', reason: error.reason });
        return;
      }
      this.reconnectLater();
      return;
    }
    if (stale()) return;
    let ticket: string;
    try {
      ticket = await this.ticket(session, { purpose: 'events' });
    } catch {
      if (stale()) return;
      this.reconnectLater();
      return;
    }
    if (stale()) return;
    const url = `${trimSlash(session.bridgeUrl).replace(/^http/, 'ws')}${routes.events(session.workspaceId, ticket)}`;
    const socket = new this.WS(url);
    this.socket = socket;
    socket.onmessage = (event) => {
      if (this.socket === socket && typeof event.data === 'string') this.onFrame(event.data);
    };
    socket.onclose = (event) => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.stopPing();
      this.onSocketClosed(event.code);
    };
  }

  private async ticket(session: IdeSession, body: Raw): Promise<string> {
    const response = await this.fetchImpl(`${trimSlash(session.bridgeUrl)}${routes.tickets(session.workspaceId)}`, {
      method: 'POST',
      headers: { authorization: `Bearer ${session.token}`, 'content-type': 'application/json' },
      body: JSON.stringify(body),
    });
    if (response.status === 401 || response.status === 403) {
      if (this.session === session) this.session = null;
      throw new TicketRefusedError(response.status);
    }
    if (!response.ok) throw new Error(`ticket failed (${String(response.status)})`);
    const answer = await bodyOf(response);
    if (typeof answer.ticket !== 'string') throw new Error('ticket failed (no ticket)');
    return answer.ticket;
  }

  private onFrame(text: string): void {
    let frame: Raw;
    try {
      const value: unknown = JSON.parse(text);
      if (typeof value !== 'object' || value === null) return;
      frame = value as Raw;
    } catch {
      return;
    }
    if (frame.type === 'hello') {
      this.onHello(frame);
      return;
    }
    if (frame.type === 'pong') {
      this.missedPongs = 0;
      return;
    }
    if (typeof frame.seq === 'number' && (this.seq === null || frame.seq > this.seq)) this.seq = frame.seq;
    switch (frame.type) {
      case 'lock.changed':
        this.setLock(lockOf(frame.lock));
        return;
      case 'workspace.pausing':
        this.setState({ status: 'paused', ...(typeof frame.reason === 'string' ? { reason: frame.reason } : {}) });
        return;
      case 'session.idle':
        this.setState({ status: 'idle' });
        return;
      case 'session.revoked':
        this.setState({ status: 'revoked' });
        return;
      case 'files.changed':
        if (Array.isArray(frame.events)) this.fileEvents.emit(frame.events as FileChangeEvent[]);
        return;
      case 'files.resync':
        this.resyncEvents.emit(typeof frame.path === 'string' ? frame.path : undefined);
        return;
      case 'git.changed':
        if (Array.isArray(frame.repos)) this.gitEvents.emit(frame.repos.filter((r): r is string => typeof r === 'string'));
        return;
      case 'error':
        if (frame.code === 'resync') this.resyncEvents.emit(undefined);
        return;
      default:
        return;
    }
  }

  private onHello(frame: Raw): void {
    const helloSeq = typeof frame.seq === 'number' ? frame.seq : 0;
    this.attempt = 0;
    this.setLock(lockOf(frame.lock));
    this.setState({ status: 'ready' });
    this.startPing();
    if (this.folders.length > 0) this.send({ type: 'watch.paths', paths: this.folders });
    if (this.seq === null) {
      this.seq = helloSeq;
    } else if (helloSeq < this.seq) {
      this.seq = helloSeq;
      this.resyncEvents.emit(undefined);
    } else {
      this.send({ type: 'resume', lastSeq: this.seq });
    }
  }

  private onSocketClosed(code: number): void {
    if (this.closed) return;
    switch (code) {
      case ideCloseCodes.revoked:
        clearTimeout(this.refreshTimer);
        this.setState({ status: 'revoked' });
        return;
      case ideCloseCodes.idle:
        this.setState({ status: 'idle' });
        return;
      case ideCloseCodes.pausing:
        if (this.state.status !== 'paused') this.setState({ status: 'paused' });
        return;
      case ideCloseCodes.tokenExpired:
        void this.open('reconnecting');
        return;
      default:
        this.reconnectLater();
    }
  }

  private reconnectLater(): void {
    if (this.closed) return;
    this.setState({ status: 'reconnecting' });
    clearTimeout(this.reconnectTimer);
    const delay = Math.min(this.backoff.maxMs, this.backoff.initialMs * 2 ** this.attempt) * (0.5 + this.random() / 2);
    this.attempt += 1;
    this.reconnectTimer = setTimeout(() => void this.open('reconnecting'), delay);
  }

  private startPing(): void {
    this.stopPing();
    this.missedPongs = 0;
    this.pingTimer = setInterval(() => {
      if (this.missedPongs >= 2) {
        this.dropSocket(ideCloseCodes.noPong, 'no pong');
        this.reconnectLater();
        return;
      }
      this.missedPongs += 1;
      this.send({ type: 'ping' });
    }, this.pingMs);
  }

  private stopPing(): void {
    clearInterval(this.pingTimer);
    this.pingTimer = undefined;
  }

  /** Closes the current socket as the page; its close event is not handled. */
  private dropSocket(code: number, reason: string): void {
    const socket = this.socket;
    this.socket = null;
    this.stopPing();
    if (!socket) return;
    try {
      socket.close(code, reason);
    } catch {
      // Already closing.
    }
  }

  private send(frame: Raw): void {
    const socket = this.socket;
    if (!socket || socket.readyState !== SOCKET_OPEN) return;
    socket.send(JSON.stringify(frame));
  }

  activity(): void {
    const socket = this.socket;
    if (!socket || socket.readyState !== SOCKET_OPEN) return;
    const now = this.now();
    if (now - this.lastActivity < this.activityMs) return;
    this.lastActivity = now;
    this.send({ type: 'activity' });
  }

  showFolders(paths: readonly string[]): void {
    this.folders = [...new Set(paths)];
    this.send({ type: 'watch.paths', paths: this.folders });
  }

  reconnect(): Promise<void> {
    if (this.closed) return Promise.resolve();
    this.attempt = 0;
    clearTimeout(this.reconnectTimer);
    this.dropSocket(1000, 'reconnect');
    return this.open(this.state.status === 'connecting' ? 'connecting' : 'reconnecting');
  }

  close(): void {
    if (this.closed) return;
    for (const view of [...this.views]) view.detach();
    this.views.clear();
    this.openGeneration += 1;
    clearTimeout(this.refreshTimer);
    clearTimeout(this.reconnectTimer);
    this.dropSocket(1000, 'closed');
    this.finishClose();
  }

  // REST

  private async currentSession(): Promise<IdeSession> {
    return this.session ?? (await this.newSession());
  }

  private async rest(method: string, route: (ws: string) => string, label: string, init: { body?: BodyInit; headers?: Record<string, string> } = {}): Promise<Response> {
    let session = await this.currentSession();
    for (let attempt = 0; ; attempt += 1) {
      const response = await this.fetchImpl(`${trimSlash(session.bridgeUrl)}${route(session.workspaceId)}`, {
        method,
        headers: { ...init.headers, authorization: `Bearer ${session.token}` },
        ...(init.body !== undefined ? { body: init.body } : {}),
      });
      if (response.status === 401 && attempt === 0) {
        session = await this.newSession();
        continue;
      }
      if (!response.ok) throw await restError(response, label);
      return response;
    }
  }

  private json(method: string, route: (ws: string) => string, label: string, body: unknown): Promise<Response> {
    return this.rest(method, route, label, { body: JSON.stringify(body), headers: { 'content-type': 'application/json' } });
  }

  async tree(path: string, options: { depth?: number; cursor?: string } = {}): Promise<TreeListing> {
    const response = await this.rest('GET', (ws) => routes.tree(ws, path, options.depth, options.cursor), path);
    return (await response.json()) as TreeListing;
  }

  async read(path: string): Promise<ReadResult> {
    let response: Response;
    try {
      response = await this.rest('GET', (ws) => routes.content(ws, path), path);
    } catch (error) {
      if (error instanceof TooLarge) return { tooLarge: true, size: error.size, binary: error.binary };
      throw error;
    }
    if ((response.headers.get('content-type') ?? '').includes('application/json')) {
      const body = (await response.json()) as { text: string; etag: string; size: number };
      return { text: body.text, etag: body.etag, size: body.size };
    }
    const text = await response.text();
    return { text, etag: response.headers.get('etag') ?? '', size: new TextEncoder().encode(text).length };
  }

  private async etagOf(response: Response): Promise<WriteResult> {
    const body = await bodyOf(response);
    return { etag: typeof body.etag === 'string' ? body.etag : (response.headers.get('etag') ?? '') };
  }

  async write(path: string, text: string, etag: string | null): Promise<WriteResult> {
    const headers: Record<string, string> = { 'content-type': 'text/plain; charset=utf-8' };
    if (etag === null) headers['if-none-match'] = '*';
    else headers['if-match'] = etag;
    return this.etagOf(await this.rest('PUT', (ws) => routes.content(ws, path), path, { body: text, headers }));
  }

  async mkdir(path: string): Promise<void> {
    await this.json('POST', (ws) => routes.mkdir(ws), path, { path });
  }

  async rename(from: string, to: string, options: { overwrite?: boolean } = {}): Promise<void> {
    await this.json('POST', (ws) => routes.rename(ws), from, { from, to, overwrite: options.overwrite === true });
  }

  async remove(path: string, options: { recursive?: boolean } = {}): Promise<void> {
    await this.rest('DELETE', (ws) => routes.remove(ws, path, options.recursive === true), path);
  }

  async download(path: string): Promise<Blob> {
    return (await this.rest('GET', (ws) => routes.raw(ws, path), path)).blob();
  }

  async upload(path: string, data: Uint8Array | Blob): Promise<WriteResult> {
    const body: BodyInit = data instanceof Blob ? data : new Blob([data as Uint8Array<ArrayBuffer>]);
    return this.etagOf(
      await this.rest('PUT', (ws) => routes.raw(ws, path), path, { body, headers: { 'content-type': 'application/octet-stream' } }),
    );
  }

  // Terminals

  async terminals(): Promise<TerminalInfo[]> {
    const body = await bodyOf(await this.rest('GET', (ws) => routes.terminals(ws), 'terminals'));
    return Array.isArray(body.terminals) ? (body.terminals as TerminalInfo[]) : [];
  }

  async openTerminal(options: OpenTerminalOptions): Promise<TerminalConnection> {
    const session = await this.currentSession();
    const primary = session.repos.find((repo) => repo.primary) ?? session.repos[0];
    const cwd = options.cwd ?? primary?.path;
    const request = {
      ...(options.name !== undefined ? { name: options.name } : {}),
      ...(cwd !== undefined ? { cwd } : {}),
      cols: options.cols,
      rows: options.rows,
    };
    const answer = await bodyOf(await this.json('POST', (ws) => routes.terminals(ws), 'terminals', request));
    const name = typeof answer.name === 'string' ? answer.name : (options.name ?? '');
    const view = terminalViews().cloud(name, { cols: options.cols, rows: options.rows }, {
      attachUrl: async (terminal, size) => {
        const current = await this.currentSession();
        const ticket = await this.ticket(current, { purpose: 'terminal', name: terminal });
        const base = trimSlash(current.bridgeUrl).replace(/^http/, 'ws');
        return `${base}${routes.terminalAttach(current.workspaceId, terminal, ticket, size.cols, size.rows)}`;
      },
      WebSocket: this.WS,
      backoff: this.backoff,
      pingMs: this.pingMs,
      random: this.random,
      forget: (forgotten) => {
        this.views.delete(forgotten as CloudTerminalView);
      },
    });
    this.views.add(view);
    void view.connect();
    return view;
  }

  async closeTerminal(name: string): Promise<void> {
    await this.rest('DELETE', (ws) => routes.terminal(ws, name), name);
  }
}

/** Opens a cloud connection and waits until its first attempt has settled. */
export async function openCloudIdeConnection(options: CloudIdeOptions): Promise<CloudIdeConnection> {
  const connection = new CloudIdeConnection(options);
  await connection.open('connecting');
  if (connection.state.status === 'connecting') {
    await new Promise<void>((resolve) => {
      const stop = connection.onState(() => {
        stop();
        resolve();
      });
    });
  }
  return connection;
}
