import { useCallback, useRef, useState } from 'react';
import { taskListApi, type TaskListApi } from '../api/taskListApi';
import { threadsStore } from '../api/threadsStore';
import { sessionGeneration } from '../session';

export const LIST_CAP = 1_000;
export const PAGE_LIMIT = 100;

export interface PagingState {
  loadingMore: boolean;
  failed: boolean;
  /** Whether another page may be asked for. */
  canLoadMore: boolean;
  loadMore(): void;
}

interface Progress {
  offset: number | null;
  more: boolean | null;
  loading: boolean;
  failed: boolean;
}

/**
 * Endless scrolling below the first page: the next page from the current
 * offset, at most up to 1,000 tasks; a failure stops loading more.
 */
export function useTaskPaging(initialLoadDone: boolean, hasMore: boolean | null, storedCount: number, api: Pick<TaskListApi, 'listTasks'> = taskListApi): PagingState {
  const [progress, setProgress] = useState<Progress>({ offset: null, more: null, loading: false, failed: false });
  // Guards against a second request before the state of the first has rendered.
  const inFlight = useRef(false);

  // After the first load the offset is the smaller of 100 and the tasks in the store.
  if (initialLoadDone && progress.offset === null) setProgress({ ...progress, offset: Math.min(PAGE_LIMIT, storedCount) });
  const offset = progress.offset ?? 0;
  const available = progress.more ?? hasMore ?? false;
  const canLoadMore = initialLoadDone && progress.offset !== null && !progress.loading && !progress.failed && available && offset < LIST_CAP;

  const loadMore = useCallback(() => {
    if (!canLoadMore || inFlight.current) return;
    inFlight.current = true;
    setProgress((state) => ({ ...state, loading: true }));
    const session = sessionGeneration();
    api.listTasks(offset, Math.min(PAGE_LIMIT, LIST_CAP - offset)).then(
      (page) => {
        inFlight.current = false;
        // A page of an account whose session has ended since is not the next account's.
        if (session !== sessionGeneration()) return;
        threadsStore().getState().appendThreads(page.items);
        setProgress({ offset: page.nextOffset, more: page.hasMore && page.nextOffset < LIST_CAP, loading: false, failed: false });
      },
      () => {
        inFlight.current = false;
        setProgress((state) => ({ ...state, loading: false, failed: true }));
      },
    );
  }, [api, canLoadMore, offset]);

  return { loadingMore: progress.loading, failed: progress.failed, canLoadMore, loadMore };
}
