import { WorkspaceEmitter } from './emitter';
import { INITIAL_LOCK, type ConnectionState, type FileChangeEvent, type WorkspaceInfo, type WorkspaceLock } from './types';

/** What both kinds of workspace connection share: their state, lock, info and listeners. */
export abstract class ConnectionBase {
  state: ConnectionState = { status: 'connecting' };
  lock: WorkspaceLock = INITIAL_LOCK;
  info: WorkspaceInfo | null = null;

  protected closed = false;
  protected readonly stateEvents = new WorkspaceEmitter<[ConnectionState]>();
  protected readonly lockEvents = new WorkspaceEmitter<[WorkspaceLock]>();
  protected readonly resyncEvents = new WorkspaceEmitter<[string | undefined]>();
  protected readonly fileEvents = new WorkspaceEmitter<[FileChangeEvent[]]>();
  protected readonly gitEvents = new WorkspaceEmitter<[string[]]>();

  onState = (listener: (state: ConnectionState) => void) => this.stateEvents.on(listener);
  onLock = (listener: (lock: WorkspaceLock) => void) => this.lockEvents.on(listener);
  onResync = (listener: (path?: string) => void) => this.resyncEvents.on(listener);
  onFiles = (listener: (events: FileChangeEvent[]) => void) => this.fileEvents.on(listener);
  onGit = (listener: (repos: string[]) => void) => this.gitEvents.on(listener);

  protected setState(state: ConnectionState): void {
    if (this.closed && state.status !== 'closed') return;
    this.state = state;
    this.stateEvents.emit(state);
  }

  protected setLock(lock: WorkspaceLock): void {
    this.lock = lock;
    this.lockEvents.emit(lock);
  }

  /** Marks the connection closed, announces it once more and forgets every listener. */
  protected finishClose(): void {
    this.closed = true;
    this.setState({ status: 'closed' });
    for (const emitter of [this.stateEvents, this.lockEvents, this.resyncEvents, this.fileEvents, this.gitEvents]) emitter.clear();
  }
}

