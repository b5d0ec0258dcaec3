// The controls of a task on this computer: where the task runs and the linked
// folder (its approval mode is the shell's ApprovalModePicker).

import { CloudIcon, FolderIcon, FolderPlusIcon, LaptopIcon } from 'lucide-react';
import { cn } from '../../shell';
import type { LinkedFolder } from '../../shell';
import type { WorkspaceMode } from './config';
import { Picker, triggerClass } from './ui/Picker';

type Side = 'top' | 'bottom';

export const folderName = (folder: Pick<LinkedFolder, 'path' | 'name'>) =>
  (typeof folder.name === 'string' && folder.name) || folder.path.split(/[/\\]/).filter(Boolean).at(-1) || folder.path;

export function WhereToggle({ mode, onChange }: { mode: WorkspaceMode; onChange(mode: WorkspaceMode): void }) {
  const item = (value: WorkspaceMode, text: string, Icon: typeof LaptopIcon) => (
    <button
      type="button"
      role="radio"
      aria-checked={mode === value}
      tabIndex={mode === value ? 0 : -1}
      onClick={() => onChange(value)}
      onKeyDown={(event) => {
        if (event.key !== 'ArrowLeft' && event.key !== 'ArrowRight') return;
        event.preventDefault();
        const next = mode === 'local' ? 'cloud' : 'local';
        onChange(next);
        (event.currentTarget.parentElement?.querySelector(`[data-mode="${next}"]`) as HTMLElement | null)?.focus();
      }}
      data-mode={value}
      className={cn(
        'inline-flex h-[26px] items-center gap-1.5 rounded-[6px] px-2.5 text-[12.5px] font-medium outline-none transition-colors focus-visible:ring-2 focus-visible:ring-ring/60 [&_svg]:size-3.5',
        mode === value ? 'bg-background text-foreground shadow-xs dark:bg-accent' : 'text-muted-foreground hover:text-foreground',
      )}
    >
      <Icon aria-hidden />
      {text}
    </button>
  );
  return (
    <div role="radiogroup" aria-label="Where the task runs" className="inline-flex items-center gap-0.5 rounded-lg border border-border bg-muted p-0.5">
      {item('local', 'This computer', LaptopIcon)}
      {item('cloud', 'Cloud', CloudIcon)}
    </div>
  );
}

export function FolderPicker({
  folders,
  folder,
  onChoose,
  onPick,
  side,
}: {
  folders: readonly LinkedFolder[];
  folder: LinkedFolder | null;
  onChoose(path: string): void;
  onPick(): void;
  side: Side;
}) {
  if (folders.length === 0 || !folder) {
    return (
      <button type="button" className={triggerClass('outline')} onClick={onPick}>
        <FolderPlusIcon aria-hidden />
        Choose folder…
      </button>
    );
  }
  const name = folderName(folder);
  return (
    <Picker
      label={`Folder: ${name}`}
      trigger={
        <>
          <FolderIcon aria-hidden />
          <span className="max-w-[14rem] truncate">{name}</span>
        </>
      }
      variant="outline"
      side={side}
      width={360}
      sections={[
        {
          id: 'recent',
          heading: 'Recent folders',
          options: folders.map((f) => ({
            id: f.path,
            text: folderName(f),
            description: <span className="font-mono text-[11px]">{f.path}</span>,
            icon: <FolderIcon />,
            selected: f.path === folder.path,
            onSelect: () => onChoose(f.path),
          })),
        },
        { id: 'choose', options: [{ id: '\u0000choose', text: 'Choose folder…', icon: <FolderPlusIcon />, onSelect: onPick }] },
      ]}
      testId="folder-picker"
    />
  );
}
