import { Maximize2Icon, Minimize2Icon, XIcon } from 'lucide-react';
import { useEffect, type ReactNode } from 'react';
import { useBackgroundTaskList, useShellSlots, type TaskPanelProps } from '../../shell';
import { Badge, Button, cn } from '../../shell/ui';
import { ChangesPanel } from '../changes/ChangesPanel';
import { useDiffStore } from '../changes/diffStore';
import { ideConnectionStore, selectWorkspaceAvailable, useIdeConnectionStore } from '../connection/connectionStore';
import { WorkspaceStatusBanner } from '../files/WorkspaceStatusBanner';
import { WorkspaceView } from '../files/WorkspaceView';
import { installTerminalViews } from '../terminal/views';
import { WorkspaceTerminalView } from '../terminal/WorkspaceTerminalView';
import { isActiveTask } from './backgroundTasks';
import { BackgroundTasksPanel } from './BackgroundTasksPanel';
import { shownTab, useTaskPanelTabStore, visibleTabs, type TaskPanelTab } from './tabStore';

installTerminalViews();

const tabLabels: Record<TaskPanelTab, string> = {
  tasks: 'Background',
  changes: 'Changes',
  files: 'Files',
  terminal: 'Terminal',
};

function TabButton({ tab, active, badge, onSelect }: { tab: TaskPanelTab; active: boolean; badge: ReactNode; onSelect(): void }) {
  return (
    <button
      type="button"
      role="tab"
      id={`task-panel-tab-${tab}`}
      aria-selected={active}
      aria-controls={`task-panel-${tab}`}
      onClick={onSelect}
      className={cn(
        'flex h-7 items-center gap-1.5 rounded-md px-2.5 text-[13px] outline-none focus-visible:ring-2 focus-visible:ring-ring/60',
        active ? 'bg-accent font-medium text-accent-foreground' : 'text-muted-foreground hover:bg-accent/60 hover:text-foreground',
      )}
    >
      {tabLabels[tab]}
      {badge}
    </button>
  );
}

/** The workspace's connection banner over the Terminal tab (never with lock information). */
function TerminalBanner() {
  const state = useIdeConnectionStore((s) => s.state);
  const lock = useIdeConnectionStore((s) => s.lock);
  return (
    <WorkspaceStatusBanner state={state} lock={lock} view="terminal" onReconnect={() => void ideConnectionStore().getState().reconnect()} />
  );
}

/** The panel beside a task's chat: its background work, changes, files and terminals. */
export function TaskPanel({ threadId, isMaximized, onToggleMaximize, onClose, tabRequest }: TaskPanelProps) {
  const stored = useTaskPanelTabStore((s) => s.tab);
  const setTab = useTaskPanelTabStore((s) => s.setTab);
  const workspaceAvailable = useIdeConnectionStore(selectWorkspaceAvailable);
  const unseen = useDiffStore((s) => s.unseenFileCount);
  const backgroundTasks = useBackgroundTaskList(useShellSlots().backgroundTasks, threadId);
  const activeTasks = backgroundTasks.filter(isActiveTask).length;

  // The task's workspace stays connected while its panel is shown.
  useEffect(() => {
    const store = ideConnectionStore();
    if (threadId === null) store.getState().disconnect();
    else void store.getState().connect(threadId);
  }, [threadId]);
  useEffect(() => () => ideConnectionStore().getState().disconnect(), []);

  const requestSeq = tabRequest?.seq;
  const requestTab = tabRequest?.tab;
  useEffect(() => {
    if (requestTab !== undefined) setTab(requestTab);
  }, [requestSeq, requestTab, setTab]);

  const context = { hasThread: threadId !== null, workspaceAvailable };
  const tabs = visibleTabs(context);
  const tab = shownTab(stored, context);
  const activity = () => ideConnectionStore().getState().activity();

  const badgeFor = (t: TaskPanelTab): ReactNode => {
    if (t === 'tasks' && activeTasks > 0) return <Badge tone="active">{activeTasks}</Badge>;
    if (t === 'changes' && unseen > 0) return <Badge>{unseen}</Badge>;
    return null;
  };

  return (
    <section
      aria-label="Task panel"
      className="flex h-full min-h-0 flex-col bg-background"
      onPointerDownCapture={activity}
      onKeyDownCapture={activity}
    >
      <header className="flex h-10 shrink-0 items-center gap-1 border-b border-border px-2">
        <div role="tablist" aria-label="Task panel" className="flex min-w-0 flex-1 items-center gap-0.5 overflow-x-auto">
          {tabs.map((t) => (
            <TabButton key={t} tab={t} active={t === tab} badge={badgeFor(t)} onSelect={() => setTab(t)} />
          ))}
        </div>
        {onToggleMaximize && (
          <Button
            size="icon-sm"
            variant="ghost"
            aria-label={isMaximized ? 'Restore panel size' : 'Maximize panel'}
            title={isMaximized ? 'Restore panel size' : 'Maximize panel'}
            onClick={onToggleMaximize}
          >
            {isMaximized ? <Minimize2Icon aria-hidden /> : <Maximize2Icon aria-hidden />}
          </Button>
        )}
        <Button size="icon-sm" variant="ghost" aria-label="Close panel" title="Close panel" onClick={onClose}>
          <XIcon aria-hidden />
        </Button>
      </header>
      {tab === 'tasks' && threadId !== null && (
        <div role="tabpanel" id="task-panel-tasks" aria-labelledby="task-panel-tab-tasks" className="min-h-0 flex-1">
          <BackgroundTasksPanel threadId={threadId} />
        </div>
      )}
      {/* The changes stay mounted while another tab is shown. */}
      <div role="tabpanel" id="task-panel-changes" aria-labelledby="task-panel-tab-changes" hidden={tab !== 'changes'} className="min-h-0 flex-1">
        <ChangesPanel threadId={threadId} active={tab === 'changes'} />
      </div>
      {tab === 'files' && (
        <div role="tabpanel" id="task-panel-files" aria-labelledby="task-panel-tab-files" className="min-h-0 flex-1">
          <WorkspaceView view="files" />
        </div>
      )}
      {tab === 'terminal' && (
        <div role="tabpanel" id="task-panel-terminal" aria-labelledby="task-panel-tab-terminal" className="min-h-0 flex-1">
          <WorkspaceTerminalView banner={<TerminalBanner />} />
        </div>
      )}
    </section>
  );
}
