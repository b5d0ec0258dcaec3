import { useVirtualizer } from '@tanstack/react-virtual';
import { ChevronRightIcon } from 'lucide-react';
import { useEffect, useMemo, useRef, useState } from 'react';
import { cn } from '../cn';
import type { TaskRow } from '../api/taskRow';
import { useThreadsStore } from '../api/threadsStore';
import { Button } from '../ui/button';
import { Skeleton } from '../ui/misc';
import { EmptyState } from '../ui/states';
import { groupTasks, listRows, matchesSearch } from './grouping';
import { useTaskListStatus } from './listStatus';
import { useTaskPaging } from './paging';
import { TaskRowView, type TaskRowActions } from './TaskRowView';

export const HEADER_ROW_PX = 36;
export const TASK_ROW_PX = 32;
export const OVERSCAN = 8;
const LOAD_MORE_WITHIN = 10;
export const FIRST_LOAD_TIMEOUT_MS = 30_000;

/** A clock that ticks every 60 s, for relative times. */
export function useMinuteClock(): Date {
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), 60_000);
    return () => clearInterval(timer);
  }, []);
  return now;
}

export function TaskListPlaceholders({ count, label }: { count: number; label: string }) {
  return (
    <div role="status" aria-label={label} className="flex flex-col gap-1 px-3 py-1">
      {Array.from({ length: count }, (_, i) => (
        <div key={i} className="flex h-8 items-center gap-2 px-1">
          <Skeleton className="size-2 rounded-full" />
          <Skeleton className="h-3" style={{ width: `${String(72 - ((i * 17) % 38))}%` }} />
        </div>
      ))}
    </div>
  );
}

/** The sidebar's word when there is no task to list, with a way to try again where one helps. */
export function ListEmpty({ title, text, retry }: { title: string; text: string; retry?: () => void }) {
  return (
    <EmptyState look="sidebar" title={title} text={text}>
      {retry && (
        <Button variant="outline" size="sm" className="mt-2" onClick={retry}>
          Try again
        </Button>
      )}
    </EmptyState>
  );
}

export interface TaskListProps extends TaskRowActions {
  onRetry(): void;
}

/** The grouped, virtualised task list with endless scrolling. */
export function TaskList({ onRetry, ...actions }: TaskListProps) {
  const threads = useThreadsStore((state) => state.threads);
  const initialLoadDone = useThreadsStore((state) => state.initialLoadDone);
  const query = useThreadsStore((state) => state.searchQuery);
  const mode = useThreadsStore((state) => state.groupingMode);
  const selectedId = useThreadsStore((state) => state.selectedThreadId);
  const hasMore = useTaskListStatus((state) => state.hasMore);
  const firstLoadFailed = useTaskListStatus((state) => state.firstLoadFailed);
  const now = useMinuteClock();
  const [toggled, setToggled] = useState<Record<string, boolean>>({});
  const [timedOut, setTimedOut] = useState(false);
  const paging = useTaskPaging(initialLoadDone, hasMore, threads.length);

  useEffect(() => {
    if (initialLoadDone) return undefined;
    const timer = setTimeout(() => setTimedOut(true), FIRST_LOAD_TIMEOUT_MS);
    return () => clearTimeout(timer);
  }, [initialLoadDone]);

  const searching = query.trim() !== '';
  const rows = useMemo(() => {
    const visible = searching ? threads.filter((task) => matchesSearch(task, query)) : threads;
    return listRows(groupTasks(visible, mode, now), mode, toggled, searching);
  }, [threads, query, searching, mode, now, toggled]);

  const scroller = useRef<HTMLDivElement>(null);
  // No React Compiler here; the virtualiser re-renders the list itself.
  // eslint-disable-next-line react-hooks/incompatible-library
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: (index) => (rows[index]?.kind === 'header' ? HEADER_ROW_PX : TASK_ROW_PX),
    overscan: OVERSCAN,
    getItemKey: (index) => rows[index]?.key ?? index,
  });
  const items = virtualizer.getVirtualItems();
  const lastIndex = items[items.length - 1]?.index ?? -1;

  const { canLoadMore, loadMore } = paging;
  useEffect(() => {
    if (canLoadMore && rows.length > 0 && lastIndex >= rows.length - 1 - LOAD_MORE_WITHIN) loadMore();
  }, [canLoadMore, loadMore, lastIndex, rows.length]);

  if (!initialLoadDone) {
    if (timedOut || firstLoadFailed) {
      return <ListEmpty title="Tasks could not be loaded" text="Check your connection, then try again." retry={onRetry} />;
    }
    return <TaskListPlaceholders count={6} label="Loading tasks" />;
  }
  if (rows.length === 0) {
    return searching ? (
      <ListEmpty title="No tasks match your search" text="Try a different search term." />
    ) : (
      <ListEmpty title="No tasks yet" text="Start a new task to get going." />
    );
  }

  return (
    <div ref={scroller} className="scrollbar-quiet min-h-0 flex-1 overflow-y-auto px-2 pb-2" data-testid="task-list">
      <div role="list" aria-label="Tasks" className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {items.map((item) => {
          const row = rows[item.index];
          if (!row) return null;
          return (
            <div
              key={item.key}
              role="listitem"
              className="absolute top-0 left-0 w-full"
              style={{ height: item.size, transform: `translateY(${String(item.start)}px)` }}
            >
              {row.kind === 'header' ? (
                <GroupHeader
                  label={row.label}
                  count={row.count}
                  collapsed={row.collapsed}
                  onToggle={() => setToggled((state) => ({ ...state, [row.label]: !row.collapsed }))}
                />
              ) : (
                <TaskRowView task={row.task} selected={row.task.id === selectedId} now={now} {...actions} />
              )}
            </div>
          );
        })}
      </div>
      <LoadMoreStatus loading={paging.loadingMore} failed={paging.failed} />
    </div>
  );
}

function LoadMoreStatus({ loading, failed }: { loading: boolean; failed: boolean }) {
  if (failed) return <p role="alert" className="px-2 py-2 text-xs text-destructive">More tasks could not be loaded.</p>;
  if (loading) return <p role="status" className="px-2 py-2 text-xs text-sidebar-muted">Loading more tasks…</p>;
  return null;
}

function GroupHeader({ label, count, collapsed, onToggle }: { label: string; count: number; collapsed: boolean; onToggle(): void }) {
  return (
    <button
      type="button"
      aria-expanded={!collapsed}
      onClick={onToggle}
      className="group/header flex h-9 w-full items-end gap-1 rounded-md px-2 pb-1.5 text-left text-[11px] font-medium tracking-wide text-sidebar-muted outline-none hover:text-sidebar-foreground focus-visible:text-sidebar-foreground"
    >
      <span className="truncate">{label}</span>
      <span className="text-sidebar-muted/70 tabular-nums">{count}</span>
      <ChevronRightIcon
        aria-hidden
        className={cn('mb-px size-3 opacity-0 transition-transform group-hover/header:opacity-100', !collapsed && 'rotate-90', collapsed && 'opacity-100')}
      />
    </button>
  );
}

export type { TaskRow };
