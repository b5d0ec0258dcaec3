import { AlertCircleIcon, RotateCwIcon } from 'lucide-react';
import type { ReactNode } from 'react';
import { cn } from '../cn';
import { Button } from './button';

const emptyLooks = {
  /** A dashed card within a screen's content. */
  card: {
    box: 'flex flex-col items-center gap-2 rounded-xl border border-dashed border-border px-6 py-10 text-center',
    title: 'text-sm font-medium',
    text: 'max-w-md text-[13px] text-muted-foreground',
    actions: 'mt-2 flex gap-2',
  },
  /** Centred in the whole of a pane. */
  pane: {
    box: 'flex h-full min-h-32 flex-col items-center justify-center gap-2 p-6 text-center',
    title: 'text-sm font-medium text-foreground',
    text: 'max-w-sm text-xs text-muted-foreground',
    actions: null,
  },
  /** In the sidebar's colours. */
  sidebar: {
    box: 'flex flex-col items-center gap-1 px-6 py-8 text-center',
    title: 'text-[13px] font-medium text-sidebar-foreground',
    text: 'text-xs text-sidebar-muted',
    actions: null,
  },
} as const;

export type EmptyStateLook = keyof typeof emptyLooks;

/** Nothing to show: a title, an optional second line and actions. */
export function EmptyState({ look = 'card', icon, title, text, children }: { look?: EmptyStateLook; icon?: ReactNode; title: ReactNode; text?: ReactNode; children?: ReactNode }) {
  const styles = emptyLooks[look];
  const shown = (node: ReactNode) => node !== undefined && node !== null && node !== false && node !== '';
  return (
    <div className={styles.box}>
      {shown(icon) && <span className="mb-1 flex size-10 items-center justify-center rounded-full bg-muted text-muted-foreground [&_svg]:size-5">{icon}</span>}
      <p className={styles.title}>{title}</p>
      {shown(text) && <p className={styles.text}>{text}</p>}
      {shown(children) && (styles.actions === null ? children : <div className={styles.actions}>{children}</div>)}
    </div>
  );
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

/** A field's or a dialog's failure, in a line; nothing when there is none. */
export function InlineError({ children, className }: { children: ReactNode; className?: string }) {
  if (children === null || children === undefined || children === '') return null;
  return (
    <p role="alert" className={cn('text-[12px] text-destructive', className)}>
      {children}
    </p>
  );
}
