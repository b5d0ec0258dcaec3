import { useCallback, useRef, useState } from 'react';
import { taskListApi, type TaskListApi } from '../api/taskListApi';
import { threadsStore } from '../api/threadsStore';
import { thisSession } from '../session';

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
  /** Whether the session whose pages these are still lasts. */
  session: () => boolean;
  offset: number | null;
  more: boolean | null;
  loading: boolean;
  failed: boolean;
}

const fresh = (): Progress => ({ session: thisSession(), offset: null, more: null, loading: false, failed: false });

/**
 * Endless scrolling below the first page: the next page from the current
 * offset, at most up to 1,000 tasks; a failure stops loading more. A new
 * session starts from its own first page, whatever the last one had loaded.
 */
export function useTaskPaging(initialLoadDone: boolean, hasMore: boolean | null, storedCount: number, api: Pick<TaskListApi, 'listTasks'> = taskListApi): PagingState {
  const [stored, setProgress] = useState<Progress>(fresh);
  // The session whose page is being asked for: guards against a second request before the state
  // of the first has rendered (a page of an ended session does not hold the next one back).
  const inFlight = useRef<Progress['session'] | null>(null);

  // The pages of an account whose session has ended (its offset, a page still loading, a
  // failure) are not the next account's.
  const progress = stored.session() ? stored : fresh();
  if (progress !== stored) setProgress(progress);
  // After the first load the offset is the smaller of 100 and the tasks in the store.
  if (initialLoadDone && progress.offset === null) setProgress({ ...progress, offset: Math.min(PAGE_LIMIT, storedCount) });
  const offset = progress.offset ?? 0;
  const available = progress.more ?? hasMore ?? false;
  const canLoadMore = initialLoadDone && progress.offset !== null && !progress.loading && !progress.failed && available && offset < LIST_CAP;

  const session = progress.session;
  const loadMore = useCallback(() => {
    if (!canLoadMore || inFlight.current === session) return;
    inFlight.current = session;
    setProgress((state) => ({ ...state, loading: true }));
    // A page of an account whose session has ended since is not the next account's: dropped, and
    // its marks went with that session's paging.
    api.listTasks(offset, Math.min(PAGE_LIMIT, LIST_CAP - offset)).then(
      (page) => {
        if (!session()) return;
        inFlight.current = null;
        threadsStore().getState().appendThreads(page.items);
        setProgress({ session, offset: page.nextOffset, more: page.hasMore && page.nextOffset < LIST_CAP, loading: false, failed: false });
      },
      () => {
        if (!session()) return;
        inFlight.current = null;
        setProgress((state) => (state.session === session ? { ...state, loading: false, failed: true } : state));
      },
    );
  }, [api, canLoadMore, offset, session]);

  return { loadingMore: progress.loading, failed: progress.failed, canLoadMore, loadMore };
}
