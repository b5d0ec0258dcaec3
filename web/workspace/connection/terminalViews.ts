// The seam between a workspace connection and the terminal views it creates.
// The terminal module registers its classes here; connections build views
// through it without depending on how a view speaks to its terminal.
import type { LocalWorkspaceBridge } from '../../shell';
import type { OpenTerminalOptions, TerminalConnection } from './types';

export interface WebSocketLike {
  readonly readyState: number;
  binaryType: BinaryType;
  onopen: ((event: Event) => void) | null;
  onmessage: ((event: MessageEvent) => void) | null;
  onclose: ((event: CloseEvent) => void) | null;
  onerror: ((event: Event) => void) | null;
  send(data: string | ArrayBufferLike | ArrayBufferView | Blob): void;
  close(code?: number, reason?: string): void;
}

export type WebSocketClass = new (url: string) => WebSocketLike;

export const SOCKET_OPEN = 1;

/** What a cloud terminal view needs of the cloud connection that made it. */
export interface TerminalHost {
  attachUrl(name: string, size: { cols: number; rows: number }): Promise<string>;
  WebSocket: WebSocketClass;
  backoff: { initialMs: number; maxMs: number };
  pingMs: number;
  random(): number;
  forget(view: TerminalConnection): void;
}

export interface CloudTerminalView extends TerminalConnection {
  connect(): Promise<void>;
  refreshToken(token: string): void;
}

export interface LocalTerminalView extends TerminalConnection {
  connect(): Promise<void>;
}

export interface TerminalViewFactory {
  cloud(name: string, options: { cols: number; rows: number }, host: TerminalHost): CloudTerminalView;
  local(bridge: LocalWorkspaceBridge, root: string, options: OpenTerminalOptions, forget: () => void): LocalTerminalView;
}

let registered: TerminalViewFactory | null = null;

export function registerTerminalViews(factory: TerminalViewFactory | null): void {
  registered = factory;
}

export function terminalViews(): TerminalViewFactory {
  if (!registered) throw new Error('Terminals are not available in this build');
  return registered;
}
