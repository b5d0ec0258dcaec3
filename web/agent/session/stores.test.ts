import { beforeEach, describe, expect, it } from 'vitest';
import type { BackgroundTask as LibraryTask } from '../../client/types';
import {
  ALREADY_ENDED,
  backgroundTasksStore,
  backgroundTaskSource,
  cleanTitle,
  createBackgroundOperations,
  fromLibrary,
  NOTHING_WAITING,
  taskFromEvent,
  tasksOf,
  waitingFromEvent,
} from './backgroundTasks';
import { PENDING_THREAD, PLUGINS_SEEN_KEY, pluginSyncStore, recordPluginSync } from './pluginSync';
import { scriptedFactories, ScriptedTransport } from './testing/scriptedTransport';

const libraryTask = (patch: Partial<LibraryTask> = {}): LibraryTask => ({
  id: 'task-1',
  kind: 'shell',
  threadId: 'local-1',
  title: 'npm test',
  command: 'npm test',
  status: 'running',
  reason: null,
  exitCode: null,
  pid: null,
  outputFile: null,
  detail: null,
  taskThreadId: null,
  startedAt: '2026-01-01T10:00:00.000Z',
  endedAt: null,
  ...patch,
});

beforeEach(() => {
  backgroundTasksStore.setState({ byThread: {}, waiting: {} });
  pluginSyncStore.setState({ byThread: {}, connected: {}, dismissed: {} });
  window.localStorage.clear();
});

describe('background task records', () => {
  it.each([
    ['general-purpose: Look into it', 'Look into it'],
    ['GENERAL_PURPOSE:Find the bug', 'Find the bug'],
    ['general-purpose:', 'task-9'],
    ['  ', 'task-9'],
    ['Plain', 'Plain'],
  ])('the title %j reads %j', (title, expected) => {
    expect(cleanTitle(title, 'task-9')).toBe(expected);
  });

  it('takes a "background.task" event only with a text id, a text start and a known status', () => {
    const base = { taskId: 't', startedAt: '2026-01-01T00:00:00Z', status: 'running', title: 'x' };
    expect(taskFromEvent({ task: { ...base, status: 'queued' } })).toBeNull();
    expect(taskFromEvent({ task: { ...base, taskId: 3 } })).toBeNull();
    expect(taskFromEvent({ task: { ...base, startedAt: 5 } })).toBeNull();
    expect(taskFromEvent({ nothing: true })).toBeNull();
    expect(taskFromEvent({ task: { ...base, kind: 'shell', detail: 4, recentSteps: ['a', 1], filesChanged: ['f'], activity: null, threadId: 'sub' } })).toEqual({
      kind: 'command',
      taskId: 't',
      title: 'x',
      status: 'running',
      detail: null,
      startedAt: '2026-01-01T00:00:00Z',
      endedAt: null,
      filesChanged: ['f'],
      activity: null,
      threadId: 'sub',
    });
    expect(waitingFromEvent({ count: 2 })).toBe(2);
    expect(waitingFromEvent({ count: -1 })).toBeNull();
  });

  it('converts library records: a failed shell task with exit code 2 and no detail shows "exit 2"', () => {
    expect(fromLibrary(libraryTask({ status: 'failed', exitCode: 2 }))).toMatchObject({ kind: 'command', taskId: 'task-1', detail: 'exit 2' });
    expect(fromLibrary(libraryTask({ status: 'running', exitCode: 2 })).detail).toBeNull();
    expect(fromLibrary(libraryTask({ kind: 'subagent', taskThreadId: 'th-sub', detail: 'Answer', outputFile: '/tmp/o' }))).toMatchObject({
      kind: 'subagent',
      threadId: 'th-sub',
      detail: 'Answer',
      outputFile: '/tmp/o',
    });
  });

  it('keeps tasks per thread, ordered by start, the same list until it changes', () => {
    const store = backgroundTasksStore.getState();
    store.upsert('local-1', fromLibrary(libraryTask({ id: 'b', startedAt: '2026-01-02T00:00:00Z' })));
    store.upsert('local-1', fromLibrary(libraryTask({ id: 'a', startedAt: '2026-01-01T00:00:00Z' })));
    const first = tasksOf(backgroundTasksStore.getState(), 'local-1');
    expect(first.map((t) => t.taskId)).toEqual(['a', 'b']);
    expect(tasksOf(backgroundTasksStore.getState(), 'local-1')).toBe(first);
    backgroundTasksStore.getState().setWaiting('local-1', 1);
    const version = backgroundTasksStore.getState();
    backgroundTasksStore.getState().setWaiting('local-1', 1);
    expect(backgroundTasksStore.getState()).toBe(version);
  });
});

