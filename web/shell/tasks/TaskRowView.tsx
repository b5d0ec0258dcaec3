import { ArchiveIcon, ArchiveRestoreIcon, LaptopIcon, LinkIcon, MoreHorizontalIcon, PencilIcon, PinIcon, PinOffIcon, Trash2Icon, WorkflowIcon } from 'lucide-react';
import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { cn } from '../cn';
import type { TaskRow } from '../api/taskRow';
import { Badge } from '../ui/misc';
import { DropdownMenu, DropdownMenuContent, DropdownMenuItem, DropdownMenuSeparator, DropdownMenuTrigger } from '../ui/dropdown-menu';
import { renamedTitle, TASK_NAME_MAX } from './format';
import { shortRelativeTime } from '../ui/relativeTime';
import { taskStatusBadge } from './status';
import { StatusDot } from './StatusDot';
import { taskLink } from './actions';

// The time or badge gives way to the actions button while the row is hovered or holds the focus.
const fadeOnHover = 'transition-opacity group-hover/row:opacity-0 group-focus-within/row:opacity-0 group-has-[[data-state=open]]/row:opacity-0';

export interface TaskRowActions {
  onSelect(task: TaskRow): void;
  onRename(task: TaskRow, title: string): void;
  onPin(task: TaskRow, pinned: boolean): void;
  onArchive(task: TaskRow): void;
  onUnarchive(task: TaskRow): void;
  onDelete(task: TaskRow): void;
}

export interface TaskRowViewProps extends TaskRowActions {
  task: TaskRow;
  selected: boolean;
  now: Date;
  archivedList?: boolean;
}

export function TaskRowView({ task, selected, now, archivedList = false, ...actions }: TaskRowViewProps) {
  const [renaming, setRenaming] = useState(false);
  const badge = taskStatusBadge(task);
  const showBadge = badge.tone === 'attention' || badge.tone === 'error';
  const link = archivedList ? null : taskLink(task.id);

  return (
    <div
      data-task-id={task.id}
      data-selected={selected || undefined}
      className={cn(
        'group/row relative flex h-8 items-center gap-2 rounded-md pr-1 pl-2 text-[13px] text-sidebar-foreground/90',
        'hover:bg-sidebar-accent has-[[data-state=open]]:bg-sidebar-accent',
        selected && 'bg-sidebar-accent font-medium text-sidebar-foreground',
      )}
    >
      <StatusDot status={task.status} progress={task.liveProgress} />
      {renaming ? (
        <RenameField
          title={task.title}
          onDone={(edited) => {
            setRenaming(false);
            if (edited === null) return;
            const title = renamedTitle(task.title, edited);
            if (title !== null) actions.onRename(task, title);
          }}
        />
      ) : (
        <button
          type="button"
          className="flex min-w-0 flex-1 items-center gap-1.5 self-stretch text-left outline-none focus-visible:underline"
          aria-current={selected ? 'page' : undefined}
          onClick={() => actions.onSelect(task)}
          onDoubleClick={() => !archivedList && setRenaming(true)}
        >
          {task.runtime === 'local' && (
            <LaptopIcon role="img" aria-label="Runs on this computer" className="size-3.5 shrink-0 text-sidebar-muted">
              <title>Runs on this computer</title>
            </LaptopIcon>
          )}
          {task.automation && (
            <WorkflowIcon role="img" aria-label={`Started by the automation ${task.automation.name}`} className="size-3.5 shrink-0 text-sidebar-muted">
              <title>{`Started by the automation ${task.automation.name}`}</title>
            </WorkflowIcon>
          )}
          <span className={cn('truncate', task.untitled && 'text-sidebar-muted italic')}>{task.title}</span>
        </button>
      )}
      {!renaming && (
        <span className="relative flex min-w-6 shrink-0 items-center justify-end">
          {showBadge ? (
            <Badge tone={badge.tone} className={fadeOnHover}>
              {badge.label}
            </Badge>
          ) : (
            <span className={cn('text-[11px] text-sidebar-muted tabular-nums', fadeOnHover)}>{shortRelativeTime(task.updatedAt, now)}</span>
          )}
          <DropdownMenu>
            <DropdownMenuTrigger
              aria-label={`Actions for ${task.title}`}
              className="absolute right-0 flex size-6 items-center justify-center rounded text-sidebar-muted opacity-0 outline-none group-hover/row:opacity-100 group-focus-within/row:opacity-100 hover:bg-background/60 hover:text-sidebar-foreground focus-visible:opacity-100 focus-visible:ring-2 focus-visible:ring-ring/50 data-[state=open]:opacity-100"
            >
              <MoreHorizontalIcon className="size-4" aria-hidden />
            </DropdownMenuTrigger>
            <DropdownMenuContent align="end" className="w-44">
              {archivedList ? (
                <DropdownMenuItem onSelect={() => actions.onUnarchive(task)}>
                  <ArchiveRestoreIcon aria-hidden /> Unarchive
                </DropdownMenuItem>
              ) : (
                <>
                  <DropdownMenuItem onSelect={() => setRenaming(true)}>
                    <PencilIcon aria-hidden /> Rename
                  </DropdownMenuItem>
                  <DropdownMenuItem onSelect={() => actions.onPin(task, !task.pinned)}>
                    {task.pinned ? <PinOffIcon aria-hidden /> : <PinIcon aria-hidden />} {task.pinned ? 'Unpin' : 'Pin'}
                  </DropdownMenuItem>
                  {link && (
                    <DropdownMenuItem onSelect={() => void navigator.clipboard?.writeText(link).catch(() => {})}>
                      <LinkIcon aria-hidden /> Copy link
                    </DropdownMenuItem>
                  )}
                  <DropdownMenuItem onSelect={() => actions.onArchive(task)}>
                    <ArchiveIcon aria-hidden /> Archive
                  </DropdownMenuItem>
                </>
              )}
              <DropdownMenuSeparator />
              <DropdownMenuItem variant="destructive" onSelect={() => actions.onDelete(task)}>
                <Trash2Icon aria-hidden /> Delete…
              </DropdownMenuItem>
            </DropdownMenuContent>
          </DropdownMenu>
        </span>
      )}
    </div>
  );
}

/** The inline name field: Enter or leaving commits, Escape cancels (reported as null). */
function RenameField({ title, onDone }: { title: string; onDone(edited: string | null): void }) {
  const input = useRef<HTMLInputElement>(null);
  const done = useRef(false);
  useEffect(() => {
    // The menu that opened the field gives focus back to its trigger as it closes; take it after that.
    const frame = requestAnimationFrame(() => {
      input.current?.focus();
      input.current?.select();
    });
    return () => cancelAnimationFrame(frame);
  }, []);
  const finish = (edited: string | null) => {
    if (done.current) return;
    done.current = true;
    onDone(edited);
  };
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      finish(event.currentTarget.value);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      finish(null);
    }
  };
  return (
    <input
      ref={input}
      aria-label="Task name"
      defaultValue={title}
      maxLength={TASK_NAME_MAX}
      onFocus={(event) => event.currentTarget.select()}
      onKeyDown={onKeyDown}
      onBlur={(event) => finish(event.currentTarget.value)}
      className="h-6 min-w-0 flex-1 rounded border border-ring/60 bg-background px-1.5 text-[13px] outline-none focus:ring-2 focus:ring-ring/30"
    />
  );
}
