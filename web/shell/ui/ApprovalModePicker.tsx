import { useId, useState } from 'react';
import { cn } from '../cn';
import type { ApprovalMode } from '../host';
import { approvalModes, autoApprovalWarning } from '../api/localFoldersStore';

export interface ApprovalModePickerProps {
  mode: ApprovalMode;
  folderName?: string | null;
  disabled?: boolean;
  onChange(mode: ApprovalMode): void;
}

/** The approval mode of a linked folder; turning on Auto asks first. */
export function ApprovalModePicker({ mode, folderName, disabled = false, onChange }: ApprovalModePickerProps) {
  const [open, setOpen] = useState(false);
  const [confirming, setConfirming] = useState(false);
  const menuId = useId();
  const current = approvalModes.find((entry) => entry.mode === mode) ?? approvalModes[0];

  const choose = (next: ApprovalMode) => {
    setOpen(false);
    if (next === 'auto' && mode !== 'auto') {
      setConfirming(true);
      return;
    }
    onChange(next);
  };

  return (
    <div className="relative inline-block">
      <button
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-controls={menuId}
        disabled={disabled}
        onClick={() => setOpen((value) => !value)}
        className={cn('rounded-md border px-2 py-1 text-sm', disabled && 'opacity-50')}
      >
        {`Approvals: ${current?.label ?? ''}`}
      </button>
      {open && (
        <div id={menuId} role="menu" className="absolute z-10 mt-1 w-72 rounded-md border bg-white p-1 shadow dark:bg-neutral-900">
          {approvalModes.map((entry) => (
            <button
              key={entry.mode}
              type="button"
              role="menuitemradio"
              aria-checked={entry.mode === mode}
              onClick={() => choose(entry.mode)}
              className="block w-full rounded px-2 py-1 text-left hover:bg-neutral-100 dark:hover:bg-neutral-800"
            >
              <span className="block font-medium">{entry.label}</span>
              <span className="block text-xs opacity-70">{entry.description}</span>
            </button>
          ))}
        </div>
      )}
      {confirming && (
        <div role="alertdialog" aria-modal="true" aria-labelledby={`${menuId}-title`} className="fixed inset-0 z-20 grid place-items-center bg-black/40">
          <div className="max-w-md rounded-lg bg-white p-4 dark:bg-neutral-900">
            <h2 id={`${menuId}-title`} className="font-semibold">
              Turn on Auto approvals?
            </h2>
            <p className="mt-2 text-sm">{autoApprovalWarning(folderName)}</p>
            <div className="mt-4 flex justify-end gap-2">
              <button type="button" onClick={() => setConfirming(false)}>
                Keep Manual
              </button>
              <button
                type="button"
                onClick={() => {
                  setConfirming(false);
                  onChange('auto');
                }}
              >
                Use Auto
              </button>
            </div>
          </div>
        </div>
      )}
    </div>
  );
}
