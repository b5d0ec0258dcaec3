// The task chat end to end: the hooks against the dev service (the cloud, its
// scripted model gateway, titles) and the real runtime executable through a
// bridge to its stdio that does the host's part.
import { act, renderHook, waitFor } from '@testing-library/react';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { createLocalTaskLibrary, createLocalTitleStore, type Platform, setPlatform, threadsStore } from '../../shell';
import { createLocalTransport, LocalRuntimeHost, registerLocalRuntimeHost } from '../../client/local/host';
import { startCloud, type Cloud } from '../../client/testing/devService.mjs';
import { createRuntimeBridge, makeFolder, runtimeBuilt, RUNTIME_EXE, type RuntimeBridge } from '../../client/testing/runtimeBridge.mjs';
import type { RunNotice } from './runNotices';
import { useStartTask, useTaskChatSession, type StartTarget } from './taskChat';
import { PATIENCE_MS } from '../../client/testing/setup';

const built = runtimeBuilt();
if (!built) console.warn(`${RUNTIME_EXE} is not built: the local task flow is skipped (cmake --build --preset dev --target vantorelle-runtime)`);

const AGENT = { kind: 'system', slug: 'agent' } as const;
const WAIT = { timeout: PATIENCE_MS, interval: 20 };

let cloud: Cloud;
let bridge: RuntimeBridge | null = null;
let folder: { path: string; remove(): void };
const notices: RunNotice[] = [];
const realFetch = globalThis.fetch;

/** A page request held until the test lets it go. */
interface Held {
  matches(url: string, init?: RequestInit): boolean;
  arrived: Promise<void>;
  release(): void;
  arrive(): void;
  released: Promise<void>;
}
let held: Held | null = null;

/** Holds the next page request that `matches`: `arrived` resolves when it comes, `release()` sends it on. */
function hold(matches: Held['matches']): Pick<Held, 'arrived' | 'release'> {
  let arrive = () => {};
  let release = () => {};
  const arrived = new Promise<void>((resolve) => (arrive = resolve));
  const released = new Promise<void>((resolve) => (release = resolve));
  held = { matches, arrived, release, arrive, released };
  return { arrived, release };
}

beforeAll(async () => {
  cloud = await startCloud({ gatewayOpen: true });
  await cloud.addScripts({
    'write-notes': [{ tool: 'write_file', args: { path: 'NOTES.md', content: 'Written by the agent.\n' } }, { text: 'NOTES.md is written.' }],
    'build-it': [
      { custom: [{ name: 'plugins.synced', payload: { revision: 'r1', plugins: [{ name: 'kit' }], notReady: [] } }], tool: 'run_command', args: { command: 'make' } },
      { text: 'Built.' },
    ],
  });
  // The host's fetch proxy adds the user's token; the gateway takes any.
  vi.stubGlobal('fetch', async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = String(input instanceof Request ? input.url : input);
    const waiting = held;
    if (waiting?.matches(url, init)) {
      held = null;
      waiting.arrive();
      await waiting.released;
    }
    if (!url.endsWith('/v1/chat/completions')) return realFetch(input, init);
    return realFetch(input, { ...init, headers: { ...(init?.headers as Record<string, string>), Authorization: 'Bearer page-token' } });
  });
  folder = makeFolder({ 'README.md': '# Notes\n' });
  if (built) {
    bridge = createRuntimeBridge({ gatewayUrl: cloud.origin });
    const runtime = bridge;
    registerLocalRuntimeHost(new LocalRuntimeHost(() => runtime.openPort()));
  }
  const platform = {
    kind: 'desktop',
    config: { apiBaseUrl: cloud.apiBaseUrl.replace(/v1$/, ''), serverUrl: `${cloud.origin}/` },
    cloudStream: 'sse',
    notifyRun: (notice: unknown) => notices.push(notice as RunNotice),
    ...(built ? { localRuns: { library: createLocalTaskLibrary(folder.path, createLocalTransport, createLocalTitleStore(() => window.localStorage)) } } : {}),
  } as unknown as Platform;
  setPlatform(platform);
});

afterAll(async () => {
  vi.unstubAllGlobals();
  setPlatform(null);
  registerLocalRuntimeHost(null);
  await bridge?.dispose();
  await cloud.close();
  folder.remove();
});

const kinds = () => notices.map((notice) => notice.kind);

