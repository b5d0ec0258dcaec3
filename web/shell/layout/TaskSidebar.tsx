import { BoxesIcon, ListFilterIcon, PanelLeftCloseIcon, PlugIcon, SearchIcon, SlidersHorizontalIcon, SquarePenIcon, TimerIcon, XIcon, type LucideIcon } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { cn } from '../cn';
import { CHAT_PATH } from './paths';
import type { TaskRow } from '../api/taskRow';
import { threadsStore, useThreadsStore, type GroupingMode } from '../api/threadsStore';
import { UpdateButton } from '../account/UpdateButton';
import { UserMenu } from '../account/UserMenu';
import { ArchivedList } from '../tasks/ArchivedList';
import { DeleteTaskDialog } from '../tasks/DeleteTaskDialog';
import { retryFirstLoad } from '../tasks/poller';
import { TaskList } from '../tasks/TaskList';
import { dismissTaskError, taskActions, useTaskError } from '../tasks/actions';
import type { TaskRowActions } from '../tasks/TaskRowView';
import { Button } from '../ui/button';
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from '../ui/dropdown-menu';
import { VantorelleLogo, VantorelleMark } from '../ui/logo';
import { Kbd } from '../ui/misc';
import { Tooltip } from '../ui/tooltip';
import { isMac } from './sidebarState';

export { CHAT_PATH };

interface NavEntry {
  label: string;
  path: string;
  icon: LucideIcon;
  /** Marked current only on exactly its path (else on its prefix). */
  exact?: boolean;
}

const NAV: readonly NavEntry[] = [
  { label: 'Environments', path: '/agent/environments', icon: BoxesIcon },
  { label: 'Automations', path: '/agent/automations', icon: TimerIcon },
  { label: 'Integrations', path: '/agent/integrations', icon: PlugIcon, exact: true },
  { label: 'Customize', path: '/agent/customize', icon: SlidersHorizontalIcon },
];

export function isNavCurrent(entry: Pick<NavEntry, 'path' | 'exact'>, pathname: string): boolean {
  if (entry.exact) return pathname === entry.path;
  return pathname === entry.path || pathname.startsWith(`${entry.path}/`);
}

const GROUPINGS: readonly { mode: GroupingMode; label: string }[] = [
  { mode: 'date', label: 'Date' },
  { mode: 'repository', label: 'Repository' },
  { mode: 'status', label: 'Status' },
  { mode: 'none', label: 'None' },
];

export interface TaskSidebarProps {
  collapsed: boolean;
  onCollapse(): void;
  onExpand(): void;
}

const chatAddress = (id: string) => `${CHAT_PATH}?threadId=${encodeURIComponent(id)}`;

