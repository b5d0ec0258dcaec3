import { FileJsonIcon, PlusIcon, SparklesIcon, ZapIcon } from 'lucide-react';
import { useState } from 'react';
import { Link, useNavigate } from 'react-router';
import { Badge, Button, cn, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, Skeleton, Switch, thisSession, useAuth, useCachedResource } from '../../shell';
import { isAdministrator } from '../shared/roles';
import { Card, InlineError, LoadError, Tabs, Textarea } from '../../shell/ui';
import { Screen, ScreenHeader, Section } from '../shared/screen';
import { useNow } from '../shared/timers';
import { automationPath, type BuilderSeed } from './AutomationEditor';
import { automationsApi, type Limits, type Overview, type Recipe } from './automationsApi';
import { keepSaved, MINE_KEY, ORG_KEY, RECIPES_KEY } from './cacheKeys';
import { browserTimeZone, LIMITS } from './definition';
import { importText } from './exchange';
import type { SavedAutomation } from './model';
import { inText } from './nextRun';
import { firstProblem } from './problems';
import { disabledText, durationText, isLive, RUN_STATUS_LABELS, runsStripLabel, toolShortLabel, whenSummary, whereSummary, type RunStatus } from './texts';

type View = 'mine' | 'org';
const VIEWS: { id: View; label: string }[] = [
  { id: 'mine', label: 'Mine' },
  { id: 'org', label: 'Organization' },
];

interface MineData {
  items: SavedAutomation[];
  overview: Overview | null;
  limits: Limits | null;
}

/** The list of automations: the user's own (with the start page when there are none), or the organisation's. */
export function AutomationsPage() {
  const { user } = useAuth();
  const admin = isAdministrator(user);
  const [view, setView] = useState<View>('mine');
  const navigate = useNavigate();
  const open = (seed: BuilderSeed) => void navigate('/agent/automations/new', { state: { seed } });
  // A new one without a seed: the builder starts from the defaults.
  const openNew = () => void navigate('/agent/automations/new');
  return (
    <Screen width="wide" label="Automations">
      <ScreenHeader
        title="Automations"
        description="Routines the agent runs for you: on a schedule, on pull request events, or when another system calls."
        actions={
          <Button onClick={openNew}>
            <PlusIcon aria-hidden />
            New automation
          </Button>
        }
      />
      {admin && (
        <Tabs<View>
          label="Whose automations"
          value={view}
          options={VIEWS}
          onChange={setView}
        />
      )}
      {view === 'mine' ? <Mine onSeed={open} onBlank={openNew} /> : <Organization />}
    </Screen>
  );
}

function Mine({ onSeed, onBlank }: { onSeed(seed: BuilderSeed): void; onBlank(): void }) {
  const data = useCachedResource<MineData>(MINE_KEY, async (signal) => {
    const [items, overview, limits] = await Promise.all([
      automationsApi.list('mine', signal),
      automationsApi.overview(signal).catch(() => null),
      automationsApi.limits(signal).catch(() => null),
    ]);
    return { items, overview, limits };
  });
  const recipes = useCachedResource(RECIPES_KEY, (signal) => automationsApi.recipes(signal).catch(() => []));

  if (data.error !== null && data.data === undefined) return <LoadError title="Automations could not be loaded. Try again." message="Check your connection, then try again." onRetry={data.reload} />;
  if (data.data === undefined) {
    return (
      <div aria-label="Loading automations" aria-busy className="flex flex-col gap-3">
        <Skeleton className="h-20 rounded-xl" />
        <Skeleton className="h-36 rounded-xl" />
      </div>
    );
  }
  const { items, overview, limits } = data.data;
  const setItems = (update: (items: SavedAutomation[]) => SavedAutomation[]) => data.mutate((d) => d && { ...d, items: update(d.items) });
  // Each section holds the automations with a trigger of its kind: one with a schedule and an
  // event or webhook trigger shows in both.
  const scheduled = items.filter((a) => a.triggers.some((t) => t.type === 'schedule'));
  const happening = items.filter((a) => a.triggers.some((t) => t.type === 'event' || t.type === 'webhook'));
  const untriggered = items.filter((a) => !scheduled.includes(a) && !happening.includes(a));

  if (items.length === 0) {
    return (
      <div className="flex flex-col gap-8">
        <div className="flex flex-col items-center gap-2 pt-6 text-center">
          <span className="flex size-11 items-center justify-center rounded-full bg-muted"><ZapIcon className="size-5" aria-hidden /></span>
          <h2 className="text-lg font-semibold tracking-tight">Put Vantorelle on a routine</h2>
          <p className="max-w-lg text-[13px] text-muted-foreground">Describe what it should do and when; it drafts the automation for you to check and switch on.</p>
        </div>
        <DescribeBox onSeed={onSeed} />
        <div className="flex justify-center gap-2">
          <Button variant="outline" onClick={onBlank}>Start blank</Button>
          <ImportButton onSeed={onSeed} />
        </div>
        <Recipes recipes={recipes.data ?? []} onSeed={onSeed} />
      </div>
    );
  }

  return (
    <div className="flex flex-col gap-8">
      <Glance overview={overview} limits={limits} />
      <DescribeBox onSeed={onSeed} compact />
      {scheduled.length > 0 && (
        <Section title="On a schedule">
          <CardGrid items={scheduled} setItems={setItems} reload={data.reload} />
        </Section>
      )}
      {happening.length > 0 && (
        <Section title="When something happens">
          <CardGrid items={happening} setItems={setItems} reload={data.reload} />
        </Section>
      )}
      {untriggered.length > 0 && (
        <Section title="Without a trigger">
          <CardGrid items={untriggered} setItems={setItems} reload={data.reload} />
        </Section>
      )}
      <div className="flex gap-2">
        <ImportButton onSeed={onSeed} />
      </div>
      <Recipes recipes={recipes.data ?? []} onSeed={onSeed} />
    </div>
  );
}

