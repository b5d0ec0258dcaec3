import { createStore, useStore, type StoreApi } from 'zustand';
import { onSessionEnd } from '../../shell';
import { openThreadWorkspace, workspaceSupported } from './openWorkspace';
import { INITIAL_LOCK, type ConnectionState, type WorkspaceConnection, type WorkspaceInfo, type WorkspaceLock } from './types';

export interface IdeConnectionState {
  threadId: string | null;
  connection: WorkspaceConnection | null;
  state: ConnectionState;
  lock: WorkspaceLock;
  info: WorkspaceInfo | null;
  /** Per thread: whether its workspace could be used when last seen. */
  available: Record<string, boolean>;
  connect(threadId: string): Promise<void>;
  disconnect(): void;
  reconnect(): Promise<void>;
  activity(): void;
}

export interface IdeConnectionDeps {
  open(threadId: string): Promise<WorkspaceConnection>;
  supported(threadId: string): boolean;
}

const NOT_AVAILABLE = new Set(['unsupported', 'disabled', 'provider_unsupported']);

/** What a state says about whether the workspace can be used; undefined when it says nothing. */
export function availabilityOf(state: ConnectionState): boolean | undefined {
  if (state.status === 'connecting' || state.status === 'closed') return undefined;
  if (state.status === 'unavailable' && NOT_AVAILABLE.has(state.reason ?? '')) return false;
  return true;
}

const initialFields = {
  threadId: null,
  connection: null,
  state: { status: 'closed' } as ConnectionState,
  lock: INITIAL_LOCK,
  info: null,
};

export function createIdeConnectionStore(
  deps: IdeConnectionDeps = { open: openThreadWorkspace, supported: workspaceSupported },
): StoreApi<IdeConnectionState> {
  let generation = 0;
  let unfollow: (() => void) | null = null;

  return createStore<IdeConnectionState>()((set, get) => {
    const setState = (threadId: string, state: ConnectionState) => {
      const known = availabilityOf(state);
      set((current) => ({
        state,
        ...(known === undefined ? {} : { available: { ...current.available, [threadId]: known } }),
      }));
    };

    const stopFollowing = () => {
      unfollow?.();
      unfollow = null;
    };

    return {
      ...initialFields,
      available: {},
      async connect(threadId) {
        if (get().threadId === threadId) return;
        get().disconnect();
        const mine = ++generation;
        set({ threadId });
        if (!deps.supported(threadId)) {
          setState(threadId, { status: 'unavailable', reason: 'unsupported' });
          return;
        }
        setState(threadId, { status: 'connecting' });
        let connection: WorkspaceConnection;
        try {
          connection = await deps.open(threadId);
        } catch {
          if (mine === generation) setState(threadId, { status: 'unavailable', reason: 'error' });
          return;
        }
        if (mine !== generation) {
          connection.close();
          return;
        }
        const follow = () => {
          set({ lock: connection.lock, info: connection.info });
          setState(threadId, connection.state);
        };
        const offState = connection.onState(follow);
        const offLock = connection.onLock((lock) => set({ lock }));
        unfollow = () => {
          offState();
          offLock();
        };
        set({ connection });
        follow();
      },
      disconnect() {
        generation += 1;
        stopFollowing();
        const connection = get().connection;
        set({ ...initialFields });
        connection?.close();
      },
      async reconnect() {
        const { connection, threadId } = get();
        if (connection) {
          await connection.reconnect();
          return;
        }
        if (threadId === null) return;
        set({ threadId: null });
        await get().connect(threadId);
      },
      activity() {
        get().connection?.activity();
      },
    };
  });
}

/** Whether the Files and Terminal tabs are offered for the current thread. */
export function selectWorkspaceAvailable(state: IdeConnectionState): boolean {
  if (state.threadId === null) return false;
  const now = availabilityOf(state.state);
  if (now !== undefined) return now;
  return state.available[state.threadId] === true || state.state.status === 'connecting';
}

let pageStore: StoreApi<IdeConnectionState> | null = null;

export function ideConnectionStore(): StoreApi<IdeConnectionState> {
  if (pageStore) return pageStore;
  const store = createIdeConnectionStore();
  // The account's workspace closes with its session.
  onSessionEnd(() => {
    store.getState().disconnect();
    store.setState({ available: {} });
  });
  pageStore = store;
  return store;
}

export function useIdeConnectionStore<T>(selector: (state: IdeConnectionState) => T): T {
  return useStore(ideConnectionStore(), selector);
}
