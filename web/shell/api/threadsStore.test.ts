import { beforeEach, describe, expect, it } from 'vitest';
import type { TaskRow } from './taskRow';
import { createThreadsStore, GROUPING_KEY, LIVE_GRACE_MS, mergeFirstPage } from './threadsStore';

const row = (id: string, extra: Partial<TaskRow> = {}): TaskRow => ({ id, title: id, updatedAt: '2026-01-01T00:00:00.000Z', status: 'done', ...extra });
let clock = 1_000_000;
const make = () => createThreadsStore({ win: window, now: () => clock });

beforeEach(() => {
  clock = 1_000_000;
  window.history.replaceState({}, '', '/');
  window.localStorage.clear();
});

describe('initial state', () => {
  it('reads the selection from the address and the grouping from storage', () => {
    window.history.replaceState({}, '', '/agent/chat?threadId=t9');
    window.localStorage.setItem(GROUPING_KEY, 'status');
    const state = make().getState();
    expect(state).toMatchObject({ selectedThreadId: 't9', groupingMode: 'status', threads: [], initialLoadDone: false, newChatGeneration: 0 });
  });

  it.each([['bogus', 'date'], ['repository', 'repository'], ['none', 'none']])('grouping %s reads as %s', (stored, mode) => {
    window.localStorage.setItem(GROUPING_KEY, stored);
    expect(make().getState().groupingMode).toBe(mode);
  });
});

describe('first-page merge', () => {
  const live = (extra: Partial<TaskRow> = {}) =>
    row('a', { status: 'running', liveProgress: 'p', localStreaming: true, localStreamingSince: clock - 1000, ...extra });

  it.each<[string, TaskRow, TaskRow, Record<string, unknown>]>([
    ['incoming replaces stored', row('a', { title: 'old' }), row('a', { title: 'new', status: 'x' }), { title: 'new', status: 'x' }],
    ['untitled incoming keeps the real title', row('a', { title: 'Real' }), row('a', { title: 'Untitled task', untitled: true }), { title: 'Real', untitled: undefined }],
    ['a live task keeps running while the service says pending', live(), row('a', { status: 'pending' }), { status: 'running', liveProgress: 'p', localStreaming: true, localStreamingServerUpdatedAt: '2026-01-01T00:00:00.000Z' }],
    ['a young live task keeps its status while the service has not moved', live(), row('a', { status: 'done' }), { status: 'running', localStreaming: true }],
    ['a live task whose server time moved on takes the incoming status', live({ localStreamingServerUpdatedAt: '2025-12-31T00:00:00.000Z' }), row('a', { status: 'done' }), { status: 'done', localStreaming: undefined, liveProgress: undefined }],
    ['an old live task takes the incoming status', live({ localStreamingSince: clock - LIVE_GRACE_MS - 1 }), row('a', { status: 'failed' }), { status: 'failed', localStreaming: undefined, localStreamingSince: undefined }],
  ])('%s', (_name, stored, incoming, expected) => {
    const [merged] = mergeFirstPage([stored], [incoming], clock);
    expect(merged).toMatchObject(Object.fromEntries(Object.entries(expected).filter(([, v]) => v !== undefined)));
    for (const [key, value] of Object.entries(expected)) if (value === undefined) expect(merged).not.toHaveProperty(key);
  });

  it('keeps stored tasks missing from the page after the incoming ones', () => {
    const merged = mergeFirstPage([row('old1'), row('b')], [row('b'), row('c')], clock);
    expect(merged.map((t) => t.id)).toEqual(['b', 'c', 'old1']);
  });

  it('refreshThreads marks the first load done', () => {
    const store = make();
    store.getState().refreshThreads([row('a')]);
    expect(store.getState().initialLoadDone).toBe(true);
  });
});

