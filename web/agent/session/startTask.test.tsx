// A new task whose creation is answered after the session that sent its first message has
// ended belongs to the old account: it is not listed for the next one.
import { act, renderHook, waitFor } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { resetSessionState, threadsStore } from '../../shell';
import type { TaskChatDeps } from './deps';
import { useStartTask, type StartTarget } from './taskChat';
import { scriptedFactories, ScriptedTransport } from './testing/scriptedTransport';

const shared = vi.hoisted(() => ({ deps: null as TaskChatDeps | null }));
vi.mock('./deps', () => ({ taskChatDeps: () => shared.deps }));

const target: StartTarget = { kind: 'local', folder: { path: '/work/folder', name: 'folder' }, approvalMode: 'manual', model: null, reasoningEffort: null, agentSelection: { kind: 'system', slug: 'agent' } };

describe('the task list after a new task is created', () => {
  it.each([
    { when: 'in the session that sent its first message', endsFirst: false, listed: true },
    { when: 'after that session has ended', endsFirst: true, listed: false },
  ])('a task created $when is listed: $listed', async ({ endsFirst, listed }) => {
    const transport = new ScriptedTransport('local');
    const factories = scriptedFactories(transport);
    shared.deps = { platform: { config: { apiBaseUrl: 'http://service.test/', serverUrl: 'http://service.test/' } }, factories, background: {}, titleLocalTask: () => Promise.resolve(null) } as unknown as TaskChatDeps;
    threadsStore().getState().reset();
    transport.openGate.hold();
    const created: string[] = [];
    const { result, unmount } = renderHook(() => useStartTask(target, (id) => created.push(id)));
    let sent: Promise<void> | undefined;
    act(() => {
      sent = result.current.submitMessage({ text: 'Write the notes' });
    });
    await waitFor(() => expect(transport.calls.map((c) => c.method)).toContain('createThread'));
    if (endsFirst) act(() => resetSessionState());
    transport.openGate.release();
    await waitFor(() => expect(created).toHaveLength(1));
    expect(threadsStore().getState().threads.map((t) => t.id)).toEqual(listed ? [created[0]] : []);
    unmount();
    await act(async () => {
      await sent?.catch(() => undefined);
    });
  });
});
