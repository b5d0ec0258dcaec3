// The connections and models the new-task pane shows at once: the last answer, only while the
// account that asked for it is still signed in.
import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resetSessionState, setSignedInAccount } from '../../shell';
import type { GitConnection } from './connections';
import type { Model } from './models';
import { PREFERRED_CONNECTION_KEY } from './storage';
import { CONFIG_FAILED, useComposerConfig, useChatBasics } from './useComposerConfig';

const answers = vi.hoisted(() => ({ connections: [] as (() => void)[], next: { connections: [] as unknown[], models: [] as unknown[], failure: null as Error | null } }));
vi.mock('./connections', async (original) => ({
  ...(await original<typeof import('./connections')>()),
  loadConnections: () =>
    new Promise((resolve, reject) => answers.connections.push(() => (answers.next.failure ? reject(answers.next.failure) : resolve(answers.next.connections)))),
}));
vi.mock('./models', async (original) => ({ ...(await original<typeof import('./models')>()), loadModels: async () => answers.next.models }));

const connection = (id: string) => ({ id, provider: 'GitHub', active: true }) as unknown as GitConnection;
const model = (modelName: string) => ({ modelName, displayName: modelName }) as unknown as Model;

afterEach(() => {
  cleanup();
  resetSessionState();
});

describe("the new-task pane's connections and models", () => {
  it('an answer that comes while a sign-out is under way is not kept for the next pane', async () => {
    setSignedInAccount('user-a');
    answers.next = { connections: [connection('a-github')], models: [model('a-model')], failure: null };
    const first = renderHook(() => useChatBasics());
    await act(async () => answers.connections.shift()?.());
    expect(first.result.current.connections.map((c) => c.id)).toEqual(['a-github']);
    first.unmount();

    // "Log out": the session ends before the host has answered, and the pane loads again.
    resetSessionState();
    const during = renderHook(() => useChatBasics());
    expect(during.result.current.loading).toBe(true);
    await act(async () => answers.connections.shift()?.());
    during.unmount();

    // Account B signs in and opens the pane (the answer came while nobody was signed in, so it
    // is not kept even before anything is forgotten again).
    setSignedInAccount('user-b');
    const next = renderHook(() => useChatBasics());
    expect(next.result.current).toMatchObject({ connections: [], models: [], loading: true });
  });
});

describe("the new-task pane's git connection", () => {
  beforeEach(() => {
    // Loads asked for by the panes of other tests are never answered.
    answers.connections.length = 0;
  });
  afterEach(() => window.localStorage.clear());
  const pane = () => renderHook(() => useComposerConfig({ mode: 'local', folder: null, approvalMode: 'manual', pluginAgents: [] }));
  const answer = async (next: typeof answers.next) => {
    answers.next = next;
    await act(async () => answers.connections.shift()?.());
  };
  const stored = () => window.localStorage.getItem(PREFERRED_CONNECTION_KEY);

  it("is not forgotten while the load has failed: after Retry the user's connection is chosen", async () => {
    setSignedInAccount('user-a');
    window.localStorage.setItem(PREFERRED_CONNECTION_KEY, 'mine');
    const { result } = pane();
    await answer({ connections: [], models: [], failure: new Error('offline') });
    expect(result.current.error).toBe(CONFIG_FAILED);
    expect(stored()).toBe('mine');
    act(() => result.current.basics.reload());
    await answer({ connections: [connection('first'), connection('mine')], models: [model('m')], failure: null });
    expect(result.current.connection?.id).toBe('mine');
    expect(stored()).toBe('mine');
  });

  it.each([
    { what: 'one no longer active is replaced by the first, which is stored', connections: ['first', 'second'], chosen: 'first' },
    { what: 'with no connection at all the key is removed', connections: [], chosen: null },
  ])('once loaded: $what', async ({ connections, chosen }) => {
    setSignedInAccount('user-a');
    window.localStorage.setItem(PREFERRED_CONNECTION_KEY, 'gone');
    const { result } = pane();
    await answer({ connections: connections.map(connection), models: [model('m')], failure: null });
    expect(result.current.connection?.id ?? null).toBe(chosen);
    expect(stored()).toBe(chosen);
  });
});
