import { automationRunStatuses, automationRunStatusLabel, runHistoryText, type AutomationRunStatus } from '../../shell';
import { parseSchedule, scheduleLabel } from './cron';
import { repoSlug, type Definition, type Target, type Trigger } from './definition';

export type RunStatus = AutomationRunStatus;
export const RUN_STATUS_LABELS = automationRunStatusLabel;

export const isRunStatus = (value: unknown): value is RunStatus => typeof value === 'string' && (automationRunStatuses as readonly string[]).includes(value);
export const isLive = (status: RunStatus) => status === 'starting' || status === 'running';

/** "Last {n} runs: {count} {label}, …", or "No runs yet". */
export const runsStripLabel = runHistoryText;

/** "{s}s", "{m} min", "{h}h {mm}m", or "—" without a value. */
export function durationText(ms: number | null | undefined): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms) || ms < 0) return '—';
  if (ms < 60_000) return `${String(Math.max(1, Math.floor(ms / 1000)))}s`;
  if (ms < 3_600_000) return `${String(Math.floor(ms / 60_000))} min`;
  return `${String(Math.floor(ms / 3_600_000))}h ${String(Math.floor((ms % 3_600_000) / 60_000)).padStart(2, '0')}m`;
}

/** The card's "when": the first trigger in words. */
export function whenSummary(triggers: readonly Trigger[]): string {
  const [first] = triggers;
  if (!first) return 'No trigger';
  switch (first.type) {
    case 'schedule':
      return scheduleLabel(parseSchedule(first.cron));
    case 'event': {
      const words = first.events.map((event) => (event.split('.').pop() ?? event).replaceAll('_', ' '));
      return `A pull request ${words.join(' or ')}`;
    }
    case 'webhook':
      return 'When its URL is called';
  }
}

/** The card's "where". */
export function whereSummary(target: Target): string {
  switch (target.kind) {
    case 'repos':
      return target.repos.length > 0 ? target.repos.map((repo) => repoSlug(repo.url)).join(', ') : 'no repository';
    case 'environment':
      return target.name ?? 'an environment';
    case 'none':
      return 'no repository';
  }
}

const TOOL_SHORT: Record<string, string> = { memories: 'Memory', open_pull_request: 'Open PR', 'pr.comment': 'PR comment' };
export const toolShortLabel = (type: string) => TOOL_SHORT[type] ?? type;

export const TOOL_LABELS: Record<string, { label: string; note: string }> = {
  memories: { label: 'Memory', note: 'remembers across runs' },
  open_pull_request: { label: 'Open pull requests', note: 'as you' },
  'pr.comment': { label: 'Comment on the PR', note: "as the organization's bot" },
};

/** The disabled reason as a card or the builder shows it. */
export function disabledText(reason: string): string {
  return reason.replace(/^Turned off/, 'Paused itself');
}

/** The builder's line for an automation that paused itself. */
export const disabledNotice = (reason: string) => `${disabledText(reason).replace(/\.$/, '')}. Turn it on to try again.`;

export const hasEventTrigger = (definition: Pick<Definition, 'triggers'>) => definition.triggers.some((t) => t.type === 'event');

/** A pull request number from a number or its URL; null when it is not a positive integer. */
export function parsePullRequest(input: string): number | null {
  let text = input.trim();
  const at = text.indexOf('/pull/');
  if (at >= 0) text = text.slice(at + '/pull/'.length);
  text = text.replace(/^#+/, '').split(/[/?#]/)[0]?.trim() ?? '';
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  return Number.isSafeInteger(n) && n > 0 ? n : null;
}

export const utf8Size = (text: string) => new TextEncoder().encode(text).length;

/** "{x.x} KiB of 64 KiB". */
export const memorySizeText = (bytes: number) => `${(bytes / 1024).toFixed(1)} KiB of 64 KiB`;
