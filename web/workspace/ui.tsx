// Small pieces the workspace screens share.
import { LoaderCircle } from 'lucide-react';
import type { ButtonHTMLAttributes, ReactNode } from 'react';
import { cn } from '../shell/cn';

export function Spinner({ label, className }: { label?: string; className?: string }) {
  return (
    <LoaderCircle
      className={cn('size-4 shrink-0 animate-spin text-neutral-500', className)}
      aria-hidden={label === undefined}
      {...(label !== undefined ? { 'aria-label': label, role: 'status' } : {})}
    />
  );
}

export function IconButton({ label, className, children, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { label: string; children: ReactNode }) {
  return (
    <button
      type="button"
      aria-label={label}
      title={rest.title ?? label}
      className={cn(
        'inline-flex size-7 shrink-0 items-center justify-center rounded-md text-neutral-600 hover:bg-black/5 hover:text-neutral-900 disabled:pointer-events-none disabled:opacity-40 dark:text-neutral-300 dark:hover:bg-white/10 dark:hover:text-white',
        className,
      )}
      {...rest}
    >
      {children}
    </button>
  );
}

export function TextButton({ className, children, tone = 'plain', ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { tone?: 'plain' | 'primary' | 'danger' }) {
  return (
    <button
      type="button"
      className={cn(
        'inline-flex h-7 shrink-0 items-center justify-center gap-1.5 rounded-md px-2.5 text-xs font-medium disabled:pointer-events-none disabled:opacity-50',
        tone === 'primary' && 'bg-orange-600 text-white hover:bg-orange-700',
        tone === 'danger' && 'bg-red-600 text-white hover:bg-red-700',
        tone === 'plain' && 'border border-black/10 bg-white text-neutral-800 hover:bg-neutral-50 dark:border-white/15 dark:bg-neutral-900 dark:text-neutral-100 dark:hover:bg-neutral-800',
        className,
      )}
      {...rest}
    >
      {children}
    </button>
  );
}

/** A centred message with an optional second line and actions. */
export function EmptyState({ title, detail, children }: { title: ReactNode; detail?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex h-full min-h-32 flex-col items-center justify-center gap-2 p-6 text-center">
      <p className="text-sm font-medium text-neutral-800 dark:text-neutral-100">{title}</p>
      {detail !== undefined && <p className="max-w-sm text-xs text-neutral-500 dark:text-neutral-400">{detail}</p>}
      {children}
    </div>
  );
}

/** Below 1 MiB the kilobytes rounded up, else the mebibytes with one decimal. */
export function formatSize(bytes: number): string {
  if (bytes < 1024 * 1024) return `${String(Math.ceil(bytes / 1024))} KB`;
  return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
}

/** "{n} file" or "{n} files". */
export const filesCount = (n: number) => `${String(n)} ${n === 1 ? 'file' : 'files'}`;

export const MINUS = '\u2212';
