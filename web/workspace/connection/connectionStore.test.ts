import { describe, expect, it, vi } from 'vitest';
import { createIdeConnectionStore, selectWorkspaceAvailable } from './connectionStore';
import type { ConnectionState, WorkspaceConnection } from './types';

function fakeConnection(initial: ConnectionState = { status: 'ready' }) {
  const listeners = new Set<(state: ConnectionState) => void>();
  const connection = {
    state: initial,
    lock: { holder: null },
    info: null,
    onState: (listener: (state: ConnectionState) => void) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    onLock: () => () => {},
    close: vi.fn(),
    reconnect: vi.fn(async () => {}),
    activity: vi.fn(),
  };
  return {
    connection: connection as unknown as WorkspaceConnection & typeof connection,
    emit(state: ConnectionState) {
      connection.state = state;
      for (const listener of listeners) listener(state);
    },
  };
}

describe('the connection store', () => {
  it('reports an unsupported workspace without opening one', async () => {
    const open = vi.fn();
    const store = createIdeConnectionStore({ open, supported: () => false });
    await store.getState().connect('local-1');
    expect(store.getState().state).toEqual({ status: 'unavailable', reason: 'unsupported' });
    expect(store.getState().available).toEqual({ 'local-1': false });
    expect(selectWorkspaceAvailable(store.getState())).toBe(false);
    expect(open).not.toHaveBeenCalled();
  });

  it('closes a connection that resolves after the task changed', async () => {
    const first = fakeConnection();
    const second = fakeConnection();
    let release: (c: WorkspaceConnection) => void = () => {};
    const open = vi.fn((id: string) =>
      id === 'a' ? new Promise<WorkspaceConnection>((resolve) => (release = resolve)) : Promise.resolve(second.connection),
    );
    const store = createIdeConnectionStore({ open, supported: () => true });
    const connectingA = store.getState().connect('a');
    expect(selectWorkspaceAvailable(store.getState())).toBe(true);
    await store.getState().connect('b');
    release(first.connection);
    await connectingA;
    expect(first.connection.close).toHaveBeenCalled();
    expect(store.getState().connection).toBe(second.connection);
    expect(store.getState().threadId).toBe('b');
  });

  it('follows state changes and records availability per task', async () => {
    const fake = fakeConnection({ status: 'ready' });
    const store = createIdeConnectionStore({ open: async () => fake.connection, supported: () => true });
    await store.getState().connect('t');
    expect(store.getState().available).toEqual({ t: true });
    fake.emit({ status: 'unavailable', reason: 'provider_unsupported' });
    expect(store.getState().available).toEqual({ t: false });
    fake.emit({ status: 'reconnecting' });
    expect(store.getState().state).toEqual({ status: 'reconnecting' });
    store.getState().activity();
    expect(fake.connection.activity).toHaveBeenCalled();
    store.getState().disconnect();
    expect(fake.connection.close).toHaveBeenCalled();
    expect(store.getState().state).toEqual({ status: 'closed' });
    expect(store.getState().threadId).toBeNull();
  });

  it('records a failed open as unavailable "error" and reconnects by opening again', async () => {
    const fake = fakeConnection();
    const open = vi.fn().mockRejectedValueOnce(new Error('down')).mockResolvedValueOnce(fake.connection);
    const store = createIdeConnectionStore({ open, supported: () => true });
    await store.getState().connect('t');
    expect(store.getState().state).toEqual({ status: 'unavailable', reason: 'error' });
    await store.getState().reconnect();
    expect(open).toHaveBeenCalledTimes(2);
    expect(store.getState().state).toEqual({ status: 'ready' });
  });
});
