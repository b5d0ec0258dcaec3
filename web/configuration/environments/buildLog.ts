import type { EnvironmentRepository } from './model';

export interface BuildLine {
  at: string | number;
  message: string;
  stream?: string;
}

export interface Build {
  id: string;
  /** "pending", "building", "ready", "failed", "expired", … */
  state: string;
  startedAt?: string;
}

export type StepState = 'waiting' | 'running' | 'done' | 'failed' | 'warning';

export interface BuildStep {
  key: string;
  kind: 'base' | 'setup' | 'repository' | 'snapshot';
  title: string;
  detail?: string;
  state: StepState;
  note?: string;
  /** The lines of this step: from `start` up to (not including) `end`. */
  start: number;
  end: number;
  /** The setup command number, or the repository's URL and folder. */
  index?: number;
  url?: string;
  dir?: string;
}

export interface BuildInput {
  setupCommands: readonly string[];
  repositories: readonly Pick<EnvironmentRepository, 'url' | 'dir' | 'branch' | 'installCommand'>[];
}

function initialSteps({ setupCommands, repositories }: BuildInput): BuildStep[] {
  const steps: BuildStep[] = [{ key: 'base', kind: 'base', title: 'Start the base image', state: 'waiting', start: 0, end: 0 }];
  setupCommands.forEach((command, i) => {
    steps.push({ key: `setup-${String(i + 1)}`, kind: 'setup', title: `Setup command ${String(i + 1)}`, detail: command, state: 'waiting', start: 0, end: 0, index: i + 1 });
  });
  repositories.forEach((repo, i) => {
    const detail = [`clone ${repo.branch ?? 'default branch'}`, ...(repo.installCommand ? [repo.installCommand] : [])].join(' · ');
    steps.push({ key: `repo-${String(i)}`, kind: 'repository', title: repo.dir, detail, state: 'waiting', start: 0, end: 0, url: repo.url, dir: repo.dir });
  });
  steps.push({ key: 'snapshot', kind: 'snapshot', title: 'Save the snapshot', state: 'waiting', start: 0, end: 0 });
  return steps;
}

const STEP_FAILED = /^==> Step (\d+) failed with exit code (-?\d+)\s*$/;
const STEP = /^==> Step (\d+)\b/;
const CLONING = /^==> Cloning (\S+) into (\S+)\s*$/;
const WARNING = /^==> Warning: (.*)$/;

/**
 * The build's steps and their states, read from the log lines and the
 * build's state. `build` null means there is no build yet.
 */
export function buildSteps(input: BuildInput, build: Pick<Build, 'state'> | null, lines: readonly Pick<BuildLine, 'message'>[]): BuildStep[] {
  const steps = initialSteps(input);
  if (!build) return steps;
  const [base] = steps;
  const snapshot = steps[steps.length - 1];
  if (!base || !snapshot) return steps;
  let current: BuildStep = base;
  base.state = 'running';

  const setupStep = (n: number): BuildStep => {
    const known = steps.find((step) => step.kind === 'setup' && step.index === n);
    if (known) return known;
    // Not among the known commands: created before the repositories.
    const created: BuildStep = { key: `setup-${String(n)}`, kind: 'setup', title: `Setup command ${String(n)}`, state: 'waiting', start: 0, end: 0, index: n };
    steps.splice(steps.findIndex((step) => step.kind === 'repository' || step.kind === 'snapshot'), 0, created);
    return created;
  };

  const becomeCurrent = (step: BuildStep, line: number) => {
    if (step === current) return;
    if (current.state === 'running') current.state = 'done';
    current.end = line;
    current = step;
    if (step.state === 'waiting' || step.state === 'done') step.state = 'running';
    step.start = line;
  };

  lines.forEach((line, i) => {
    const message = line.message.trim();
    let match = STEP_FAILED.exec(message);
    if (match) {
      const n = Number(match[1]);
      const step = steps.find((s) => s.kind === 'setup' && s.index === n) ?? current;
      becomeCurrent(step, i);
      step.state = 'failed';
      step.note = `Exited with code ${match[2] ?? ''}`;
      return;
    }
    match = STEP.exec(message);
    if (match) {
      becomeCurrent(setupStep(Number(match[1])), i);
      return;
    }
    match = CLONING.exec(message);
    if (match) {
      const url = match[1] ?? '';
      const path = match[2] ?? '';
      const step = steps.find((s) => s.kind === 'repository' && (s.url === url || (s.dir !== undefined && s.dir !== '' && (path === s.dir || path.endsWith(`/${s.dir}`)))));
      if (step) becomeCurrent(step, i);
      return;
    }
    match = WARNING.exec(message);
    if (match) {
      if (current.kind === 'repository' && current.state !== 'failed') {
        current.state = 'warning';
        current.note = match[1] ?? '';
      }
      return;
    }
    if (message === '==> Done') becomeCurrent(snapshot, i);
  });
  current.end = lines.length;

  const anyFailed = steps.some((step) => step.state === 'failed');
  switch (build.state) {
    case 'ready':
      for (const step of steps) if (step.state === 'running' || step.state === 'waiting') step.state = 'done';
      break;
    case 'failed':
    case 'expired':
      if (!anyFailed && (current.state === 'running' || current.state === 'warning')) current.state = 'failed';
      for (const step of steps) if (step.state === 'running') step.state = 'done';
      break;
    default:
      break;
  }
  return steps;
}

/** The step shown first: the failed one, else the running one, else the last that has started. */
export function defaultStep(steps: readonly BuildStep[]): BuildStep | undefined {
  return steps.find((s) => s.state === 'failed') ?? steps.find((s) => s.state === 'running') ?? steps.findLast((s) => s.state !== 'waiting');
}

/** "{title} failed · {note in lower case}" for a failed step. */
export function failureHeading(step: Pick<BuildStep, 'title' | 'note'>): string {
  return step.note ? `${step.title} failed · ${step.note.toLowerCase()}` : `${step.title} failed`;
}

/** New lines join the held ones when they belong to the same build; otherwise they replace them. */
export function mergeLines(held: { buildId: string | null; lines: BuildLine[] }, build: Build | null, lines: BuildLine[]): { buildId: string | null; lines: BuildLine[] } {
  const buildId = build?.id ?? null;
  if (buildId !== null && buildId === held.buildId) return { buildId, lines: [...held.lines, ...lines] };
  return { buildId, lines };
}
