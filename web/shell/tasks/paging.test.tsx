import { act, renderHook } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { TaskPage } from '../api/taskListApi';
import { threadsStore } from '../api/threadsStore';
import type { TaskRow } from '../api/taskRow';
import { resetSessionState } from '../session';
import { useTaskPaging } from './paging';

const rows = (prefix: string, from: number, count: number): TaskRow[] =>
  Array.from({ length: count }, (_, i) => ({ id: `${prefix}-${String(from + i)}`, title: prefix, updatedAt: new Date(2026, 0, 1, 0, 0, from + i).toISOString(), status: 'completed' }));

afterEach(() => threadsStore().getState().reset());

describe('"load more" across sessions', () => {
  it("a page of the account that signed out is dropped, and the next account's paging starts afresh", async () => {
    const asked: { offset: number; answer(page: TaskPage): void; fail(error: unknown): void }[] = [];
    const api = {
      listTasks: vi.fn(
        (offset: number) =>
          new Promise<TaskPage>((resolve, reject) => asked.push({ offset, answer: resolve, fail: reject })),
      ),
    };
    const hook = renderHook((props: { loaded: boolean; count: number }) => useTaskPaging(props.loaded, true, props.count, api), {
      initialProps: { loaded: true, count: 100 },
    });
    act(() => hook.result.current.loadMore());
    expect(asked.map((a) => a.offset)).toEqual([100]);
    expect(hook.result.current.loadingMore).toBe(true);

    // Account A signs out while its second page is under way; B's first page is 40 tasks.
    act(() => resetSessionState());
    hook.rerender({ loaded: false, count: 0 });
    expect(hook.result.current).toMatchObject({ loadingMore: false, failed: false, canLoadMore: false });
    hook.rerender({ loaded: true, count: 40 });
    expect(hook.result.current.canLoadMore).toBe(true);
    await act(async () => asked[0]?.fail(new Error('401')));
    expect(hook.result.current.failed).toBe(false);

    act(() => hook.result.current.loadMore());
    expect(asked.map((a) => a.offset)).toEqual([100, 40]);
    await act(async () => asked[1]?.answer({ items: rows('b', 40, 10), hasMore: false, nextOffset: 50 }));
    expect(hook.result.current).toMatchObject({ loadingMore: false, canLoadMore: false });
    expect(threadsStore().getState().threads.map((t) => t.id)).toEqual(rows('b', 40, 10).map((t) => t.id).reverse());
  });
});
