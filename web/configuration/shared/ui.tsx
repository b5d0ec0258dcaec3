import { AlertCircleIcon, CheckCircle2Icon, ChevronDownIcon, RotateCwIcon, XIcon } from 'lucide-react';
import { useEffect, useId, useState, type ComponentProps, type ReactNode } from 'react';
import { Button, cn, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../shell';
import { createNoticeSlot, type Notice } from './notice';

/** The scrolling page of a configuration screen, content centred at a readable width; a region named `label`. */
export function Screen({ children, width = 'default', className, label }: { children: ReactNode; width?: 'default' | 'wide' | 'narrow'; className?: string; label?: string }) {
  return (
    <section aria-label={label} className="h-full min-h-0 overflow-y-auto">
      <div
        className={cn(
          'mx-auto flex w-full flex-col gap-8 px-6 py-8 sm:px-10',
          width === 'wide' ? 'max-w-6xl' : width === 'narrow' ? 'max-w-3xl' : 'max-w-4xl',
          className,
        )}
      >
        {children}
      </div>
    </section>
  );
}

export function ScreenHeader({ title, description, actions, back }: { title: ReactNode; description?: ReactNode; actions?: ReactNode; back?: ReactNode }) {
  return (
    <header className="flex flex-col gap-3">
      {back}
      <div className="flex flex-wrap items-start justify-between gap-4">
        <div className="min-w-0">
          <h1 className="text-xl font-semibold tracking-tight">{title}</h1>
          {description && <p className="mt-1 text-[13px] text-muted-foreground">{description}</p>}
        </div>
        {actions && <div className="flex shrink-0 items-center gap-2">{actions}</div>}
      </div>
    </header>
  );
}

export function Section({ title, description, actions, children, className, ...props }: Omit<ComponentProps<'section'>, 'title'> & { title: ReactNode; description?: ReactNode; actions?: ReactNode }) {
  const id = useId();
  return (
    <section aria-labelledby={id} className={cn('flex flex-col gap-3', className)} {...props}>
      <div className="flex flex-wrap items-end justify-between gap-3">
        <div>
          <h2 id={id} className="text-sm font-semibold">{title}</h2>
          {description && <p className="mt-0.5 text-[13px] text-muted-foreground">{description}</p>}
        </div>
        {actions && <div className="flex items-center gap-2">{actions}</div>}
      </div>
      {children}
    </section>
  );
}

export function Card({ className, ...props }: ComponentProps<'div'>) {
  return <div className={cn('rounded-xl border border-border bg-card text-card-foreground', className)} {...props} />;
}

/** A load that failed: what failed, the reason and a way to try again. */
export function LoadError({ title, message, onRetry, children }: { title: string; message: string; onRetry?: () => void; children?: ReactNode }) {
  return (
    <div role="alert" className="flex flex-col items-start gap-3 rounded-xl border border-destructive/30 bg-destructive/5 p-4">
      <div className="flex gap-2.5">
        <AlertCircleIcon className="mt-0.5 size-4 shrink-0 text-destructive" aria-hidden />
        <div>
          <p className="text-[13px] font-medium">{title}</p>
          <p className="mt-0.5 text-[13px] text-muted-foreground">{message}</p>
        </div>
      </div>
      <div className="flex gap-2 pl-6.5">
        {children}
        {onRetry && (
          <Button variant="outline" size="sm" onClick={onRetry}>
            <RotateCwIcon aria-hidden />
            Retry
          </Button>
        )}
      </div>
    </div>
  );
}

export function EmptyState({ icon, title, text, children }: { icon?: ReactNode; title: string; text?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex flex-col items-center gap-2 rounded-xl border border-dashed border-border px-6 py-10 text-center">
      {icon && <span className="mb-1 flex size-10 items-center justify-center rounded-full bg-muted text-muted-foreground [&_svg]:size-5">{icon}</span>}
      <p className="text-sm font-medium">{title}</p>
      {text && <p className="max-w-md text-[13px] text-muted-foreground">{text}</p>}
      {children && <div className="mt-2 flex gap-2">{children}</div>}
    </div>
  );
}

export function InlineError({ children, className }: { children: ReactNode; className?: string }) {
  if (children === null || children === undefined || children === '') return null;
  return (
    <p role="alert" className={cn('text-[12px] text-destructive', className)}>
      {children}
    </p>
  );
}

/** The transient notice in the lower right corner. */
export function NoticeToast({ notice, onDismiss }: { notice: Notice | null; onDismiss(): void }) {
  if (!notice) return null;
  return (
    <div className="pointer-events-none fixed right-5 bottom-5 z-50 flex max-w-sm">
      <div
        role={notice.tone === 'error' ? 'alert' : 'status'}
        className={cn(
          'pointer-events-auto flex items-start gap-2.5 rounded-lg border bg-popover py-2.5 pr-2 pl-3 text-[13px] text-popover-foreground shadow-lg',
          notice.tone === 'error' ? 'border-destructive/40' : 'border-border',
        )}
      >
        {notice.tone === 'error' ? (
          <AlertCircleIcon className="mt-px size-4 shrink-0 text-destructive" aria-hidden />
        ) : (
          <CheckCircle2Icon className="mt-px size-4 shrink-0 text-emerald-600 dark:text-emerald-400" aria-hidden />
        )}
        <span className="min-w-0 flex-1 leading-snug">{notice.message}</span>
        <button
          type="button"
          aria-label="Dismiss notification"
          onClick={onDismiss}
          className="rounded p-0.5 text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/60"
        >
          <XIcon className="size-3.5" aria-hidden />
        </button>
      </div>
    </div>
  );
}

/** One notice at a time, hidden 4 s after it shows. */
export function useNotice() {
  const [notice, setNotice] = useState<Notice | null>(null);
  const [slot] = useState(() => createNoticeSlot(setNotice));
  useEffect(() => () => slot.dispose(), [slot]);
  return { notice, show: slot.show, dismiss: slot.dismiss };
}

export interface ConfirmProps {
  open: boolean;
  title: string;
  description: ReactNode;
  confirmLabel: string;
  cancelLabel?: string;
  destructive?: boolean;
  busy?: boolean;
  error?: string | null;
  onConfirm(): void;
  onOpenChange(open: boolean): void;
}

/** A question with Cancel and one action; it stays while the action runs and shows its failure. */
export function ConfirmDialog({ open, title, description, confirmLabel, cancelLabel = 'Cancel', destructive = false, busy = false, error, onConfirm, onOpenChange }: ConfirmProps) {
  return (
    <Dialog open={open} onOpenChange={(next) => !busy && onOpenChange(next)}>
      <DialogContent showClose={!busy}>
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>{description}</DialogDescription>
        </DialogHeader>
        <InlineError>{error}</InlineError>
        <DialogFooter>
          <Button variant="outline" disabled={busy} onClick={() => onOpenChange(false)}>
            {cancelLabel}
          </Button>
          <Button variant={destructive ? 'destructive' : 'default'} disabled={busy} onClick={onConfirm}>
            {confirmLabel}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

export function Field({ label, hint, error, children, htmlFor, className }: { label: ReactNode; hint?: ReactNode; error?: string | null | undefined; children: ReactNode; htmlFor?: string; className?: string }) {
  return (
    <div className={cn('flex flex-col gap-1.5', className)}>
      <label htmlFor={htmlFor} className="text-[13px] font-medium">
        {label}
      </label>
      {children}
      {hint && !error && <p className="text-[12px] text-muted-foreground">{hint}</p>}
      <InlineError>{error}</InlineError>
    </div>
  );
}

export function Textarea({ className, ...props }: ComponentProps<'textarea'>) {
  return (
    <textarea
      className={cn(
        'min-h-20 w-full rounded-md border border-input bg-background px-2.5 py-2 text-[13px] shadow-xs outline-none transition-[border-color,box-shadow]',
        'placeholder:text-muted-foreground focus-visible:border-ring focus-visible:ring-2 focus-visible:ring-ring/40 disabled:opacity-50',
        className,
      )}
      {...props}
    />
  );
}

export function Select({ className, children, ...props }: ComponentProps<'select'>) {
  return (
    <span className={cn('relative inline-flex', className)}>
      <select
        className={cn(
          'h-8 w-full min-w-0 appearance-none rounded-md border border-input bg-background py-0 pr-7 pl-2.5 text-[13px] text-foreground shadow-xs outline-none',
          'focus-visible:border-ring focus-visible:ring-2 focus-visible:ring-ring/40 disabled:opacity-50',
        )}
        {...props}
      >
        {children}
      </select>
      <ChevronDownIcon aria-hidden className="pointer-events-none absolute top-1/2 right-2 size-3.5 -translate-y-1/2 text-muted-foreground" />
    </span>
  );
}

/** A row of tabs that choose one value. */
export function Tabs<T extends string>({ value, options, onChange, label, className }: { value: T; options: readonly { id: T; label: ReactNode }[]; onChange(value: T): void; label: string; className?: string }) {
  return (
    <div role="tablist" aria-label={label} className={cn('flex gap-1 border-b border-border', className)}>
      {options.map((option) => (
        <button
          key={option.id}
          type="button"
          role="tab"
          aria-selected={option.id === value}
          onClick={() => onChange(option.id)}
          className={cn(
            '-mb-px border-b-2 px-3 py-2 text-[13px] font-medium outline-none transition-colors focus-visible:ring-2 focus-visible:ring-ring/60',
            option.id === value ? 'border-foreground text-foreground' : 'border-transparent text-muted-foreground hover:text-foreground',
          )}
        >
          {option.label}
        </button>
      ))}
    </div>
  );
}

/** A panel sliding in from the right edge, for work beside a screen (tests, memory). */
export function Sheet({ open, onOpenChange, title, description, children, footer }: { open: boolean; onOpenChange(open: boolean): void; title: string; description?: ReactNode; children: ReactNode; footer?: ReactNode }) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="top-0 right-0 left-auto flex h-full max-h-full w-full max-w-md translate-x-0 translate-y-0 flex-col gap-0 rounded-none border-y-0 border-r-0 p-0">
        <DialogHeader className="border-b border-border px-5 py-4">
          <DialogTitle>{title}</DialogTitle>
          {description && <DialogDescription>{description}</DialogDescription>}
        </DialogHeader>
        <div className="min-h-0 flex-1 overflow-y-auto px-5 py-4">{children}</div>
        {footer && <div className="flex justify-end gap-2 border-t border-border px-5 py-3">{footer}</div>}
      </DialogContent>
    </Dialog>
  );
}

/** One figure of a facts row: a small label over its value. */
export function Fact({ label, children }: { label: string; children: ReactNode }) {
  return (
    <div>
      <dt className="text-[12px] text-muted-foreground">{label}</dt>
      <dd className="mt-0.5">{children}</dd>
    </div>
  );
}

/** The bar under an editor: its state or problem on the left, the actions on the right. */
export function EditorFooter({ width, status, children }: { width: 'narrow' | 'wide'; status: ReactNode; children: ReactNode }) {
  return (
    <footer className="border-t border-border bg-background/95 backdrop-blur">
      <div className={cn('mx-auto flex w-full flex-wrap items-center gap-2 px-6 py-3 sm:px-10', width === 'wide' ? 'max-w-6xl' : 'max-w-3xl')}>
        <div className="min-w-0 flex-1 text-[12px]">{status}</div>
        {children}
      </div>
    </footer>
  );
}