describe('background operations', () => {
  let transport: ScriptedTransport;
  beforeEach(() => {
    transport = new ScriptedTransport('local');
    transport.addThread('local-1');
  });
  const operations = () => createBackgroundOperations(() => scriptedFactories(transport));

  it('reports "The task already ended." when a stop finds nothing to stop; stop-or-refresh reloads the list instead', async () => {
    transport.stopBackgroundTask = () => Promise.resolve(false);
    transport.listBackgroundTasks = () => Promise.resolve([libraryTask({ status: 'completed', exitCode: 0 })]);
    const ops = operations();
    await expect(ops.stopBackground('local-1', 'task-1')).rejects.toThrow(ALREADY_ENDED);
    let shown: unknown[] = [];
    await ops.stopOrRefresh('local-1', 'task-1', (tasks) => (shown = tasks));
    expect(shown).toEqual([expect.objectContaining({ taskId: 'task-1', status: 'completed', detail: 'exit 0' })]);
  });

  it('gives failures their own message or the fixed text', async () => {
    transport.stopBackgroundTask = () => Promise.reject(new Error(''));
    transport.continueBackground = () => Promise.resolve(false);
    transport.getBackgroundTaskOutput = () => Promise.reject(new Error('The workspace is stopped'));
    const ops = operations();
    await expect(ops.stopBackground('local-1', 't')).rejects.toThrow('Could not stop the task. Try again.');
    await expect(ops.continueBackgroundWork('local-1')).rejects.toThrow(NOTHING_WAITING);
    await expect(ops.readBackgroundOutput('local-1', 't')).rejects.toThrow('The workspace is stopped');
  });

  it('reads output with its UTF-8 length and asks for at most 65536 characters', async () => {
    let asked: unknown;
    transport.getBackgroundTaskOutput = (_t, id, options) => {
      asked = options;
      return Promise.resolve({ id, available: true, text: 'é✓', truncated: true, outputFile: null });
    };
    expect(await operations().readBackgroundOutput('local-1', 't')).toEqual({ available: true, text: 'é✓', bytes: 5, truncated: true });
    expect(asked).toEqual({ maxChars: 65536 });
  });

  it('serves the task panel through the shell seam', async () => {
    transport.listBackgroundTasks = () => Promise.resolve([libraryTask({ id: 'x' })]);
    const source = backgroundTaskSource(operations());
    let changes = 0;
    const off = source.subscribe(() => (changes += 1));
    const tasks = await source.reload('local-1');
    off();
    expect(tasks.map((t) => t.taskId)).toEqual(['x']);
    expect(source.tasksOf('local-1')).toBe(tasks);
    expect(changes).toBe(1);
  });
});

describe('plugin sync notices', () => {
  const payload = (plugins: unknown[]) => ({ revision: 'r1', plugins, notReady: [] });

  it('marks the same plugin set changed only the first time', () => {
    const plugins = [{ name: 'kit', skills: ['a'], agents: [], rules: [], servers: [] }];
    recordPluginSync('local-1', payload(plugins));
    expect(pluginSyncStore.getState().byThread['local-1']?.changed).toBe(true);
    recordPluginSync('local-1', payload(plugins));
    expect(pluginSyncStore.getState().byThread['local-1']?.changed).toBe(false);
    recordPluginSync('local-1', payload([{ ...plugins[0], skills: ['a', 'b'] }]));
    expect(pluginSyncStore.getState().byThread['local-1']?.changed).toBe(true);
    expect(window.localStorage.getItem(PLUGINS_SEEN_KEY)).toBe(JSON.stringify([['kit', ['a', 'b'], [], [], []]]));
  });

  it('ignores invalid payloads and counts nothing changed without local storage', () => {
    recordPluginSync('local-1', { revision: 1, plugins: [], notReady: [] });
    expect(pluginSyncStore.getState().byThread).toEqual({});
    recordPluginSync('local-1', payload([]), () => {
      throw new Error('no storage');
    });
    expect(pluginSyncStore.getState().byThread['local-1']?.changed).toBe(false);
  });

  it('keeps a new task\'s notice under "" until the task is adopted, and a new notice resets connected and dismissed', () => {
    recordPluginSync(PENDING_THREAD, payload([]));
    const store = pluginSyncStore.getState();
    store.markConnected(PENDING_THREAD, 'server-1');
    pluginSyncStore.getState().adopt('local-new');
    let state = pluginSyncStore.getState();
    expect(state.byThread).toEqual({ 'local-new': expect.objectContaining({ payload: payload([]) }) });
    expect(state.connected).toEqual({ 'local-new': ['server-1'] });
    state.dismiss('local-new');
    recordPluginSync('local-new', payload([]));
    state = pluginSyncStore.getState();
    expect(state.connected['local-new']).toEqual([]);
    expect(state.dismissed['local-new']).toBe(false);
  });
});
