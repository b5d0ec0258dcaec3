// Small pieces the workspace screens share, on the shell's UI kit.
import { Search, X } from 'lucide-react';
import type { ButtonHTMLAttributes, KeyboardEvent } from 'react';
import { Button, IconButton } from '../shell/ui';

const tones = { plain: 'outline', primary: 'default', danger: 'destructive' } as const;

export function TextButton({ className, children, tone = 'plain', ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { tone?: keyof typeof tones }) {
  return (
    <Button variant={tones[tone]} size="sm" className={className} {...rest}>
      {children}
    </Button>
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

/** A search field with its icon, Escape to clear and a clear button. */
export function SearchField({ label, clearLabel, value, onChange, onKeyDown }: { label: string; clearLabel: string; value: string; onChange(value: string): void; onKeyDown?(event: KeyboardEvent<HTMLInputElement>): void }) {
  return (
    <div className="relative min-w-0 flex-1">
      <Search className="pointer-events-none absolute top-1/2 left-2 size-3.5 -translate-y-1/2 text-muted-foreground" aria-hidden />
      <input
        type="search"
        aria-label={label}
        placeholder={label}
        className="h-7 w-full rounded-md border border-input bg-transparent pr-7 pl-7 text-xs outline-none focus:border-ring"
        value={value}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === 'Escape') onChange('');
          else onKeyDown?.(event);
        }}
      />
      {value !== '' && (
        <IconButton label={clearLabel} className="absolute top-0 right-0" onClick={() => onChange('')}>
          <X className="size-3.5" />
        </IconButton>
      )}
    </div>
  );
}
