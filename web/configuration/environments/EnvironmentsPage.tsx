import { ChevronLeftIcon, ChevronRightIcon, FilterIcon, PlusIcon, RefreshCwIcon, SearchIcon, ServerIcon } from 'lucide-react';
import { useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { Badge, type BadgeTone, Button, cn, environmentsApi, Input, Popover, PopoverContent, PopoverTrigger, Skeleton, useCachedResource } from '../../shell';
import { EmptyState, LoadError, Select, Tabs } from '../../shell/ui';
import { Screen, ScreenHeader } from '../shared/screen';
import { useDebounced } from '../shared/timers';
import { listKey } from './cacheKeys';
import { environmentErrorMessage, LIMITS, normaliseEnvironment, SCOPE_LABELS, statusLabel, wasUpdated, type Environment, type EnvironmentScope } from './model';

type StatusTab = 'all' | 'ready' | 'building' | 'pending' | 'failed';
const TABS: { id: StatusTab; label: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'ready', label: 'Ready' },
  { id: 'building', label: 'Building' },
  { id: 'pending', label: 'Pending' },
  { id: 'failed', label: 'Failed' },
];

export const STATUS_TONES: Record<string, BadgeTone> = { ready: 'ok', building: 'active', pending: 'active', failed: 'error' };

export function StatusBadge({ status }: { status: string }) {
  return <Badge tone={STATUS_TONES[status] ?? 'neutral'}>{statusLabel(status)}</Badge>;
}

