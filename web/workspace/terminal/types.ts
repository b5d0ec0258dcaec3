import type { Unsubscribe } from './emitter';

export type TerminalStatus = 'connecting' | 'open' | 'reconnecting' | 'exited' | 'closed';

export interface TerminalSize {
  cols: number;
  rows: number;
}

/**
 * One attached view of one named terminal, on this computer or in a cloud
 * workspace. Listeners of each kind run in the order they subscribed; a
 * status is announced only when it really changes; detach empties every set.
 */
export interface TerminalConnection {
  /** The terminal's name; known after the first successful open. */
  readonly name: string;
  /** The terminal survives the loss of this view. */
  readonly persistent: boolean;
  /** The page may not type (the agent is working in the workspace). */
  readonly readOnly: boolean;
  readonly status: TerminalStatus;
  /** Why it is closed: an error code such as "too_many_sockets", or "revoked", "idle", "paused", "refused", "error". */
  readonly reason: string | undefined;
  onData(listener: (bytes: Uint8Array) => void): Unsubscribe;
  onStatus(listener: (status: TerminalStatus) => void): Unsubscribe;
  onReadOnly(listener: (readOnly: boolean) => void): Unsubscribe;
  onExit(listener: (code: number | null) => void): Unsubscribe;
  write(data: string | Uint8Array): void;
  resize(cols: number, rows: number): void;
  /** Attaches again after a loss. */
  reconnect(): Promise<void>;
  /** Ends this view; the terminal keeps running. */
  detach(): void;
}

/** An entry of a workspace's terminal list. */
export interface TerminalInfo {
  name: string;
  alive: boolean;
  attached: number;
  cwd: string;
}

/** What the terminal panel needs of a workspace connection. */
export interface TerminalWorkspace {
  terminals(): Promise<TerminalInfo[]>;
  openTerminal(options: { name?: string; cwd?: string; cols: number; rows: number }): Promise<TerminalConnection>;
  closeTerminal(name: string): Promise<unknown>;
}