describe('actions', () => {
  it('appendThreads merges by id, newest first', () => {
    const store = make();
    store.getState().setThreads([row('a', { updatedAt: '2026-01-01T00:00:00Z' }), row('b', { updatedAt: '2026-01-03T00:00:00Z' })]);
    store.getState().appendThreads([row('a', { title: 'A2', updatedAt: '2026-01-04T00:00:00Z' }), row('c', { updatedAt: '2026-01-02T00:00:00Z' })]);
    expect(store.getState().threads.map((t) => `${t.id}:${t.title}`)).toEqual(['a:A2', 'b:b', 'c:c']);
  });

  it('live status: streaming start time kept, set on start, cleared when it stops', () => {
    const store = make();
    store.getState().setThreads([row('a')]);
    store.getState().updateThreadLiveStatus('a', 'running', 1);
    expect(store.getState().threads[0]).toMatchObject({ status: 'running', localStreaming: true, localStreamingSince: clock, liveProgress: 1 });
    clock += 500;
    store.getState().updateThreadLiveStatus('a', 'busy', 2);
    expect(store.getState().threads[0]?.localStreamingSince).toBe(clock - 500);
    store.getState().updateThreadLiveStatus('a', 'done');
    expect(store.getState().threads[0]).not.toHaveProperty('localStreaming');
    store.getState().updateThreadLiveStatus('a', 'pending');
    store.getState().setThreadServerStatus('a', 'failed');
    expect(store.getState().threads[0]).toEqual(row('a', { status: 'failed' }));
  });

  it('upsertThread: new first, merge, untitled never replaces a title', () => {
    const store = make();
    store.getState().setThreads([row('a', { title: 'Real' })]);
    store.getState().upsertThread(row('b'));
    store.getState().upsertThread(row('a', { title: 'Untitled task', untitled: true, status: 'new' }));
    expect(store.getState().threads.map((t) => [t.id, t.title, t.status])).toEqual([['b', 'b', 'done'], ['a', 'Real', 'new']]);
  });

  it('updateThreadTitle trims, ignores blanks and clears untitled', () => {
    const store = make();
    store.getState().setThreads([row('a', { title: 'Untitled task', untitled: true })]);
    store.getState().updateThreadTitle('a', '   ');
    expect(store.getState().threads[0]?.untitled).toBe(true);
    store.getState().updateThreadTitle('a', '  Named ');
    expect(store.getState().threads[0]).toEqual(row('a', { title: 'Named' }));
  });

  it('patchThread: archived removes, otherwise applies title and pinned', () => {
    const store = make();
    store.getState().setThreads([row('a', { archived: true }), row('b')]);
    store.getState().patchThread('a', { title: ' T ', pinned: true, archived: false });
    expect(store.getState().threads[0]).toEqual(row('a', { title: 'T', pinned: true }));
    store.getState().patchThread('a', { pinned: false, title: ' ' });
    expect(store.getState().threads[0]).toEqual(row('a', { title: 'T' }));
    store.getState().patchThread('b', { archived: true });
    expect(store.getState().threads.map((t) => t.id)).toEqual(['a']);
  });

  it('live stream id clears only for its own id', () => {
    const store = make();
    store.getState().setLiveStreamThreadId('a');
    store.getState().clearLiveStreamThreadId('b');
    expect(store.getState().liveStreamThreadId).toBe('a');
    store.getState().clearLiveStreamThreadId('a');
    expect(store.getState().liveStreamThreadId).toBeNull();
  });

  it('selection, creation, removal and home move the address', () => {
    window.history.replaceState({}, '', '/elsewhere?tab=1#h');
    const store = make();
    const length = window.history.length;
    store.getState().selectThread('a');
    expect(window.location.pathname + window.location.search + window.location.hash).toBe('/agent/chat?tab=1&threadId=a#h');
    expect(window.history.length).toBe(length + 1);
    expect(store.getState()).toMatchObject({ selectedThreadId: 'a', activeCreatedThreadId: null, newChatGeneration: 1 });

    store.getState().openHome();
    expect(window.location.search).toBe('?tab=1');
    expect(store.getState()).toMatchObject({ selectedThreadId: null, newChatGeneration: 2 });

    store.getState().adoptCreatedThread('n', 1);
    expect(store.getState().selectedThreadId).toBeNull();
    store.getState().adoptCreatedThread('n', 2);
    expect(window.history.length).toBe(length + 2);
    expect(window.location.search).toBe('?tab=1&threadId=n');
    expect(store.getState()).toMatchObject({ selectedThreadId: 'n', activeCreatedThreadId: 'n' });

    store.getState().setThreads([row('n')]);
    store.getState().removeThread('n');
    expect(window.location.search).toBe('?tab=1');
    expect(store.getState()).toMatchObject({ threads: [], selectedThreadId: null, activeCreatedThreadId: null });
  });

  it('popstate keeps the generation only for the created task', () => {
    const store = make();
    store.setState({ activeCreatedThreadId: 'n', newChatGeneration: 5 });
    window.history.replaceState({}, '', '/agent/chat?threadId=n');
    window.dispatchEvent(new PopStateEvent('popstate'));
    expect(store.getState()).toMatchObject({ selectedThreadId: 'n', activeCreatedThreadId: 'n', newChatGeneration: 5 });
    window.history.replaceState({}, '', '/agent/chat?threadId=o');
    window.dispatchEvent(new PopStateEvent('popstate'));
    expect(store.getState()).toMatchObject({ selectedThreadId: 'o', activeCreatedThreadId: null, newChatGeneration: 6 });
  });

  it('setGroupingMode stores the mode', () => {
    const store = make();
    store.getState().setGroupingMode('repository');
    expect(window.localStorage.getItem(GROUPING_KEY)).toBe('repository');
    expect(store.getState().groupingMode).toBe('repository');
  });
});
