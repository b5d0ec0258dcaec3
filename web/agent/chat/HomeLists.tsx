// The new-task home's lists: the tasks that need the user, those in
// progress, and the five most recent others.

import { BoxIcon, FolderIcon, GitBranchIcon, SparklesIcon } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { isActiveTask, progressText, shortRelativeTime, StatusDot, taskStatusBadge, threadsStore, UNTITLED_TASK, useThreadsStore } from '../../shell';
import type { TaskRow } from '../../shell';
import { Badge } from '../../shell/ui/misc';
import { whereOf } from './target';

export const RECENT_COUNT = 5;
const TICK_MS = 60_000;

const newestFirst = (a: TaskRow, b: TaskRow) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt);

/** The home's three lists from the task list. */
export function homeLists(tasks: readonly TaskRow[]): { needsYou: TaskRow[]; inProgress: TaskRow[]; recent: TaskRow[] } {
  const active = tasks.filter(isActiveTask);
  return {
    needsYou: active.filter((t) => taskStatusBadge(t).tone === 'attention'),
    inProgress: active.filter((t) => taskStatusBadge(t).tone !== 'attention'),
    recent: tasks
      .filter((t) => !isActiveTask(t))
      .sort(newestFirst)
      .slice(0, RECENT_COUNT),
  };
}

const WHERE_ICON = { local: FolderIcon, environment: BoxIcon, repository: GitBranchIcon } as const;

export function HomeLists() {
  const tasks = useThreadsStore((s) => s.threads);
  const loaded = useThreadsStore((s) => s.initialLoadDone);
  const navigate = useNavigate();
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), TICK_MS);
    return () => clearInterval(timer);
  }, []);

  if (!loaded && tasks.length === 0) return null;
  if (tasks.length === 0) {
    return (
      <section aria-label="Your tasks" className="mt-10 flex flex-col items-center gap-1.5 text-center">
        <span className="mb-1 flex size-9 items-center justify-center rounded-full bg-muted text-muted-foreground">
          <SparklesIcon aria-hidden className="size-4" />
        </span>
        <h2 className="text-[13.5px] font-semibold">No tasks yet</h2>
        <p className="max-w-sm text-[12.5px] text-muted-foreground">Pick a repository or an environment above and describe what you&apos;d like to build, fix or explore.</p>
      </section>
    );
  }
  const { needsYou, inProgress, recent } = homeLists(tasks);
  const open = (task: TaskRow) => {
    threadsStore().getState().selectThread(task.id);
    void navigate(`/agent/chat?threadId=${encodeURIComponent(task.id)}`, { replace: true });
  };
  return (
    <div className="mt-9 flex flex-col gap-6">
      <HomeSection title="Needs you" tasks={needsYou} now={now} onOpen={open} />
      <HomeSection title="In progress" tasks={inProgress} now={now} onOpen={open} />
      <HomeSection title="Recent" tasks={recent} now={now} onOpen={open} />
    </div>
  );
}

function HomeSection({ title, tasks, now, onOpen }: { title: string; tasks: TaskRow[]; now: Date; onOpen(task: TaskRow): void }) {
  if (tasks.length === 0) return null;
  return (
    <section aria-label={title}>
      <h2 className="mb-1.5 px-2 text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">{title}</h2>
      <ul className="flex flex-col">
        {tasks.map((task) => (
          <li key={task.id}>
            <HomeRow task={task} now={now} onOpen={() => onOpen(task)} />
          </li>
        ))}
      </ul>
    </section>
  );
}

function HomeRow({ task, now, onOpen }: { task: TaskRow; now: Date; onOpen(): void }) {
  const where = whereOf(task);
  const Icon = where ? WHERE_ICON[where.kind] : null;
  const badge = taskStatusBadge(task);
  const active = isActiveTask(task);
  const live = active ? (progressText(task.liveProgress) ?? (badge.tone === 'active' ? badge.label : null)) : null;
  const showBadge = badge.tone === 'attention' || badge.tone === 'error';
  return (
    <button
      type="button"
      onClick={onOpen}
      data-home-task={task.id}
      className="group flex w-full items-center gap-2.5 rounded-lg px-2 py-[7px] text-left text-[13px] outline-none transition-colors hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring/60"
    >
      <StatusDot status={task.status} progress={task.liveProgress} />
      <span className="min-w-0 flex-1 truncate font-medium">{task.title || UNTITLED_TASK}</span>
      {where && Icon && (
        <span className="hidden max-w-[11rem] shrink-0 items-center gap-1 text-[12px] text-muted-foreground sm:inline-flex" title={where.detail ?? where.text}>
          <Icon aria-hidden className="size-3" />
          <span className="truncate">{where.text}</span>
        </span>
      )}
      {live && <span className="max-w-[10rem] shrink-0 truncate text-[12px] text-sky-700 dark:text-sky-300">{live}</span>}
      <span className="flex min-w-[5.5rem] shrink-0 justify-end">
        {showBadge ? (
          <Badge tone={badge.tone}>{badge.label}</Badge>
        ) : (
          <span className="text-[12px] text-muted-foreground tabular-nums">{shortRelativeTime(task.updatedAt, now)}</span>
        )}
      </span>
    </button>
  );
}
