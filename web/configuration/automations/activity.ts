import type { Run } from './model';
import { durationText } from './texts';

export type ActivityFilter = 'all' | 'ran' | 'skipped';

export const ACTIVITY_FILTERS: { id: ActivityFilter; label: string }[] = [
  { id: 'all', label: 'All' },
  { id: 'ran', label: 'Ran' },
  { id: 'skipped', label: "Didn't run" },
];

const didNotRun = (run: Run) => run.status === 'skipped' || run.status === 'filtered';

export function filterRuns(runs: readonly Run[], filter: ActivityFilter): Run[] {
  switch (filter) {
    case 'all':
      return [...runs];
    case 'ran':
      return runs.filter((run) => !didNotRun(run));
    case 'skipped':
      return runs.filter(didNotRun);
  }
}

export type ActivityItem = { kind: 'run'; run: Run } | { kind: 'filtered'; runs: Run[]; summary: string };

export interface DayGroup {
  key: string;
  heading: string;
  items: ActivityItem[];
}

function dayKey(date: Date): string {
  return `${String(date.getFullYear())}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
}

function dayHeading(date: Date, now: Date, locale?: string): string {
  const start = (d: Date) => new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
  const diff = Math.round((start(now) - start(date)) / 86_400_000);
  if (diff === 0) return 'Today';
  if (diff === 1) return 'Yesterday';
  const options: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };
  if (date.getFullYear() !== now.getFullYear()) options.year = 'numeric';
  return date.toLocaleDateString(locale, options);
}

/** "{n} event(s) didn't match: {up to two distinct reasons}". */
export function filteredSummary(runs: readonly Run[]): string {
  const reasons = [...new Set(runs.map((run) => run.reason).filter((r): r is string => r !== undefined && r !== ''))].slice(0, 2);
  const head = `${String(runs.length)} ${runs.length === 1 ? 'event' : 'events'} didn't match`;
  return reasons.length > 0 ? `${head}: ${reasons.join(', ')}` : head;
}

/** Runs by calendar day, newest first as given; a day's filtered runs fold into one line. */
export function groupByDay(runs: readonly Run[], now: Date = new Date(), locale?: string): DayGroup[] {
  const groups: DayGroup[] = [];
  for (const run of runs) {
    const date = new Date(run.startedAt);
    const valid = !Number.isNaN(date.getTime());
    const key = valid ? dayKey(date) : 'unknown';
    let group = groups.find((g) => g.key === key);
    if (!group) {
      group = { key, heading: valid ? dayHeading(date, now, locale) : 'Earlier', items: [] };
      groups.push(group);
    }
    if (run.status === 'filtered') {
      const folded = group.items.find((item): item is Extract<ActivityItem, { kind: 'filtered' }> => item.kind === 'filtered');
      if (folded) {
        folded.runs.push(run);
        folded.summary = filteredSummary(folded.runs);
      } else {
        group.items.push({ kind: 'filtered', runs: [run], summary: filteredSummary([run]) });
      }
    } else {
      group.items.push({ kind: 'run', run });
    }
  }
  return groups;
}

export function runDuration(run: Pick<Run, 'startedAt' | 'finishedAt'>): number | null {
  if (!run.finishedAt) return null;
  const ms = Date.parse(run.finishedAt) - Date.parse(run.startedAt);
  return Number.isFinite(ms) && ms >= 0 ? ms : null;
}

/** The state text of a run row. */
export function runStateText(run: Run): string {
  switch (run.status) {
    case 'succeeded':
      return `Done in ${durationText(runDuration(run))}`;
    case 'starting':
    case 'running':
      return 'Running now';
    case 'failed':
      return `Failed — ${run.reason ?? 'see the task'}`;
    case 'skipped':
      return run.reason ? `Skipped — ${run.reason}` : 'Skipped';
    case 'filtered':
      return run.reason ? `Didn't run — ${run.reason}` : "Didn't run";
    case 'cancelled':
      return 'Cancelled';
  }
}
