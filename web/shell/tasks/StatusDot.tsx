import { cn } from '../cn';
import { statusClass, statusDotLabel } from './status';

const dotStyles = {
  running: 'bg-sky-500 motion-safe:animate-pulse-dot',
  waiting: 'bg-amber-500',
  error: 'bg-red-500',
  completed: 'bg-emerald-500',
  idle: 'border-[1.5px] border-current text-muted-foreground/70 bg-transparent',
} as const;

/** The task's status as a small dot (a ring when idle); its name is the status in words. */
export function StatusDot({ status, progress, className }: { status: string; progress?: unknown; className?: string }) {
  const kind = statusClass(status);
  const label = statusDotLabel(status, progress);
  return (
    <span role="img" aria-label={label} title={label} data-status={kind} className={cn('inline-flex size-3 shrink-0 items-center justify-center', className)}>
      <span className={cn('block size-[7px] rounded-full', dotStyles[kind])} />
    </span>
  );
}
