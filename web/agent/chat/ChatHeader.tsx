// The chat page's header: the sidebar opener, the task's status and title,
// where it runs, and the task panel's opener.

import { BoxIcon, FolderIcon, GitBranchIcon, PanelLeftIcon, PanelRightIcon } from 'lucide-react';
import type { TaskRow } from '../../shell';
import { StatusDot, UNTITLED_TASK } from '../../shell';
import { Button } from '../../shell/ui/button';
import { whereOf } from './target';

export interface ChatHeaderProps {
  task: TaskRow | null;
  /** The title when there is no task row yet ("New task" by default). */
  fallbackTitle?: string;
  sidebarCollapsed: boolean;
  onExpandSidebar(): void;
  /** Offered when the task panel is closed and there is a task. */
  onOpenWorkspace?: (() => void) | undefined;
}

const WHERE_ICON = { local: FolderIcon, environment: BoxIcon, repository: GitBranchIcon } as const;

export function ChatHeader({ task, fallbackTitle = 'New task', sidebarCollapsed, onExpandSidebar, onOpenWorkspace }: ChatHeaderProps) {
  const where = task ? whereOf(task) : null;
  const title = task ? task.title || UNTITLED_TASK : fallbackTitle;
  const Icon = where ? WHERE_ICON[where.kind] : null;
  return (
    <header className="flex h-12 shrink-0 items-center gap-2 border-b border-border/70 px-3">
      {sidebarCollapsed && (
        <Button variant="ghost" size="icon-sm" aria-label="Open sidebar" title="Open sidebar" onClick={onExpandSidebar}>
          <PanelLeftIcon />
        </Button>
      )}
      {task && <StatusDot status={task.status} progress={task.liveProgress} />}
      <h1 className="min-w-0 truncate text-[14px] font-semibold tracking-[-0.005em]">{title}</h1>
      {where && Icon && (
        <span
          title={where.detail ?? where.text}
          className="inline-flex h-6 max-w-[14rem] shrink-0 items-center gap-1 rounded-md border border-border bg-muted/60 px-1.5 text-[11.5px] font-medium text-muted-foreground"
        >
          <Icon aria-hidden className="size-3 shrink-0" />
          <span className="truncate">{where.text}</span>
        </span>
      )}
      <div className="flex-1" />
      {onOpenWorkspace && (
        <Button variant="ghost" size="sm" onClick={onOpenWorkspace}>
          <PanelRightIcon />
          Open workspace
        </Button>
      )}
    </header>
  );
}
