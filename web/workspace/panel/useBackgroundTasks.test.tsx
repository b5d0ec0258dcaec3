import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { threadsStore } from '../../shell';
import type { TaskRow } from '../../shell';
import { memoryBackgroundSource, task, withSource } from './testing';
import { BACKGROUND_POLL_MS, useBackgroundTasks } from './useBackgroundTasks';
import { useTaskOutput, OUTPUT_POLL_MS } from './useTaskOutput';
import type { BackgroundOutput as TaskOutput } from './backgroundTasks';

beforeEach(() => {
  vi.useFakeTimers();
  threadsStore().setState({ threads: [] });
});
afterEach(() => {
  vi.useRealTimers();
});

const flush = () => act(async () => {
  await vi.advanceTimersByTimeAsync(0);
});

type Memory = ReturnType<typeof memoryBackgroundSource>;

function mount(
  threadId: string | null,
  active = true,
  initial: Parameters<typeof memoryBackgroundSource>[0] = {},
  prepare: (memory: Memory) => void = () => {},
) {
  const memory = memoryBackgroundSource(initial);
  const { source, put } = memory;
  prepare(memory);
  const hook = renderHook(({ thread, on }) => useBackgroundTasks(thread, on), {
    initialProps: { thread: threadId, on: active },
    wrapper: withSource(source),
  });
  return { source, put, list: memory.list, hook };
}

describe('useBackgroundTasks', () => {
  it('loads at once into the store, by start time', async () => {
    const late = task({ startedAt: '2026-12-15T12:00:00Z' });
    const early = task({ startedAt: '2026-12-15T09:00:00Z' });
    const { source, hook } = mount('th-1', true, {}, (m) => m.list('th-1', [late, early]));
    await flush();
    expect(source.reload).toHaveBeenCalledWith('th-1');
    expect(hook.result.current.tasks?.map((t) => t.taskId)).toEqual([early.taskId, late.taskId]);
  });

  it('knows no list until the first answer; an empty answer is a list', async () => {
    let answer!: () => void;
    const { hook } = mount('th-1', true, {}, (m) =>
      m.source.reload.mockImplementationOnce(() => new Promise((resolve) => (answer = () => resolve([])))),
    );
    await flush();
    expect(hook.result.current.tasks).toBeNull();
    await act(async () => {
      answer();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(hook.result.current.tasks).toEqual([]);
  });

  it.each([
    { name: 'without a thread', thread: null, active: true },
    { name: 'while not active', thread: 'th-1', active: false },
  ])('loads nothing $name', async ({ thread, active }) => {
    const { source } = mount(thread, active);
    await flush();
    await act(async () => {
      window.dispatchEvent(new Event('changes:refresh'));
      await vi.advanceTimersByTimeAsync(3 * BACKGROUND_POLL_MS);
    });
    expect(source.reload).not.toHaveBeenCalled();
  });

  it('shows "Could not load background tasks." when a load fails, and clears it after one succeeds', async () => {
    const { hook } = mount('th-1', true, {}, (m) => m.source.reload.mockRejectedValueOnce(new Error('500')));
    await flush();
    expect(hook.result.current.error).toBe('Could not load background tasks.');
    await act(() => hook.result.current.refresh());
    expect(hook.result.current.error).toBeNull();
  });

  it('reloads on "changes:refresh"', async () => {
    const { source } = mount('th-1');
    await flush();
    await act(async () => {
      window.dispatchEvent(new Event('changes:refresh'));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(source.reload).toHaveBeenCalledTimes(2);
  });

  it.each([
    { name: 'a waiting task', tasks: [task({ status: 'waiting' })], threadStatus: 'completed', polls: 3 },
    { name: 'a running task', tasks: [task({ status: 'running' })], threadStatus: 'idle', polls: 3 },
    { name: 'a running thread', tasks: [task()], threadStatus: 'RUNNING', polls: 3 },
    { name: 'nothing active', tasks: [task(), task({ status: 'failed' })], threadStatus: 'completed', polls: 0 },
  ])('polls every 60 s while something is active: $name', async ({ tasks, threadStatus, polls }) => {
    threadsStore().setState({ threads: [{ id: 'th-1', status: threadStatus } as TaskRow] });
    const { source } = mount('th-1', true, { 'th-1': tasks });
    await flush();
    source.reload.mockClear();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(BACKGROUND_POLL_MS - 1);
    });
    expect(source.reload).not.toHaveBeenCalled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2 * BACKGROUND_POLL_MS + 1);
    });
    expect(source.reload).toHaveBeenCalledTimes(polls);
  });

  it('stops polling once the last task ends', async () => {
    const running = task({ status: 'running' });
    const { source, list } = mount('th-1', true, { 'th-1': [running] });
    await flush();
    list('th-1', [{ ...running, status: 'completed' }]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(BACKGROUND_POLL_MS);
    });
    source.reload.mockClear();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5 * BACKGROUND_POLL_MS);
    });
    expect(source.reload).not.toHaveBeenCalled();
  });

  it.each([
    { name: 'success', failure: null, shown: undefined },
    { name: 'a failure with a message', failure: new Error('The task already ended.'), shown: 'The task already ended.' },
    { name: 'a failure without one', failure: new Error(''), shown: 'Could not stop the task.' },
  ])('stop: $name', async ({ failure, shown }) => {
    const running = task({ status: 'running' });
    const { source, hook } = mount('th-1', true, { 'th-1': [running] });
    await flush();
    let finish!: () => void;
    source.stop.mockImplementationOnce(
      () => new Promise((resolve, reject) => (finish = () => (failure ? reject(failure) : resolve()))),
    );
    source.reload.mockClear();
    let stopped!: Promise<void>;
    act(() => {
      stopped = hook.result.current.stop(running.taskId);
    });
    expect(hook.result.current.stopping.has(running.taskId)).toBe(true);
    await act(async () => {
      finish();
      await stopped;
    });
    expect(source.stop).toHaveBeenCalledWith('th-1', running.taskId);
    expect(hook.result.current.stopping.size).toBe(0);
    expect(hook.result.current.stopErrors[running.taskId]).toBe(shown);
    expect(source.reload).toHaveBeenCalledTimes(1);
  });

  it('refresh() is loading for the one load', async () => {
    const { source, hook } = mount('th-1');
    await flush();
    let answer!: () => void;
    source.reload.mockImplementationOnce(() => new Promise((resolve) => (answer = () => resolve([]))));
    let refreshed!: Promise<void>;
    act(() => {
      refreshed = hook.result.current.refresh();
    });
    expect(hook.result.current.loading).toBe(true);
    await act(async () => {
      answer();
      await refreshed;
    });
    expect(hook.result.current.loading).toBe(false);
  });
});

