import { AlertTriangleIcon, CheckIcon, CircleIcon, CopyIcon, LoaderCircleIcon, XIcon } from 'lucide-react';
import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Button, cn, environmentsApi } from '../../shell';
import { useInterval } from '../shared/timers';
import { buildSteps, defaultStep, failureHeading, mergeLines, type Build, type BuildLine, type BuildStep } from './buildLog';
import { isBuilding, type Environment } from './model';

function readBuild(value: unknown): Build | null {
  if (typeof value !== 'object' || value === null) return null;
  const raw = value as Record<string, unknown>;
  if (typeof raw.id !== 'string') return null;
  return { id: raw.id, state: typeof raw.state === 'string' ? raw.state : 'pending', ...(typeof raw.startedAt === 'string' ? { startedAt: raw.startedAt } : {}) };
}

function readLines(value: unknown[]): BuildLine[] {
  return value.flatMap((line) => {
    if (typeof line !== 'object' || line === null) return [];
    const raw = line as Record<string, unknown>;
    const message = typeof raw.message === 'string' ? raw.message : '';
    const at = typeof raw.at === 'string' || typeof raw.at === 'number' ? raw.at : '';
    return [{ at, message, ...(typeof raw.stream === 'string' ? { stream: raw.stream } : {}) }];
  });
}

const STEP_ICONS: Record<BuildStep['state'], ReactNode> = {
  waiting: <CircleIcon className="size-3.5 text-muted-foreground/60" aria-hidden />,
  running: <LoaderCircleIcon className="size-3.5 animate-spin text-sky-600 dark:text-sky-400" aria-hidden />,
  done: <CheckIcon className="size-3.5 text-emerald-600 dark:text-emerald-400" aria-hidden />,
  failed: <XIcon className="size-3.5 text-destructive" aria-hidden />,
  warning: <AlertTriangleIcon className="size-3.5 text-amber-600 dark:text-amber-400" aria-hidden />,
};
const STATE_WORDS: Record<BuildStep['state'], string> = { waiting: 'waiting', running: 'running', done: 'done', failed: 'failed', warning: 'warning' };

interface BuildLogProps {
  environment: Environment;
  canManage: boolean;
  onEditSetup(): void;
  onBuildAgain(): void;
  /** Called when the log shows that the build finished, so the page can refresh. */
  onBuildFinished?: () => void;
}

