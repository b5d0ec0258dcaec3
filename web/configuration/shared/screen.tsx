// The frame of the configuration screens: the page, its header and sections,
// the facts row, the editor's footer bar and the corner notice. The widgets
// inside come from the shell's UI kit.
import { AlertCircleIcon, CheckCircle2Icon, XIcon } from 'lucide-react';
import { useEffect, useId, useState, type ComponentProps, type ReactNode } from 'react';
import { cn } from '../../shell/ui';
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
