import { ArrowLeftIcon } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { taskListApi } from '../api/taskListApi';
import type { TaskRow } from '../api/taskRow';
import { useThreadsStore } from '../api/threadsStore';
import { Button } from '../ui/button';
import { ListEmpty, TaskListPlaceholders, useMinuteClock } from './TaskList';
import { TaskRowView, type TaskRowActions } from './TaskRowView';

type Load = { state: 'loading' } | { state: 'failed' } | { state: 'loaded'; tasks: TaskRow[] };

export interface ArchivedListProps extends Pick<TaskRowActions, 'onSelect' | 'onDelete'> {
  onBack(): void;
  onUnarchive(task: TaskRow): Promise<boolean>;
  /** Deleted tasks leave this list too. */
  deletedIds: ReadonlySet<string>;
}

export function ArchivedList({ onBack, onUnarchive, onSelect, onDelete, deletedIds }: ArchivedListProps) {
  const [load, setLoad] = useState<Load>({ state: 'loading' });
  const selectedId = useThreadsStore((state) => state.selectedThreadId);
  const now = useMinuteClock();

  const fetchList = useCallback(() => {
    setLoad({ state: 'loading' });
    taskListApi.listTasks(0, 100, true).then(
      (page) => setLoad({ state: 'loaded', tasks: page.items }),
      () => setLoad({ state: 'failed' }),
    );
  }, []);
  useEffect(() => {
    // The list is loaded afresh each time it opens.
    // eslint-disable-next-line react-hooks/set-state-in-effect
    fetchList();
  }, [fetchList]);

  const unarchive = (task: TaskRow) => {
    setLoad((current) => (current.state === 'loaded' ? { state: 'loaded', tasks: current.tasks.filter((t) => t.id !== task.id) } : current));
    void onUnarchive(task).then((ok) => {
      if (ok) return;
      setLoad((current) => (current.state === 'loaded' ? { state: 'loaded', tasks: [task, ...current.tasks] } : current));
    });
  };

  const tasks = load.state === 'loaded' ? load.tasks.filter((task) => !deletedIds.has(task.id)) : [];
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="px-2">
        <Button variant="ghost" size="sm" className="w-full justify-start text-sidebar-muted" onClick={onBack}>
          <ArrowLeftIcon aria-hidden /> Back to tasks
        </Button>
      </div>
      {load.state === 'loading' && <TaskListPlaceholders count={3} label="Loading archived tasks" />}
      {load.state === 'failed' && <ListEmpty title="Archived tasks could not be loaded" text="Check your connection, then try again." retry={fetchList} />}
      {load.state === 'loaded' && tasks.length === 0 && <ListEmpty title="No archived tasks" text="Archive a task from its ⋯ menu to put it away." />}
      {tasks.length > 0 && (
        <div role="list" aria-label="Archived tasks" className="scrollbar-quiet min-h-0 flex-1 overflow-y-auto px-2 pb-2">
          {tasks.map((task) => (
            <div role="listitem" key={task.id}>
              <TaskRowView
                task={task}
                archivedList
                selected={task.id === selectedId}
                now={now}
                onSelect={onSelect}
                onDelete={onDelete}
                onUnarchive={unarchive}
                onRename={() => {}}
                onPin={() => {}}
                onArchive={() => {}}
              />
            </div>
          ))}
        </div>
      )}
    </div>
  );
}