/** The latest build: its steps and the log lines of the chosen step, followed while it runs. */
export function BuildLogView({ environment, canManage, onEditSetup, onBuildAgain, onBuildFinished }: BuildLogProps) {
  const [held, setHeld] = useState<{ buildId: string | null; build: Build | null; lines: BuildLine[]; loaded: boolean }>({ buildId: null, build: null, lines: [], loaded: false });
  const [failed, setFailed] = useState(false);
  const [chosen, setChosen] = useState<string | null>(null);
  const heldRef = useRef(held);
  useEffect(() => {
    heldRef.current = held;
  });
  const id = environment.id;

  // One request at a time: a tick that finds one in flight is skipped (its answer brings the
  // lines), a load asked for meanwhile runs once it has landed.
  const inFlight = useRef(false);
  const again = useRef(false);
  const fetchOnce = useMemo(
    () => async () => {
      const last = heldRef.current.lines[heldRef.current.lines.length - 1];
      try {
        const answer = await environmentsApi.buildLogs(id, heldRef.current.loaded && last ? last.at : undefined);
        const build = readBuild(answer.build);
        const previous = heldRef.current;
        const next = { ...mergeLines(previous, build, readLines(answer.lines)), build, loaded: true };
        heldRef.current = next;
        setHeld(next);
        setFailed(false);
        if (previous.build && isBuilding(previous.build.state) && build && !isBuilding(build.state)) onBuildFinished?.();
      } catch {
        setFailed(true);
      }
    },
    [id, onBuildFinished],
  );
  const latestFetch = useRef(fetchOnce);
  useEffect(() => {
    latestFetch.current = fetchOnce;
  });
  const fetchLog = useCallback(async (queue: boolean): Promise<void> => {
    if (inFlight.current) {
      if (queue) again.current = true;
      return;
    }
    inFlight.current = true;
    try {
      do {
        again.current = false;
        await latestFetch.current();
      } while (again.current);
    } finally {
      inFlight.current = false;
    }
  }, []);

  useEffect(() => {
    void fetchLog(true);
  }, [fetchLog, fetchOnce, environment.currentBuildId]);
  const building = (held.build !== null && isBuilding(held.build.state)) || isBuilding(environment.status);
  useInterval(building, 3000, () => void fetchLog(false));

  const steps = useMemo(() => buildSteps(environment, held.build, held.lines), [environment, held.build, held.lines]);
  const fallback = defaultStep(steps);
  const selected = steps.find((step) => step.key === chosen && step.state !== 'waiting') ?? fallback;
  const stepLines = selected ? held.lines.slice(selected.start, selected.end) : [];

  const pane = useRef<HTMLPreElement>(null);
  useEffect(() => {
    const node = pane.current;
    if (node && selected?.state === 'running') node.scrollTop = node.scrollHeight;
  }, [stepLines.length, selected?.state]);

  let empty: string | null = null;
  if (!held.loaded) empty = 'Loading build output…';
  else if (!held.build) empty = environment.status === 'pending' ? 'The build is starting…' : 'Not built yet.';
  else if (stepLines.length === 0) empty = 'No output yet.';

  return (
    <div className="grid overflow-hidden rounded-xl border border-border md:grid-cols-[15rem_1fr]">
      <ol aria-label="Build steps" className="flex flex-col border-b border-border bg-muted/30 p-2 md:border-r md:border-b-0">
        {steps.map((step) => (
          <li key={step.key}>
            <button
              type="button"
              disabled={step.state === 'waiting'}
              aria-current={selected?.key === step.key ? 'step' : undefined}
              onClick={() => setChosen(step.key)}
              className={cn(
                'flex w-full items-start gap-2 rounded-md px-2 py-1.5 text-left text-[13px] outline-none focus-visible:ring-2 focus-visible:ring-ring/60',
                selected?.key === step.key ? 'bg-accent' : 'hover:bg-accent/60',
                step.state === 'waiting' && 'cursor-default text-muted-foreground hover:bg-transparent',
              )}
            >
              <span className="mt-0.5">{STEP_ICONS[step.state]}</span>
              <span className="min-w-0 flex-1">
                <span className="block truncate font-medium">{step.title}</span>
                {step.detail && <span className="block truncate font-mono text-[11px] text-muted-foreground">{step.detail}</span>}
              </span>
              <span className="sr-only">{STATE_WORDS[step.state]}</span>
            </button>
          </li>
        ))}
      </ol>
      <div className="flex min-w-0 flex-col">
        {selected?.state === 'failed' && (
          <div role="alert" className="flex flex-col gap-1 border-b border-destructive/30 bg-destructive/5 px-4 py-3">
            <p className="text-[13px] font-medium">{failureHeading(selected)}</p>
            {selected.detail && <p className="font-mono text-[12px] text-muted-foreground">{selected.detail}</p>}
            <p className="text-[12px] text-muted-foreground">The steps after it did not run.</p>
            {canManage && (
              <div className="mt-1 flex gap-2">
                <Button size="xs" variant="outline" onClick={onEditSetup}>Edit setup</Button>
                <Button size="xs" variant="outline" onClick={onBuildAgain} disabled={isBuilding(environment.status)}>Build again</Button>
              </div>
            )}
          </div>
        )}
        {selected?.state === 'warning' && selected.note && (
          <div className="border-b border-amber-500/30 bg-amber-500/5 px-4 py-2 text-[12px]">{selected.note}</div>
        )}
        <div className="flex items-center justify-between gap-2 px-4 py-2">
          <span className="truncate text-[12px] font-medium text-muted-foreground">{selected?.title ?? 'Build output'}</span>
          <Button
            size="xs"
            variant="ghost"
            disabled={stepLines.length === 0}
            onClick={() => void navigator.clipboard?.writeText(stepLines.map((line) => line.message).join('\n')).catch(() => {})}
          >
            <CopyIcon aria-hidden />
            Copy these lines
          </Button>
        </div>
        {failed && <p role="alert" className="px-4 pb-2 text-[12px] text-destructive">Build logs could not be loaded.</p>}
        {empty !== null ? (
          <p className="px-4 pb-6 pt-2 text-[13px] text-muted-foreground">{empty}</p>
        ) : (
          <pre ref={pane} aria-label="Build output" className="max-h-80 min-h-40 overflow-auto bg-[#0d0f13] px-4 py-3 font-mono text-[12px] leading-relaxed text-[#d6dae3]">
            {stepLines.map((line, i) => (
              <div key={`${String(selected?.start ?? 0)}-${String(i)}`} className={cn(line.stream === 'stderr' && 'text-[#f3b27a]', line.message.startsWith('==>') && 'text-[#8ab4ff]')}>
                {line.message}
              </div>
            ))}
          </pre>
        )}
      </div>
    </div>
  );
}