function Glance({ overview, limits }: { overview: Overview | null; limits: Limits | null }) {
  if (!overview && !limits) return null;
  const done = overview && overview.finished30d > 0 ? `${String(Math.round((overview.succeeded30d / overview.finished30d) * 100))}%` : '—';
  return (
    <section aria-label="At a glance" className="grid gap-3 sm:grid-cols-4">
      <Figure label="Runs today" value={overview ? String(overview.runsToday) : '—'} note={overview ? `${String(overview.skippedToday)} skipped · ${String(overview.filteredToday)} didn't match` : undefined} />
      <Figure label="Done, last 30 days" value={done} />
      <Figure label="Sandbox time this month" value={overview ? durationText(overview.timeMsThisMonth) : '—'} />
      <Figure
        label="Tasks at once, your org"
        value={limits ? (limits.max === null ? String(limits.active) : `${String(limits.active)} / ${String(limits.max)}`) : '—'}
        bar={limits && limits.max !== null && limits.max > 0 ? Math.min(1, limits.active / limits.max) : undefined}
      />
    </section>
  );
}

function Figure({ label, value, note, bar }: { label: string; value: string; note?: string | undefined; bar?: number | undefined }) {
  return (
    <Card className="flex flex-col gap-1 p-4">
      <span className="text-[12px] text-muted-foreground">{label}</span>
      <span className="text-lg font-semibold tabular-nums">{value}</span>
      {note && <span className="text-[12px] text-muted-foreground">{note}</span>}
      {bar !== undefined && (
        <span className="mt-1 h-1.5 overflow-hidden rounded-full bg-muted">
          <span className="block h-full rounded-full bg-primary" style={{ width: `${String(Math.round(bar * 100))}%` }} />
        </span>
      )}
    </Card>
  );
}

function DescribeBox({ onSeed, compact = false }: { onSeed(seed: BuilderSeed): void; compact?: boolean }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  async function draft() {
    setBusy(true);
    setError(null);
    try {
      const answer = await automationsApi.draft(text.trim(), browserTimeZone());
      onSeed({ definition: answer.definition, problem: firstProblem(answer.problems) });
    } catch {
      setError('The draft could not be made. Try again, or start blank.');
      setBusy(false);
    }
  }
  return (
    <Card className={cn('flex flex-col gap-3 p-4', !compact && 'mx-auto w-full max-w-2xl')}>
      <label htmlFor="describe" className="flex items-center gap-2 text-[13px] font-medium">
        <SparklesIcon className="size-4 text-muted-foreground" aria-hidden />
        Describe a routine
      </label>
      <Textarea
        id="describe"
        rows={compact ? 2 : 3}
        maxLength={LIMITS.describe}
        placeholder="Every weekday at 9am, triage new issues in acme/web and comment on duplicates"
        value={text}
        onChange={(event) => setText(event.target.value)}
      />
      <div className="flex items-center justify-between gap-2">
        <InlineError>{error}</InlineError>
        <Button className="ml-auto" disabled={busy || text.trim() === ''} onClick={() => void draft()}>
          {busy ? 'Drafting…' : 'Draft it'}
        </Button>
      </div>
    </Card>
  );
}