/** The sidebar: header, new task, search, navigation, the task list and the account footer. */
export function TaskSidebar({ collapsed, onCollapse, onExpand }: TaskSidebarProps) {
  const navigate = useNavigate();
  const { pathname } = useLocation();
  const mac = isMac();
  const shortcut = mac ? '⌘' : 'Ctrl+';
  const [archived, setArchived] = useState(false);
  const [deleting, setDeleting] = useState<TaskRow | null>(null);
  const [deletedIds, setDeletedIds] = useState<ReadonlySet<string>>(new Set());
  const [focusRequest, setFocusRequest] = useState(0);
  const search = useRef<HTMLInputElement>(null);

  const newTask = () => {
    threadsStore().getState().openHome();
    void navigate(CHAT_PATH, { replace: true });
  };
  const focusSearch = useCallback(() => {
    if (collapsed) onExpand();
    setFocusRequest((n) => n + 1);
  }, [collapsed, onExpand]);

  useEffect(() => {
    if (focusRequest === 0 || collapsed) return;
    search.current?.focus();
    search.current?.select();
  }, [focusRequest, collapsed]);

  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (event.key.toLowerCase() !== 'k' || event.shiftKey || event.altKey) return;
      if (mac ? !event.metaKey || event.ctrlKey : !event.ctrlKey || event.metaKey) return;
      event.preventDefault();
      focusSearch();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [focusSearch, mac]);

  const rowActions: TaskRowActions = {
    onSelect: (task) => {
      threadsStore().getState().selectThread(task.id);
      void navigate(chatAddress(task.id), { replace: true });
    },
    onRename: (task, title) => void taskActions.rename(task.id, title),
    onPin: (task, pinned) => void taskActions.setPinned(task.id, pinned),
    onArchive: (task) => void taskActions.archive(task.id),
    onUnarchive: () => {},
    onDelete: (task) => setDeleting(task),
  };

  const onDeleted = (task: TaskRow) => {
    const wasSelected = threadsStore().getState().selectedThreadId === task.id;
    threadsStore().getState().removeThread(task.id);
    setDeletedIds((ids) => new Set([...ids, task.id]));
    setDeleting(null);
    if (wasSelected) void navigate(CHAT_PATH, { replace: true });
  };

  const dialog = <DeleteTaskDialog task={deleting} onClose={() => setDeleting(null)} onDelete={taskActions.deleteTask} onDeleted={onDeleted} />;

  if (collapsed) {
    return (
      <nav aria-label="Sidebar" className="flex h-full flex-col items-center gap-1 py-2">
        <RailButton label="Expand sidebar" onClick={onExpand}>
          <VantorelleMark className="size-[22px]" />
        </RailButton>
        <div className="my-1 h-px w-6 bg-sidebar-border" />
        <RailButton label="New task" onClick={newTask}>
          <SquarePenIcon aria-hidden />
        </RailButton>
        <RailButton label="Search tasks" onClick={focusSearch}>
          <SearchIcon aria-hidden />
        </RailButton>
        <div className="my-1 h-px w-6 bg-sidebar-border" />
        {NAV.map((entry) => (
          <RailButton key={entry.path} label={entry.label} current={isNavCurrent(entry, pathname)} onClick={() => void navigate(entry.path)}>
            <entry.icon aria-hidden />
          </RailButton>
        ))}
        <div className="mt-auto flex flex-col items-center gap-1.5">
          <UpdateButton collapsed />
          <UserMenu collapsed />
        </div>
        {dialog}
      </nav>
    );
  }

  return (
    <nav aria-label="Sidebar" className="flex h-full min-w-0 flex-col">
      <div className="flex h-14 shrink-0 items-center justify-between pr-2 pl-3">
        <VantorelleLogo className="h-[34px] text-wordmark" />
        <Tooltip content={`Collapse sidebar (${shortcut}B)`}>
          <Button variant="ghost" size="icon-sm" aria-label="Collapse sidebar" title={`Collapse sidebar (${shortcut}B)`} onClick={onCollapse} className="text-sidebar-muted">
            <PanelLeftCloseIcon aria-hidden />
          </Button>
        </Tooltip>
      </div>

      <div className="flex flex-col gap-2 px-2.5 pb-2">
        <Button variant="outline" className="w-full justify-start gap-2 border-sidebar-border bg-background/70 text-sidebar-foreground shadow-none hover:bg-background" onClick={newTask}>
          <SquarePenIcon aria-hidden className="size-4 text-sidebar-muted" />
          New task
        </Button>
        <SearchField inputRef={search} hint={mac ? '⌘K' : 'Ctrl K'} />
      </div>

      <div className="flex flex-col gap-px px-2.5 pt-1 pb-2">
        <SectionTitle>Workspace</SectionTitle>
        {NAV.map((entry) => {
          const current = isNavCurrent(entry, pathname);
          return (
            <a
              key={entry.path}
              href={entry.path}
              aria-current={current ? 'page' : undefined}
              onClick={(event) => {
                event.preventDefault();
                void navigate(entry.path);
              }}
              className={cn(
                'flex h-7 items-center gap-2.5 rounded-md px-2 text-[13px] text-sidebar-foreground/85 outline-none hover:bg-sidebar-accent hover:text-sidebar-foreground focus-visible:ring-2 focus-visible:ring-ring/50',
                current && 'bg-sidebar-accent font-medium text-sidebar-foreground',
              )}
            >
              <entry.icon aria-hidden className="size-4 text-sidebar-muted" />
              {entry.label}
            </a>
          );
        })}
      </div>

      <ErrorLine />

      <div className="flex items-center justify-between px-2.5 pt-1 pb-1">
        <SectionTitle className="px-2">{archived ? 'Archived tasks' : 'Tasks'}</SectionTitle>
        {!archived && <GroupMenu onArchived={() => setArchived(true)} />}
      </div>

      {archived ? (
        <ArchivedList
          onBack={() => setArchived(false)}
          onSelect={rowActions.onSelect}
          onDelete={rowActions.onDelete}
          onUnarchive={taskActions.unarchive}
          deletedIds={deletedIds}
        />
      ) : (
        <TaskList onRetry={() => retryFirstLoad()} {...rowActions} />
      )}

      <div className="mt-auto flex shrink-0 flex-col gap-1.5 border-t border-sidebar-border p-2">
        <UpdateButton collapsed={false} />
        <UserMenu collapsed={false} />
      </div>
      {dialog}
    </nav>
  );
}

