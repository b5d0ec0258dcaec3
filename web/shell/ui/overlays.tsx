import type { ReactNode } from 'react';
import { Button } from './button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from './dialog';
import { InlineError } from './states';

export interface ConfirmDialogProps {
  /** Open unless told otherwise: a dialog that is only rendered while it is asked. */
  open?: boolean;
  title: string;
  description: ReactNode;
  confirmLabel: string;
  cancelLabel?: string;
  destructive?: boolean;
  busy?: boolean;
  error?: string | null;
  /**
   * The small question of the workspace panes (before something is thrown away or replaced):
   * no close button, small buttons, announced as an alert dialog.
   */
  compact?: boolean;
  onConfirm(): void;
  onOpenChange(open: boolean): void;
}

/** A question with Cancel and one action; it stays while the action runs and shows its failure. */
export function ConfirmDialog({ open = true, title, description, confirmLabel, cancelLabel = 'Cancel', destructive = false, busy = false, error, compact = false, onConfirm, onOpenChange }: ConfirmDialogProps) {
  const size = compact ? 'sm' : 'default';
  return (
    <Dialog open={open} onOpenChange={(next) => !busy && onOpenChange(next)}>
      <DialogContent
        showClose={!busy && !compact}
        {...(compact ? { role: 'alertdialog', className: 'block w-[min(24rem,92vw)] max-w-none rounded-lg p-4 text-[13px] shadow-xl' } : {})}
      >
        {compact ? (
          <>
            <DialogTitle className="text-base font-semibold">{title}</DialogTitle>
            <DialogDescription className="mt-1 break-words">{description}</DialogDescription>
          </>
        ) : (
          <DialogHeader>
            <DialogTitle>{title}</DialogTitle>
            <DialogDescription>{description}</DialogDescription>
          </DialogHeader>
        )}
        <InlineError>{error}</InlineError>
        <DialogFooter className={compact ? 'mt-4 flex-row justify-end' : undefined}>
          <Button variant="outline" size={size} disabled={busy} onClick={() => onOpenChange(false)}>
            {cancelLabel}
          </Button>
          <Button variant={destructive ? 'destructive' : 'default'} size={size} disabled={busy} onClick={onConfirm}>
            {confirmLabel}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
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
