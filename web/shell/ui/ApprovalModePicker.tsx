// The approval mode of a linked folder: a menu button "Approvals: {mode}" offering Manual and
// Auto; turning on Auto asks first. Used above the new-task composer and in a local task's bar.

import { ChevronDownIcon, ShieldCheckIcon, ShieldIcon } from 'lucide-react';
import { useId, useState } from 'react';
import { approvalModes, autoApprovalWarning } from '../api/localFoldersStore';
import { cn } from '../cn';
import type { ApprovalMode } from '../host';
import { Button } from './button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from './dialog';
import { DropdownMenu, DropdownMenuContent, DropdownMenuRadioGroup, DropdownMenuRadioItem, DropdownMenuTrigger } from './dropdown-menu';

export interface ApprovalModePickerProps {
  mode: ApprovalMode;
  /** The folder's name, for the question before Auto ("this folder" without one). */
  folderName?: string | null | undefined;
  disabled?: boolean | undefined;
  onChange(mode: ApprovalMode): void;
  /** Where the menu opens: below the button (the default), or above it over a composer. */
  side?: 'top' | 'bottom' | undefined;
}

const TRIGGER = cn(
  'group inline-flex h-7 max-w-full min-w-0 items-center gap-1.5 rounded-md border border-border bg-background px-2 text-[12.5px] font-medium whitespace-nowrap text-foreground/90 shadow-xs outline-none select-none',
  'transition-[color,background-color,border-color,box-shadow] duration-100 hover:bg-accent focus-visible:ring-2 focus-visible:ring-ring/60 data-[state=open]:bg-accent',
  'disabled:pointer-events-none disabled:opacity-50 [&_svg]:size-3.5 [&_svg]:shrink-0',
);

export function ApprovalModePicker({ mode, folderName, disabled = false, onChange, side = 'bottom' }: ApprovalModePickerProps) {
  const [confirming, setConfirming] = useState(false);
  const descriptions = useId();
  const current = approvalModes.find((entry) => entry.mode === mode) ?? approvalModes[0];
  const label = `Approvals: ${current?.label ?? ''}`;

  const choose = (next: ApprovalMode) => {
    if (next === 'auto' && mode !== 'auto') {
      setConfirming(true);
      return;
    }
    onChange(next);
  };

  return (
    <>
      <DropdownMenu>
        <DropdownMenuTrigger className={TRIGGER} disabled={disabled} aria-label={label} title={label} data-testid="approval-picker">
          {mode === 'auto' ? <ShieldIcon aria-hidden /> : <ShieldCheckIcon aria-hidden />}
          <span>{label}</span>
          <ChevronDownIcon aria-hidden className="opacity-60" />
        </DropdownMenuTrigger>
        <DropdownMenuContent side={side} align="start" className="w-[300px]">
          <DropdownMenuRadioGroup value={mode} onValueChange={(value) => choose(approvalModes.find((entry) => entry.mode === value)?.mode ?? mode)}>
            {approvalModes.map((entry) => (
              <DropdownMenuRadioItem key={entry.mode} value={entry.mode} aria-label={entry.label} aria-describedby={`${descriptions}-${entry.mode}`} className="items-start">
                <span className="flex min-w-0 flex-col gap-0.5">
                  <span className="font-medium">{entry.label}</span>
                  <span id={`${descriptions}-${entry.mode}`} className="text-xs text-muted-foreground">
                    {entry.description}
                  </span>
                </span>
              </DropdownMenuRadioItem>
            ))}
          </DropdownMenuRadioGroup>
        </DropdownMenuContent>
      </DropdownMenu>
      <Dialog open={confirming} onOpenChange={setConfirming}>
        <DialogContent showClose={false} role="alertdialog">
          <DialogHeader>
            <DialogTitle>Turn on Auto approvals?</DialogTitle>
            <DialogDescription>{autoApprovalWarning(folderName)}</DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="outline" onClick={() => setConfirming(false)}>
              Keep Manual
            </Button>
            <Button
              onClick={() => {
                setConfirming(false);
                onChange('auto');
              }}
            >
              Use Auto
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </>
  );
}