export function formatDate(value: string): string {
  const date = new Date(value);
  return Number.isNaN(date.getTime()) ? '—' : date.toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

/** The list of environments: status tabs, search, filters and cursor paging. */
export function EnvironmentsPage() {
  const navigate = useNavigate();
  const [tab, setTab] = useState<StatusTab>('all');
  const [query, setQuery] = useState('');
  const [mine, setMine] = useState(false);
  const [scope, setScope] = useState<EnvironmentScope | 'any'>('any');
  const [pageSize, setPageSize] = useState<number>(LIMITS.defaultPageSize);
  // The cursors of the pages before the current one; the current page's cursor is last.
  const [cursors, setCursors] = useState<(string | null)[]>([null]);
  const search = useDebounced(query, 300);
  const cursor = cursors[cursors.length - 1] ?? null;
  const filters = (mine ? 1 : 0) + (scope !== 'any' ? 1 : 0);
  const restart = () => setCursors([null]);

  const list = useCachedResource(listKey([tab, search, mine, scope, pageSize, cursor]), async () => {
    const answer = await environmentsApi.list({
      limit: pageSize,
      ...(cursor ? { cursor } : {}),
      ...(search.trim() ? { q: search } : {}),
      ...(mine ? { mine: true } : {}),
      ...(scope !== 'any' ? { scope } : {}),
      ...(tab !== 'all' ? { status: tab } : {}),
    });
    return { items: answer.items.map(normaliseEnvironment).filter((e): e is Environment => e !== null), nextCursor: answer.nextCursor };
  });
  const filtered = tab !== 'all' || search.trim() !== '' || filters > 0;
  // A page kept from before shows at once while it loads again.
  const items = list.data?.items ?? null;

  return (
    <Screen width="wide" label="Environments">
      <ScreenHeader
        title="Environments"
        description="Reusable starting points for the agent's cloud workspaces: repositories, setup, variables and secrets."
        actions={
          <Button onClick={() => void navigate('/agent/environments/new')}>
            <PlusIcon aria-hidden />
            Create environment
          </Button>
        }
      />
      <div className="flex flex-col gap-3">
        <Tabs
          label="Status"
          value={tab}
          options={TABS}
          onChange={(next) => {
            setTab(next);
            restart();
          }}
        />
        <div className="flex flex-wrap items-center gap-2">
          <div className="relative min-w-56 flex-1">
            <SearchIcon aria-hidden className="pointer-events-none absolute top-1/2 left-2.5 size-3.5 -translate-y-1/2 text-muted-foreground" />
            <Input
              className="pl-8"
              value={query}
              placeholder="Search environments by name"
              aria-label="Search environments"
              onChange={(event) => {
                setQuery(event.target.value);
                restart();
              }}
            />
          </div>
          <Popover>
            <PopoverTrigger asChild>
              <Button variant="outline" size="sm" className="h-8">
                <FilterIcon aria-hidden />
                {filters > 0 ? `Filters · ${String(filters)}` : 'Filters'}
              </Button>
            </PopoverTrigger>
            <PopoverContent align="end" className="flex w-60 flex-col gap-3">
              <label className="flex items-center gap-2 text-[13px]">
                <input
                  type="checkbox"
                  className="size-3.5 accent-current"
                  checked={mine}
                  onChange={(event) => {
                    setMine(event.target.checked);
                    restart();
                  }}
                />
                Created by me
              </label>
              <fieldset className="flex flex-col gap-1.5">
                <legend className="mb-1 text-[12px] font-medium text-muted-foreground">Scope</legend>
                {(['any', 'private', 'team', 'org'] as const).map((value) => (
                  <label key={value} className="flex items-center gap-2 text-[13px]">
                    <input
                      type="radio"
                      name="scope"
                      className="size-3.5"
                      checked={scope === value}
                      onChange={() => {
                        setScope(value);
                        restart();
                      }}
                    />
                    {value === 'any' ? 'Any' : SCOPE_LABELS[value]}
                  </label>
                ))}
              </fieldset>
            </PopoverContent>
          </Popover>
          <Button variant="outline" size="sm" className="h-8" onClick={list.reload} aria-label="Refresh">
            <RefreshCwIcon aria-hidden className={cn(list.loading && 'animate-spin')} />
            Refresh
          </Button>
        </div>
      </div>

      {list.error !== null ? (
        <LoadError title="Environments could not be loaded" message={environmentErrorMessage(list.error, 'Check your connection, then try again.')} onRetry={list.reload} />
      ) : items === null ? (
        <div aria-label="Loading environments" aria-busy className="flex flex-col gap-2">
          {[0, 1, 2, 3, 4].map((i) => (
            <Skeleton key={i} className="h-14 rounded-lg" />
          ))}
        </div>
      ) : items.length === 0 ? (
        filtered ? (
          <EmptyState icon={<SearchIcon />} title="No environments match the active filters" text="Try another tab or adjust your search and filters." />
        ) : (
          <EmptyState icon={<ServerIcon />} title="No environments available" text="Create an environment to configure reusable repositories and tools.">
            <Button onClick={() => void navigate('/agent/environments/new')}>Create environment</Button>
          </EmptyState>
        )
      ) : (
        <div className="overflow-hidden rounded-xl border border-border">
          <table className="w-full text-left text-[13px]">
            <thead className="bg-muted/50 text-[12px] text-muted-foreground">
              <tr>
                <th className="px-4 py-2 font-medium">Name</th>
                <th className="px-3 py-2 font-medium">Status</th>
                <th className="px-3 py-2 font-medium">Scope</th>
                <th className="px-3 py-2 font-medium">Repositories</th>
                <th className="px-4 py-2 text-right font-medium">Updated</th>
              </tr>
            </thead>
            <tbody className="divide-y divide-border">
              {items.map((env) => (
                <tr key={env.id} className="hover:bg-accent/40">
                  <td className="max-w-0 px-4 py-2.5">
                    <Link to={`/agent/environments/${encodeURIComponent(env.id)}`} className="font-medium outline-none hover:underline focus-visible:underline">
                      {env.name}
                    </Link>
                    <p className="truncate text-[12px] text-muted-foreground">{env.description || 'No description provided.'}</p>
                  </td>
                  <td className="px-3 py-2.5"><StatusBadge status={env.status} /></td>
                  <td className="px-3 py-2.5 text-muted-foreground">{SCOPE_LABELS[env.scope]}</td>
                  <td className="px-3 py-2.5 text-muted-foreground tabular-nums">{env.repositories.length}</td>
                  <td className="px-4 py-2.5 text-right text-muted-foreground tabular-nums">{wasUpdated(env) ? formatDate(env.updatedAt) : '—'}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}

      <div className="flex items-center justify-between gap-3">
        <label className="flex items-center gap-2 text-[12px] text-muted-foreground">
          Rows per page
          <Select
            value={pageSize}
            onChange={(event) => {
              setPageSize(Number(event.target.value));
              restart();
            }}
          >
            {LIMITS.pageSizes.map((size) => (
              <option key={size} value={size}>{size}</option>
            ))}
          </Select>
        </label>
        <div className="flex items-center gap-2">
          <span className="text-[12px] text-muted-foreground">{`Page ${String(cursors.length)}`}</span>
          <Button variant="outline" size="icon-sm" aria-label="Previous page" disabled={cursors.length <= 1} onClick={() => setCursors((stack) => stack.slice(0, -1))}>
            <ChevronLeftIcon aria-hidden />
          </Button>
          <Button
            variant="outline"
            size="icon-sm"
            aria-label="Next page"
            disabled={list.loading || !list.data?.nextCursor}
            onClick={() => {
              const next = list.data?.nextCursor;
              if (next) setCursors((stack) => [...stack, next]);
            }}
          >
            <ChevronRightIcon aria-hidden />
          </Button>
        </div>
      </div>
    </Screen>
  );
}