function ImportButton({ onSeed }: { onSeed(seed: BuilderSeed): void }) {
  const [open, setOpen] = useState(false);
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  return (
    <>
      <Button variant="outline" onClick={() => setOpen(true)}>
        <FileJsonIcon aria-hidden />
        Import JSON
      </Button>
      <Dialog open={open} onOpenChange={setOpen}>
        <DialogContent className="max-w-lg">
          <DialogHeader>
            <DialogTitle>Import an automation</DialogTitle>
            <DialogDescription>Paste what &ldquo;Copy as JSON&rdquo; gave you. It opens switched off, for you to check.</DialogDescription>
          </DialogHeader>
          <Textarea aria-label="Automation JSON" rows={10} spellCheck={false} className="font-mono text-[12px]" value={text} onChange={(event) => { setText(event.target.value); setError(null); }} />
          <InlineError>{error}</InlineError>
          <DialogFooter>
            <Button variant="outline" onClick={() => setOpen(false)}>Cancel</Button>
            <Button
              disabled={text.trim() === ''}
              onClick={() => {
                const result = importText(text);
                if (!result.ok) {
                  setError(result.message);
                  return;
                }
                setOpen(false);
                onSeed({ definition: result.definition });
              }}
            >
              Import
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </>
  );
}

function Recipes({ recipes, onSeed }: { recipes: Recipe[]; onSeed(seed: BuilderSeed): void }) {
  if (recipes.length === 0) return null;
  return (
    <Section title="Recipes" description="Start from one and change what you like.">
      <div className="grid gap-3 sm:grid-cols-3">
        {recipes.map((recipe) => (
          <button
            key={recipe.id}
            type="button"
            onClick={() => onSeed({ definition: recipe.definition })}
            className="flex flex-col gap-1 rounded-xl border border-border bg-card p-4 text-left outline-none transition-colors hover:bg-accent/50 focus-visible:ring-2 focus-visible:ring-ring/60"
          >
            <span className="text-[13px] font-medium">{recipe.name}</span>
            <span className="text-[12px] text-muted-foreground">{recipe.description}</span>
          </button>
        ))}
      </div>
    </Section>
  );
}

function CardGrid({ items, setItems, reload }: { items: SavedAutomation[]; setItems(update: (items: SavedAutomation[]) => SavedAutomation[]): void; reload(): void }) {
  return (
    <div className="grid gap-3 md:grid-cols-2">
      {items.map((automation) => (
        <AutomationCard key={automation.id} automation={automation} setItems={setItems} reload={reload} />
      ))}
    </div>
  );
}

const STATUS_COLORS: Record<RunStatus, string> = {
  starting: 'bg-sky-500',
  running: 'bg-sky-500',
  succeeded: 'bg-emerald-500',
  failed: 'bg-red-500',
  cancelled: 'bg-zinc-400',
  skipped: 'bg-zinc-400',
  filtered: 'bg-zinc-300 dark:bg-zinc-600',
};

export function RunStrip({ statuses }: { statuses: RunStatus[] }) {
  const label = runsStripLabel(statuses);
  if (statuses.length === 0) return <span className="text-[12px] text-muted-foreground">No runs yet</span>;
  return (
    <span role="img" aria-label={label} title={label} className="flex h-4 items-end gap-0.5">
      {statuses.map((status, i) => (
        // The strip is a picture of the order of runs; a run's place is its identity here.
        <span key={i} className={cn('w-1.5 rounded-sm', STATUS_COLORS[status], status === 'filtered' || status === 'skipped' ? 'h-2' : 'h-4')} />
      ))}
    </span>
  );
}

