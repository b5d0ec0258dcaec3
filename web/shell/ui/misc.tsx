import type { ComponentProps, ReactNode } from 'react';
import { cn } from '../cn';

/** A grey block standing in for content that is still loading. */
export function Skeleton({ className, ...props }: ComponentProps<'div'>) {
  return <div data-slot="skeleton" className={cn('animate-pulse rounded-md bg-muted', className)} {...props} />;
}

export function Input({ className, type = 'text', ...props }: ComponentProps<'input'>) {
  return (
    <input
      data-slot="input"
      type={type}
      className={cn(
        'h-8 w-full min-w-0 rounded-md border border-input bg-background px-2.5 text-[13px] shadow-xs outline-none transition-[border-color,box-shadow]',
        'placeholder:text-muted-foreground focus-visible:border-ring focus-visible:ring-2 focus-visible:ring-ring/40',
        'disabled:cursor-not-allowed disabled:opacity-50',
        className,
      )}
      {...props}
    />
  );
}

/** A keyboard hint such as "Ctrl K". */
export function Kbd({ className, ...props }: ComponentProps<'kbd'>) {
  return (
    <kbd
      data-slot="kbd"
      className={cn(
        'pointer-events-none inline-flex h-5 items-center gap-0.5 rounded border border-border bg-muted px-1.5 font-sans text-[10px] font-medium text-muted-foreground select-none',
        className,
      )}
      {...props}
    />
  );
}

export type BadgeTone = 'neutral' | 'active' | 'attention' | 'error' | 'complete' | 'ok' | 'warning' | 'idle';

const badgeTones: Record<BadgeTone, string> = {
  neutral: 'bg-muted text-muted-foreground',
  idle: 'bg-muted text-muted-foreground',
  active: 'bg-sky-500/12 text-sky-700 dark:text-sky-300',
  attention: 'bg-amber-500/15 text-amber-700 dark:text-amber-300',
  warning: 'bg-amber-500/15 text-amber-700 dark:text-amber-300',
  error: 'bg-red-500/12 text-red-700 dark:text-red-300',
  complete: 'bg-emerald-500/12 text-emerald-700 dark:text-emerald-300',
  ok: 'bg-emerald-500/12 text-emerald-700 dark:text-emerald-300',
};

export function Badge({ tone = 'neutral', className, ...props }: ComponentProps<'span'> & { tone?: BadgeTone }) {
  return (
    <span
      data-slot="badge"
      data-tone={tone}
      className={cn('inline-flex h-[18px] shrink-0 items-center rounded px-1.5 text-[11px] leading-none font-medium whitespace-nowrap', badgeTones[tone], className)}
      {...props}
    />
  );
}

/** A pill chip for one choice among several; `selected` is announced as pressed. */
export function Chip({ selected = false, className, ...props }: ComponentProps<'button'> & { selected?: boolean }) {
  return (
    <button
      type="button"
      data-slot="chip"
      aria-pressed={selected}
      className={cn(
        'inline-flex h-7 items-center gap-1.5 rounded-full border px-3 text-[13px] outline-none transition-colors focus-visible:ring-2 focus-visible:ring-ring/60',
        selected ? 'border-primary bg-primary text-primary-foreground' : 'border-border bg-background text-foreground/85 hover:bg-accent',
        className,
      )}
      {...props}
    />
  );
}

/** Numbered step sections: a list whose items show their number beside a title. */
export function Steps({ className, ...props }: ComponentProps<'ol'>) {
  return <ol data-slot="steps" className={cn('flex flex-col gap-6', className)} {...props} />;
}

export function Step({ number, title, description, children, className }: { number: number; title: ReactNode; description?: ReactNode; children?: ReactNode; className?: string }) {
  return (
    <li data-slot="step" className={cn('grid grid-cols-[1.75rem_1fr] gap-x-3', className)}>
      <span aria-hidden className="flex size-7 items-center justify-center rounded-full border border-border bg-muted text-xs font-semibold text-muted-foreground">
        {number}
      </span>
      <div className="flex min-w-0 flex-col gap-3 pt-0.5">
        <div>
          <h3 className="text-sm font-semibold">{title}</h3>
          {description && <p className="mt-0.5 text-[13px] text-muted-foreground">{description}</p>}
        </div>
        {children}
      </div>
    </li>
  );
}

/** A centred spinner, also used as the fallback while a screen's chunk loads. */
export function Spinner({ className, label }: { className?: string; label?: string }) {
  return (
    <span role={label ? 'status' : undefined} aria-label={label} className={cn('inline-block size-4 animate-spin rounded-full border-2 border-current border-r-transparent text-muted-foreground', className)} />
  );
}

/** A bordered panel on the card background. */
export function Card({ className, ...props }: ComponentProps<'div'>) {
  return <div className={cn('rounded-xl border border-border bg-card text-card-foreground', className)} {...props} />;
}