describe('useTaskOutput', () => {
  const text = (value: string): TaskOutput => ({ available: true, text: value, bytes: value.length, truncated: false });

  function mountOutput(open: boolean, running: boolean) {
    const { source } = memoryBackgroundSource();
    let reads = 0;
    source.readOutput.mockImplementation(async () => text(`read ${String(++reads)}`));
    const hook = renderHook(({ isOpen, isRunning }) => useTaskOutput('th-1', 'task-9', isOpen, isRunning), {
      initialProps: { isOpen: open, isRunning: running },
      wrapper: withSource(source),
    });
    return { source, hook };
  }

  it('reads an open running command every 3 s and once more after it ends', async () => {
    const { source, hook } = mountOutput(true, true);
    await flush();
    expect(source.readOutput).toHaveBeenCalledTimes(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2 * OUTPUT_POLL_MS);
    });
    expect(source.readOutput).toHaveBeenCalledTimes(3);
    expect(hook.result.current.output).toEqual(text('read 3'));
    hook.rerender({ isOpen: true, isRunning: false });
    await flush();
    expect(source.readOutput).toHaveBeenCalledTimes(4);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5 * OUTPUT_POLL_MS);
    });
    expect(source.readOutput).toHaveBeenCalledTimes(4);
  });

  it('does not read while closed, nor poll while the page is hidden', async () => {
    const { source, hook } = mountOutput(false, true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3 * OUTPUT_POLL_MS);
    });
    expect(source.readOutput).not.toHaveBeenCalled();
    const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(true);
    hook.rerender({ isOpen: true, isRunning: true });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3 * OUTPUT_POLL_MS);
    });
    expect(source.readOutput).toHaveBeenCalledTimes(1);
    hidden.mockReturnValue(false);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(OUTPUT_POLL_MS);
    });
    expect(source.readOutput).toHaveBeenCalledTimes(2);
  });

  it('a newer read abandons an older one', async () => {
    const { source } = memoryBackgroundSource();
    const answers: ((value: TaskOutput) => void)[] = [];
    source.readOutput.mockImplementation(() => new Promise((resolve) => answers.push(resolve)));
    const hook = renderHook(() => useTaskOutput('th-1', 'task-9', true, false), { wrapper: withSource(source) });
    await flush();
    act(() => hook.result.current.refresh());
    expect(hook.result.current.loading).toBe(true);
    await act(async () => {
      answers[1]!(text('new'));
      answers[0]!(text('old'));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(hook.result.current.output).toEqual(text('new'));
    expect(hook.result.current.loading).toBe(false);
  });

  it.each([
    { what: 'the details are closed', next: { isOpen: false, taskId: 'task-9' } },
    { what: 'another task is shown', next: { isOpen: true, taskId: 'task-10' } },
  ])('a read asked for and left behind because $what still lowers "loading" when it ends', async ({ next }) => {
    const { source } = memoryBackgroundSource();
    const answers: ((value: TaskOutput) => void)[] = [];
    source.readOutput.mockImplementation(() => new Promise((resolve) => answers.push(resolve)));
    const hook = renderHook(({ isOpen, taskId }) => useTaskOutput('th-1', taskId, isOpen, false), {
      initialProps: { isOpen: true, taskId: 'task-9' },
      wrapper: withSource(source),
    });
    await flush();
    await act(async () => {
      answers[0]!(text('first'));
      await vi.advanceTimersByTimeAsync(0);
    });
    act(() => hook.result.current.refresh());
    expect(hook.result.current.loading).toBe(true);
    hook.rerender(next);
    await flush();
    // The read left behind answers (before the new task's, if one was asked): its answer is not shown.
    await act(async () => {
      answers[1]!(text('left behind'));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(hook.result.current.output).toEqual(text('first'));
    if (answers.length > 2) {
      await act(async () => {
        answers[2]!(text('the next task'));
        await vi.advanceTimersByTimeAsync(0);
      });
      expect(hook.result.current.output).toEqual(text('the next task'));
    }
    expect(hook.result.current.loading).toBe(false);
  });

  it.each([
    { name: 'its message', failure: new Error('workspace stopped'), shown: 'workspace stopped' },
    { name: 'the fallback', failure: 'nope', shown: 'Could not read the output.' },
  ])('a failed read shows $name', async ({ failure, shown }) => {
    const { source } = memoryBackgroundSource();
    source.readOutput.mockRejectedValue(failure);
    const hook = renderHook(() => useTaskOutput('th-1', 'task-9', true, false), { wrapper: withSource(source) });
    await flush();
    expect(hook.result.current.error).toBe(shown);
    expect(hook.result.current.loading).toBe(false);
  });
});