describe('a new task, started from the new-task pane', () => {
  it.runIf(built)('on this computer: runs to completion after one approval, titled by the gateway, notified once when done', async () => {
    notices.length = 0;
    const created: string[] = [];
    const target: StartTarget = { kind: 'local', folder: { path: folder.path, name: 'notes' }, approvalMode: 'manual', model: null, reasoningEffort: null, agentSelection: AGENT };
    const { result, unmount } = renderHook(() => useStartTask(target, (id) => created.push(id)));
    await act(() => result.current.submitMessage({ text: 'SCRIPT:write-notes Please write the notes file for me' }));
    await waitFor(() => expect(result.current.interrupt).toBeDefined(), WAIT);
    const threadId = result.current.threadId!;
    expect(threadId).toMatch(/^local-/);
    expect(created).toEqual([threadId]);
    expect(kinds()).toEqual(['approval-needed']);

    await act(() => result.current.answerApproval('allow'));
    await waitFor(() => expect(result.current.isRunActive).toBe(false), WAIT);
    expect(result.current.error).toBeNull();
    await waitFor(() => expect(kinds()).toEqual(['approval-needed', 'run-finished']), WAIT);
    expect(notices[1]).toMatchObject({ threadId });

    // The transcript holds the request once, the approved tool and the answer.
    const messages = result.current.messages;
    expect(messages.filter((m) => m.role === 'human')).toHaveLength(1);
    const parts = messages.flatMap((m) => m.parts);
    expect(parts).toContainEqual(expect.objectContaining({ type: 'tool-invocation', toolName: 'write_file', state: 'completed' }));
    expect(parts).toContainEqual(expect.objectContaining({ type: 'text', text: 'NOTES.md is written.' }));

    // Titled by the gateway, kept by the library and shown in the task list.
    await waitFor(() => expect(threadsStore().getState().threads.find((t) => t.id === threadId)?.title).toBe('Please write the notes file for'), WAIT);
    const recorded = (await (await realFetch(`${cloud.origin}/_test/session/titles`)).json()) as { requests: { platform: string; model: string }[] };
    expect(recorded.requests.at(-1)).toMatchObject({ platform: 'Desktop', model: 'merrowfeld/openai/gpt-4o-mini' });
    unmount();
  });

  it('in the cloud: an approval the run waits for, resumed, then finished', async () => {
    notices.length = 0;
    const target: StartTarget = { kind: 'repository', repository: { cloneUrl: 'https://git.test/org/app.git' }, branch: 'main', approvalMode: 'manual', model: null, reasoningEffort: null, agentSelection: AGENT };
    const { result, unmount } = renderHook(() => useStartTask(target, () => {}));
    await act(() => result.current.submitMessage({ text: 'SCRIPT:build-it Build the app' }));
    await waitFor(() => expect(result.current.interrupt).toBeDefined(), WAIT);
    expect(result.current.interrupt).toMatchObject({ interruptType: 'hitl_approval' });
    await waitFor(() => expect(result.current.isStreaming).toBe(false), WAIT);
    expect(kinds()).toEqual(['approval-needed']);

    await act(() => result.current.answerApproval('allow'));
    const answered = result.current.messages.flatMap((m) => m.parts);
    expect(answered).toContainEqual(expect.objectContaining({ type: 'interrupt', state: 'resolved', decision: expect.stringMatching(/^approve/) }));
    await waitFor(() => expect(result.current.isRunActive).toBe(false), WAIT);
    await waitFor(() => expect(kinds()).toEqual(['approval-needed', 'run-finished']), WAIT);
    const parts = result.current.messages.flatMap((m) => m.parts);
    expect(parts).toContainEqual(expect.objectContaining({ type: 'tool-invocation', toolName: 'run_command', state: 'completed' }));
    expect(parts).toContainEqual(expect.objectContaining({ type: 'text', text: 'Built.' }));
    unmount();
  });
});

