// The connections and models the new-task pane shows at once: the last answer, only while the
// account that asked for it is still signed in.
import { act, cleanup, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { resetSessionState, setSignedInAccount } from '../../shell';
import type { GitConnection } from './connections';
import type { Model } from './models';
import { useChatBasics } from './useComposerConfig';

const answers = vi.hoisted(() => ({ connections: [] as (() => void)[], next: { connections: [] as unknown[], models: [] as unknown[] } }));
vi.mock('./connections', async (original) => ({
  ...(await original<typeof import('./connections')>()),
  loadConnections: () => new Promise((resolve) => answers.connections.push(() => resolve(answers.next.connections))),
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
    answers.next = { connections: [connection('a-github')], models: [model('a-model')] };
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
