// Small pieces the workspace screens share, on the shell's UI kit.
import { Search, X } from 'lucide-react';
import { Dialog } from 'radix-ui';
import type { ButtonHTMLAttributes, KeyboardEvent, ReactNode } from 'react';
import { Button, Spinner as KitSpinner } from '../shell/ui';

export function Spinner({ label, className }: { label?: string; className?: string }) {
  return <KitSpinner {...(label !== undefined ? { label } : {})} {...(className !== undefined ? { className } : {})} />;
}

export function IconButton({ label, className, children, ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { label: string; children: ReactNode }) {
  return (
    <Button variant="ghost" size="icon-sm" aria-label={label} title={rest.title ?? label} className={className} {...rest}>
      {children}
    </Button>
  );
}

const tones = { plain: 'outline', primary: 'default', danger: 'destructive' } as const;

export function TextButton({ className, children, tone = 'plain', ...rest }: ButtonHTMLAttributes<HTMLButtonElement> & { tone?: keyof typeof tones }) {
  return (
    <Button variant={tones[tone]} size="sm" className={className} {...rest}>
      {children}
    </Button>
  );
}

/** A centred message with an optional second line and actions. */
export function EmptyState({ title, detail, children }: { title: ReactNode; detail?: ReactNode; children?: ReactNode }) {
  return (
    <div className="flex h-full min-h-32 flex-col items-center justify-center gap-2 p-6 text-center">
      <p className="text-sm font-medium text-foreground">{title}</p>
      {detail !== undefined && <p className="max-w-sm text-xs text-muted-foreground">{detail}</p>}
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

/** A question before something is thrown away or replaced: its title, what happens, "Cancel" and the action. */
export function ConfirmDialog({ title, text, action, onConfirm, onCancel }: { title: string; text: string; action: string; onConfirm(): void; onCancel(): void }) {
  return (
    <Dialog.Root open onOpenChange={(value) => !value && onCancel()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content role="alertdialog" className="fixed top-1/2 left-1/2 z-50 w-[min(24rem,92vw)] -translate-x-1/2 -translate-y-1/2 rounded-lg border border-border bg-popover p-4 text-[13px] text-popover-foreground shadow-xl">
          <Dialog.Title className="text-base font-semibold">{title}</Dialog.Title>
          <Dialog.Description className="mt-1 break-words text-muted-foreground">{text}</Dialog.Description>
          <div className="mt-4 flex justify-end gap-2">
            <TextButton onClick={onCancel}>Cancel</TextButton>
            <TextButton tone="danger" onClick={onConfirm}>
              {action}
            </TextButton>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
