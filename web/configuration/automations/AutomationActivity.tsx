import { ExternalLinkIcon } from 'lucide-react';
import { useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { Button, cn, Skeleton, useCachedResource, useThreadsStore } from '../../shell';
import { EmptyState, LoadError, Tabs } from '../../shell/ui';
import { Screen, ScreenHeader } from '../shared/screen';
import { ACTIVITY_FILTERS, filterRuns, groupByDay, runStateText, type ActivityFilter } from './activity';
import { automationPath } from './AutomationEditor';
import { automationsApi } from './automationsApi';
import { activityKey } from './cacheKeys';
import type { Run } from './model';

const DOTS: Record<Run['status'], string> = {
  starting: 'bg-sky-500',
  running: 'bg-sky-500 animate-pulse',
  succeeded: 'bg-emerald-500',
  failed: 'bg-red-500',
  cancelled: 'bg-zinc-400',
  skipped: 'bg-zinc-400',
  filtered: 'bg-zinc-300 dark:bg-zinc-600',
};

const time = (iso: string) => {
  const date = new Date(iso);
  return Number.isNaN(date.getTime()) ? '' : date.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
};

/** What an automation did: its runs by day, with the ones that did not match folded. */
export function AutomationActivity({ automationId }: { automationId: string }) {
  const navigate = useNavigate();
  const selectThread = useThreadsStore((state) => state.selectThread);
  const [filter, setFilter] = useState<ActivityFilter>('all');
  const [more, setMore] = useState<{ runs: Run[]; cursor: string | null; loading: boolean; error: boolean }>({ runs: [], cursor: null, loading: false, error: false });
  const [shown, setShown] = useState<Set<string>>(new Set());
  const data = useCachedResource(activityKey(automationId), async (signal) => {
    const [automation, page] = await Promise.all([automationsApi.get(automationId, signal), automationsApi.runs(automationId, null, signal)]);
    setMore({ runs: [], cursor: page.nextCursor, loading: false, error: false });
    return { automation, runs: page.items };
  });

  if (data.data === undefined) {
    return (
      <Screen>
        {data.error !== null ? <LoadError title="Activity could not be loaded." message="Check your connection, then try again." onRetry={data.reload} /> : <Skeleton aria-label="Loading activity" className="h-64 rounded-xl" />}
      </Screen>
    );
  }

  const runs = [...data.data.runs, ...more.runs];
  const groups = groupByDay(filterRuns(runs, filter));
  const openTask = (threadId: string) => {
    selectThread(threadId);
    void navigate(`/agent/chat?threadId=${encodeURIComponent(threadId)}`);
  };
  async function loadMore() {
    if (!more.cursor) return;
    setMore((m) => ({ ...m, loading: true, error: false }));
    try {
      const page = await automationsApi.runs(automationId, more.cursor);
      setMore((m) => ({ runs: [...m.runs, ...page.items], cursor: page.nextCursor, loading: false, error: false }));
    } catch {
      setMore((m) => ({ ...m, loading: false, error: true }));
    }
  }

  return (
    <Screen>
      <ScreenHeader
        back={<Link to={automationPath(automationId)} className="w-fit text-[12px] text-muted-foreground hover:text-foreground">{`← ${data.data.automation.name}`}</Link>}
        title="Activity"
        description={`Every run of ${data.data.automation.name}, tests included.`}
      />
      <Tabs<ActivityFilter> label="Which runs" value={filter} options={ACTIVITY_FILTERS} onChange={setFilter} />
      {groups.length === 0 ? (
        <EmptyState title="No runs yet" text="Runs show here once it starts: on its schedule, on an event, or from a test." />
      ) : (
        <div className="flex flex-col gap-6">
          {groups.map((group) => (
            <section key={group.key} aria-label={group.heading} className="flex flex-col gap-1">
              <h2 className="px-1 text-[12px] font-semibold text-muted-foreground">{group.heading}</h2>
              <ul className="divide-y divide-border rounded-xl border border-border">
                {group.items.map((item) =>
                  item.kind === 'run' ? (
                    <RunRow key={item.run.id} run={item.run} onOpenTask={openTask} />
                  ) : (
                    <li key={`filtered-${group.key}`} className="px-4 py-2.5">
                      <div className="flex items-center gap-3 text-[13px] text-muted-foreground">
                        <span className="size-2 shrink-0 rounded-full bg-zinc-300 dark:bg-zinc-600" aria-hidden />
                        <span className="flex-1">{item.summary}</span>
                        <Button variant="ghost" size="xs" onClick={() => setShown((s) => new Set(s).add(group.key))} disabled={shown.has(group.key)}>
                          Show
                        </Button>
                      </div>
                      {shown.has(group.key) && (
                        <ul className="mt-2 flex flex-col border-l border-border pl-3">
                          {item.runs.map((run) => (
                            <RunRow key={run.id} run={run} onOpenTask={openTask} nested />
                          ))}
                        </ul>
                      )}
                    </li>
                  ),
                )}
              </ul>
            </section>
          ))}
        </div>
      )}
      {more.cursor && (
        <Button variant="outline" className="self-center" disabled={more.loading} onClick={() => void loadMore()}>
          {more.loading ? 'Loading…' : 'Load more'}
        </Button>
      )}
      {more.error && <p role="alert" className="text-center text-[12px] text-destructive">Activity could not be loaded.</p>}
    </Screen>
  );
}

function RunRow({ run, onOpenTask, nested = false }: { run: Run; onOpenTask(threadId: string): void; nested?: boolean }) {
  return (
    <li className={cn('flex items-center gap-3 text-[13px]', nested ? 'py-1.5' : 'px-4 py-2.5')}>
      <span className="w-16 shrink-0 text-[12px] text-muted-foreground tabular-nums">{time(run.startedAt)}</span>
      <span className={cn('size-2 shrink-0 rounded-full', DOTS[run.status])} aria-hidden />
      <span className="min-w-0 flex-1 truncate">{run.trigger === 'test' ? 'Test run' : (run.summary ?? 'Run')}</span>
      <span className={cn('shrink-0 text-[12px]', run.status === 'failed' ? 'text-destructive' : 'text-muted-foreground')}>{runStateText(run)}</span>
      {run.threadId && (
        <Button variant="ghost" size="xs" onClick={() => onOpenTask(run.threadId ?? '')}>
          <ExternalLinkIcon aria-hidden />
          Open task
        </Button>
      )}
    </li>
  );
}