describe('a new task stopped while its first message creates it', () => {
  it('in the cloud: the pane adopts the task it created, and the task list shows it idle', async () => {
    const created: string[] = [];
    const target: StartTarget = { kind: 'repository', repository: { cloneUrl: 'https://git.test/org/app.git' }, branch: 'main', approvalMode: 'auto', model: null, reasoningEffort: null, agentSelection: AGENT };
    const creation = hold((url, init) => init?.method === 'POST' && /\/v1\/threads$/.test(url));
    const { result, unmount } = renderHook(() => useStartTask(target, (id) => created.push(id)));
    let sent: Promise<void> = Promise.resolve();
    act(() => {
      sent = result.current.submitMessage({ text: 'SCRIPT:hello Say hello' });
    });
    await creation.arrived;
    await act(() => result.current.stop());
    creation.release();
    await act(() => sent);
    await waitFor(() => expect(created).toHaveLength(1), WAIT);
    const threadId = result.current.threadId;
    expect(created).toEqual([threadId]);
    await waitFor(() => expect(threadsStore().getState().threads.find((task) => task.id === threadId)).toMatchObject({ status: 'idle' }), WAIT);
    expect(threadsStore().getState().threads.find((task) => task.id === threadId)?.localStreaming).toBeUndefined();
    expect(result.current.isRunActive).toBe(false);
    unmount();
  });
});

describe('an existing task', () => {
  it('"Try again" on an unavailable conversation opens the task again: its new failure shows, then the busy thread’s run is followed without the old error', async () => {
    const target: StartTarget = { kind: 'repository', repository: { cloneUrl: 'https://git.test/org/app.git' }, branch: 'main', approvalMode: 'auto', model: null, reasoningEffort: null, agentSelection: AGENT };
    const start = renderHook(() => useStartTask(target, () => {}));
    await act(() => start.result.current.submitMessage({ text: 'SCRIPT:hello Say hello' }));
    await waitFor(() => expect(start.result.current.isRunActive).toBe(false), WAIT);
    const threadId = start.result.current.threadId!;
    start.unmount();

    await cloud.setFaults(threadId, { messages: { status: 500, times: 1 } });
    const { result, unmount } = renderHook(() => useTaskChatSession(threadId, null, null, AGENT, null));
    await waitFor(() => expect(result.current.error?.message).toBe('Load messages: HTTP 500'), WAIT);
    expect(result.current.messages).toEqual([]);

    // The retry fails too, otherwise: that failure is the one shown.
    await cloud.setFaults(threadId, { messages: { status: 503, times: 1 } });
    act(() => result.current.reload());
    await waitFor(() => expect(result.current.error?.message).toBe('Load messages: HTTP 503'), WAIT);

    // Meanwhile a run started elsewhere: the retry that works follows it, and the old error is gone.
    const started = await realFetch(`${cloud.apiBaseUrl}/threads/${encodeURIComponent(threadId)}/runs`, { method: 'POST', body: JSON.stringify({ text: 'SCRIPT:slow-command Wait a while' }) });
    const runId = ((await started.json()) as { run: { id: string } }).run.id;
    act(() => result.current.reload());
    await waitFor(() => expect(result.current.runId).toBe(runId), WAIT);
    expect(result.current.isStreaming).toBe(true);
    expect(result.current.error).toBeNull();
    expect(result.current.messages.filter((m) => m.role === 'human').length).toBeGreaterThan(0);
    await act(() => result.current.stop());
    await waitFor(() => expect(result.current.isRunActive).toBe(false), WAIT);
    unmount();
  });

  it.runIf(built)('opens a local task, follows a run typed in it and answers its approval', async () => {
    notices.length = 0;
    const start = renderHook(() =>
      useStartTask({ kind: 'local', folder: { path: folder.path, name: 'notes' }, approvalMode: 'auto', model: null, reasoningEffort: null, agentSelection: AGENT }, () => {}),
    );
    await act(() => start.result.current.submitMessage({ text: 'SCRIPT:hello' }));
    await waitFor(() => expect(start.result.current.isRunActive).toBe(false), WAIT);
    const threadId = start.result.current.threadId!;
    start.unmount();

    notices.length = 0;
    const folderOfTask = { path: folder.path, name: 'notes', approvalMode: 'auto' as const };
    const { result, unmount } = renderHook(() => useTaskChatSession(threadId, null, null, AGENT, folderOfTask));
    await waitFor(() => expect(result.current.messages.map((m) => m.role)).toEqual(['human', 'ai']), WAIT);
    await act(() => result.current.submitMessage({ text: 'SCRIPT:write-notes again' }));
    // "auto" mode: the approval is answered for the user.
    await waitFor(() => expect(result.current.isRunActive).toBe(false), WAIT);
    expect(result.current.error).toBeNull();
    expect(result.current.messages.filter((m) => m.role === 'human')).toHaveLength(2);
    expect(kinds().at(-1)).toBe('run-finished');
    unmount();
  });
});