function SectionTitle({ children, className }: { children: string; className?: string }) {
  return <h2 className={cn('px-2 pt-1 pb-1 text-[11px] font-medium tracking-wide text-sidebar-muted', className)}>{children}</h2>;
}

function RailButton({ label, onClick, current = false, children }: { label: string; onClick(): void; current?: boolean; children: ReactNode }) {
  return (
    <Tooltip content={label} side="right">
      <button
        type="button"
        aria-label={label}
        aria-current={current ? 'page' : undefined}
        onClick={onClick}
        className={cn(
          'flex size-9 items-center justify-center rounded-md text-sidebar-muted outline-none hover:bg-sidebar-accent hover:text-sidebar-foreground focus-visible:ring-2 focus-visible:ring-ring/50 [&_svg]:size-[18px]',
          current && 'bg-sidebar-accent text-sidebar-foreground',
        )}
      >
        {children}
      </button>
    </Tooltip>
  );
}

function SearchField({ inputRef, hint }: { inputRef: RefObject<HTMLInputElement | null>; hint: string }) {
  const query = useThreadsStore((state) => state.searchQuery);
  const setQuery = useThreadsStore((state) => state.setSearchQuery);
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    setQuery('');
    event.currentTarget.blur();
  };
  return (
    <label className="relative flex items-center">
      <SearchIcon aria-hidden className="pointer-events-none absolute left-2.5 size-3.5 text-sidebar-muted" />
      <input
        ref={inputRef}
        type="search"
        value={query}
        placeholder="Search tasks…"
        aria-label="Search tasks"
        onChange={(event) => setQuery(event.target.value)}
        onKeyDown={onKeyDown}
        className="h-8 w-full rounded-md border border-transparent bg-sidebar-accent/70 pr-12 pl-8 text-[13px] text-sidebar-foreground outline-none placeholder:text-sidebar-muted focus:border-ring/50 focus:bg-background focus:ring-2 focus:ring-ring/25 [&::-webkit-search-cancel-button]:hidden"
      />
      {query === '' ? (
        <Kbd className="absolute right-2 border-sidebar-border bg-transparent">{hint}</Kbd>
      ) : (
        <button type="button" aria-label="Clear search" onClick={() => setQuery('')} className="absolute right-1.5 rounded p-1 text-sidebar-muted hover:text-sidebar-foreground">
          <XIcon aria-hidden className="size-3.5" />
        </button>
      )}
    </label>
  );
}

function ErrorLine() {
  const error = useTaskError();
  if (!error) return null;
  return (
    <div role="alert" className="mx-2.5 mb-2 flex items-start gap-2 rounded-md border border-destructive/25 bg-destructive/8 px-2.5 py-2 text-xs text-destructive">
      <span className="min-w-0 flex-1 leading-snug">{error}</span>
      <button type="button" onClick={dismissTaskError} className="shrink-0 font-medium underline-offset-2 hover:underline">
        Dismiss
      </button>
    </div>
  );
}

function GroupMenu({ onArchived }: { onArchived(): void }) {
  const mode = useThreadsStore((state) => state.groupingMode);
  const setMode = useThreadsStore((state) => state.setGroupingMode);
  return (
    <DropdownMenu>
      <DropdownMenuTrigger aria-label="Group tasks" title="Group tasks" className="flex size-6 items-center justify-center rounded text-sidebar-muted outline-none hover:bg-sidebar-accent hover:text-sidebar-foreground focus-visible:ring-2 focus-visible:ring-ring/50">
        <ListFilterIcon aria-hidden className="size-3.5" />
      </DropdownMenuTrigger>
      <DropdownMenuContent align="end" className="w-48">
        <DropdownMenuLabel>Group tasks by</DropdownMenuLabel>
        <DropdownMenuRadioGroup value={mode} onValueChange={(value) => setMode(GROUPINGS.find((g) => g.mode === value)?.mode ?? 'date')}>
          {GROUPINGS.map((grouping) => (
            <DropdownMenuRadioItem key={grouping.mode} value={grouping.mode}>
              {grouping.label}
            </DropdownMenuRadioItem>
          ))}
        </DropdownMenuRadioGroup>
        <DropdownMenuSeparator />
        <DropdownMenuItem onSelect={onArchived}>Archived tasks</DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
