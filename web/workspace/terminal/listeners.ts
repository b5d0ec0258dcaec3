import { WorkspaceEmitter } from '../connection/emitter';
import type { TerminalStatus } from './types';

/** The four listener sets of a terminal view, and their subscriptions. */
export abstract class TerminalListeners {
  protected readonly dataListeners = new WorkspaceEmitter<[Uint8Array]>();
  protected readonly statusListeners = new WorkspaceEmitter<[TerminalStatus]>();
  protected readonly readOnlyListeners = new WorkspaceEmitter<[boolean]>();
  protected readonly exitListeners = new WorkspaceEmitter<[number | null]>();

  onData = (listener: (bytes: Uint8Array) => void) => this.dataListeners.on(listener);
  onStatus = (listener: (status: TerminalStatus) => void) => this.statusListeners.on(listener);
  onReadOnly = (listener: (readOnly: boolean) => void) => this.readOnlyListeners.on(listener);
  onExit = (listener: (code: number | null) => void) => this.exitListeners.on(listener);

  /** Empties every set (a detached view tells nobody anything more). */
  protected clearListeners(): void {
    for (const emitter of [this.dataListeners, this.statusListeners, this.readOnlyListeners, this.exitListeners]) emitter.clear();
  }
}
