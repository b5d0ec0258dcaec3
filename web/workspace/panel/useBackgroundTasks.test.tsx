import { act, renderHook } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { threadsStore } from '../../shell';
import type { TaskRow } from '../../shell';
import { memoryBackgroundSource, task, withSource } from './testing';
import { BACKGROUND_POLL_MS, useBackgroundTasks } from './useBackgroundTasks';
import { useTaskOutput, OUTPUT_POLL_MS } from './useTaskOutput';
import type { TaskOutput } from './backgroundTasks';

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

type Source = ReturnType<typeof memoryBackgroundSource>['source'];

function mount(
  threadId: string | null,
  active = true,
  initial: Parameters<typeof memoryBackgroundSource>[0] = {},
  prepare: (source: Source) => void = () => {},
) {
  const { source, put } = memoryBackgroundSource(initial);
  prepare(source);
  const hook = renderHook(({ thread, on }) => useBackgroundTasks(thread, on), {
    initialProps: { thread: threadId, on: active },
    wrapper: withSource(source),
  });
  return { source, put, hook };
}

describe('useBackgroundTasks', () => {
  it('loads at once into the store, by start time', async () => {
    const late = task({ startedAt: '2026-12-15T12:00:00Z' });
    const early = task({ startedAt: '2026-12-15T09:00:00Z' });
    const { source, hook } = mount('th-1', true, {}, (s) => s.fetchBackgroundTasks.mockResolvedValueOnce([late, early]));
    expect(hook.result.current.tasks).toBeNull();
    await flush();
    expect(source.fetchBackgroundTasks).toHaveBeenCalledWith('th-1');
    expect(hook.result.current.tasks?.map((t) => t.taskId)).toEqual([early.taskId, late.taskId]);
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
    expect(source.fetchBackgroundTasks).not.toHaveBeenCalled();
  });

  it('shows "Could not load background tasks." when a load fails, and clears it after one succeeds', async () => {
    const { hook } = mount('th-1', true, {}, (s) => s.fetchBackgroundTasks.mockRejectedValueOnce(new Error('500')));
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
    expect(source.fetchBackgroundTasks).toHaveBeenCalledTimes(2);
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
    source.fetchBackgroundTasks.mockClear();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(BACKGROUND_POLL_MS - 1);
    });
    expect(source.fetchBackgroundTasks).not.toHaveBeenCalled();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2 * BACKGROUND_POLL_MS + 1);
    });
    expect(source.fetchBackgroundTasks).toHaveBeenCalledTimes(polls);
  });

  it('stops polling once the last task ends', async () => {
    const running = task({ status: 'running' });
    const { source } = mount('th-1', true, { 'th-1': [running] });
    await flush();
    source.fetchBackgroundTasks.mockResolvedValue([{ ...running, status: 'completed' }]);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(BACKGROUND_POLL_MS);
    });
    source.fetchBackgroundTasks.mockClear();
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5 * BACKGROUND_POLL_MS);
    });
    expect(source.fetchBackgroundTasks).not.toHaveBeenCalled();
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
    source.stopBackground.mockImplementationOnce(
      () => new Promise((resolve, reject) => (finish = () => (failure ? reject(failure) : resolve(true)))),
    );
    source.fetchBackgroundTasks.mockClear();
    let stopped!: Promise<void>;
    act(() => {
      stopped = hook.result.current.stop(running.taskId);
    });
    expect(hook.result.current.stopping.has(running.taskId)).toBe(true);
    await act(async () => {
      finish();
      await stopped;
    });
    expect(source.stopBackground).toHaveBeenCalledWith('th-1', running.taskId);
    expect(hook.result.current.stopping.size).toBe(0);
    expect(hook.result.current.stopErrors[running.taskId]).toBe(shown);
    expect(source.fetchBackgroundTasks).toHaveBeenCalledTimes(1);
  });

  it('refresh() is loading for the one load', async () => {
    const { source, hook } = mount('th-1');
    await flush();
    let answer!: () => void;
    source.fetchBackgroundTasks.mockImplementationOnce(() => new Promise((resolve) => (answer = () => resolve([]))));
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
    source.readBackgroundOutput.mockImplementation(async () => text(`read ${String(++reads)}`));
    const hook = renderHook(({ isOpen, isRunning }) => useTaskOutput('th-1', 'task-9', isOpen, isRunning), {
      initialProps: { isOpen: open, isRunning: running },
      wrapper: withSource(source),
    });
    return { source, hook };
  }

  it('reads an open running command every 3 s and once more after it ends', async () => {
    const { source, hook } = mountOutput(true, true);
    await flush();
    expect(source.readBackgroundOutput).toHaveBeenCalledTimes(1);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(2 * OUTPUT_POLL_MS);
    });
    expect(source.readBackgroundOutput).toHaveBeenCalledTimes(3);
    expect(hook.result.current.output).toEqual(text('read 3'));
    hook.rerender({ isOpen: true, isRunning: false });
    await flush();
    expect(source.readBackgroundOutput).toHaveBeenCalledTimes(4);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(5 * OUTPUT_POLL_MS);
    });
    expect(source.readBackgroundOutput).toHaveBeenCalledTimes(4);
  });

  it('does not read while closed, nor poll while the page is hidden', async () => {
    const { source, hook } = mountOutput(false, true);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3 * OUTPUT_POLL_MS);
    });
    expect(source.readBackgroundOutput).not.toHaveBeenCalled();
    const hidden = vi.spyOn(document, 'hidden', 'get').mockReturnValue(true);
    hook.rerender({ isOpen: true, isRunning: true });
    await act(async () => {
      await vi.advanceTimersByTimeAsync(3 * OUTPUT_POLL_MS);
    });
    expect(source.readBackgroundOutput).toHaveBeenCalledTimes(1);
    hidden.mockReturnValue(false);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(OUTPUT_POLL_MS);
    });
    expect(source.readBackgroundOutput).toHaveBeenCalledTimes(2);
  });

  it('a newer read abandons an older one', async () => {
    const { source } = memoryBackgroundSource();
    const answers: ((value: TaskOutput) => void)[] = [];
    const signals: AbortSignal[] = [];
    source.readBackgroundOutput.mockImplementation(
      (_thread, _task, signal) =>
        new Promise((resolve) => {
          answers.push(resolve);
          if (signal) signals.push(signal);
        }),
    );
    const hook = renderHook(() => useTaskOutput('th-1', 'task-9', true, false), { wrapper: withSource(source) });
    await flush();
    act(() => hook.result.current.refresh());
    expect(signals[0]!.aborted).toBe(true);
    await act(async () => {
      answers[1]!(text('new'));
      answers[0]!(text('old'));
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(hook.result.current.output).toEqual(text('new'));
  });

  it.each([
    { name: 'its message', failure: new Error('workspace stopped'), shown: 'workspace stopped' },
    { name: 'the fallback', failure: 'nope', shown: 'Could not read the output.' },
  ])('a failed read shows $name', async ({ failure, shown }) => {
    const { source } = memoryBackgroundSource();
    source.readBackgroundOutput.mockRejectedValue(failure);
    const hook = renderHook(() => useTaskOutput('th-1', 'task-9', true, false), { wrapper: withSource(source) });
    await flush();
    expect(hook.result.current.error).toBe(shown);
    expect(hook.result.current.loading).toBe(false);
  });
});