function AutomationCard({ automation, setItems, reload }: { automation: SavedAutomation; setItems(update: (items: SavedAutomation[]) => SavedAutomation[]): void; reload(): void }) {
  const now = useNow();
  const [error, setError] = useState<string | null>(null);
  const next = automation.enabled && automation.nextRunAt ? Date.parse(automation.nextRunAt) - now : null;
  async function toggle(enabled: boolean) {
    setError(null);
    setItems((items) => items.map((a) => (a.id === automation.id ? { ...a, enabled } : a)));
    const asked = thisSession();
    try {
      const answer = await automationsApi.setEnabled(automation.id, enabled);
      setItems((items) => items.map((a) => (a.id === automation.id ? answer : a)));
      keepSaved(answer, asked);
    } catch {
      setError('It could not be changed. Try again.');
      reload();
    }
  }
  const last = automation.lastRun?.status;
  return (
    <Card className="flex flex-col gap-3 p-4">
      <div className="flex items-start gap-3">
        <div className="min-w-0 flex-1">
          <Link to={automationPath(automation.id)} className="text-[13px] font-medium outline-none hover:underline focus-visible:underline">
            {automation.name}
          </Link>
          <p className="mt-0.5 truncate text-[12px] text-muted-foreground">{`${whenSummary(automation.triggers)} · ${whereSummary(automation.target)}`}</p>
        </div>
        <Switch checked={automation.enabled} aria-label={`${automation.name} is on`} onCheckedChange={(enabled) => void toggle(enabled)} />
      </div>
      {automation.disabledReason && <p className="text-[12px] text-amber-700 dark:text-amber-300">{disabledText(automation.disabledReason)}</p>}
      <div className="flex flex-wrap items-center gap-x-3 gap-y-1.5 text-[12px] text-muted-foreground">
        <RunStrip statuses={automation.stats.recent} />
        {last && <span>{isLive(last) ? 'Running now' : `Last: ${RUN_STATUS_LABELS[last]}`}</span>}
        {!automation.enabled ? <Badge>Off</Badge> : next !== null && next > 0 ? <span>{`Next ${inText(next)}`}</span> : null}
        {automation.stats.typicalMs !== null && <span>{`Usually ${durationText(automation.stats.typicalMs)}`}</span>}
        {automation.tools.length > 0 && <span>{`With ${automation.tools.map((t) => toolShortLabel(t.type)).join(', ')}`}</span>}
      </div>
      <InlineError>{error}</InlineError>
    </Card>
  );
}

function Organization() {
  const data = useCachedResource(ORG_KEY, (signal) => automationsApi.list('org', signal));
  const [error, setError] = useState<string | null>(null);
  if (data.error !== null && data.data === undefined) return <LoadError title="Automations could not be loaded. Try again." message="Check your connection, then try again." onRetry={data.reload} />;
  if (data.data === undefined) return <Skeleton aria-label="Loading automations" className="h-40 rounded-xl" />;
  async function pause(automation: SavedAutomation) {
    setError(null);
    data.mutate((items) => items?.map((a) => (a.id === automation.id ? { ...a, enabled: false } : a)));
    try {
      await automationsApi.setEnabled(automation.id, false);
    } catch {
      setError('It could not be changed. Try again.');
      data.reload();
    }
  }
  return (
    <div className="flex flex-col gap-2">
      <InlineError>{error}</InlineError>
      <div className="overflow-hidden rounded-xl border border-border">
        <table className="w-full text-left text-[13px]">
          <thead className="bg-muted/50 text-[12px] text-muted-foreground">
            <tr>
              <th className="px-4 py-2 font-medium">Automation</th>
              <th className="px-3 py-2 font-medium">Owner</th>
              <th className="px-3 py-2 font-medium">Last run</th>
              <th className="px-4 py-2" />
            </tr>
          </thead>
          <tbody className="divide-y divide-border">
            {data.data.map((automation) => (
              <tr key={automation.id}>
                <td className="max-w-0 px-4 py-2.5">
                  <p className="truncate font-medium">{automation.name}</p>
                  <p className="truncate text-[12px] text-muted-foreground">{whenSummary(automation.triggers)}</p>
                </td>
                <td className="px-3 py-2.5 text-muted-foreground">{automation.owner?.name ?? '—'}</td>
                <td className="px-3 py-2.5 text-muted-foreground">{automation.lastRun ? RUN_STATUS_LABELS[automation.lastRun.status] : 'No runs yet'}</td>
                <td className="px-4 py-2.5 text-right">
                  {automation.enabled ? (
                    <Button variant="outline" size="xs" onClick={() => void pause(automation)}>Pause</Button>
                  ) : (
                    <Badge>Off</Badge>
                  )}
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    </div>
  );
}
