import { Group, Panel, Separator, useDefaultLayout, useGroupRef, type LayoutStorage } from 'react-resizable-panels';
import { Suspense, useEffect, type ReactNode } from 'react';
import { useLocation } from 'react-router';
import { cn } from '../cn';
import { CrashErrorBoundary } from '../crashReporting';
import { useThreadsStore } from '../api/threadsStore';
import { taskPanelStore, useShellSlots, useTaskPanelState, type ConfigurationScreen } from '../seams';
import { TaskListPoller } from '../tasks/poller';
import { Spinner } from '../ui/misc';
import { TooltipProvider } from '../ui/tooltip';
import { SIDEBAR_RAIL_WIDTH, useSidebarState } from './sidebarState';
import { SidebarResizeHandle } from './SidebarResizeHandle';
import { CHAT_PATH, TaskSidebar } from './TaskSidebar';
import { useMediaQuery } from './useMediaQuery';
import { localStore } from '../storage';

export const PANEL_GROUP_ID = 'chat-git-layout';
export const CHAT_PANEL_ID = 'chat-panel';
export const GIT_PANEL_ID = 'git-panel';
const WIDE_QUERY = '(min-width: 768px)';

const SCREEN_PREFIXES: readonly [string, ConfigurationScreen][] = [
  ['/agent/integrations', 'integrations'],
  ['/agent/environments', 'environments'],
  ['/agent/automations', 'automations'],
  ['/agent/customize', 'customize'],
];

/** The configuration screen a path belongs to, or null for the chat. */
export function screenForPath(pathname: string): ConfigurationScreen | null {
  return SCREEN_PREFIXES.find(([prefix]) => pathname.startsWith(prefix))?.[1] ?? null;
}

// Panel layouts are a preference: storage that fails reads as empty, and a refused write leaves
// the layout to this page.
const layoutStorage: LayoutStorage = {
  getItem: (key) => localStore.read(key),
  setItem: (key, value) => void localStore.write(key, value),
};

/** Each slot gets its chunk's loading state and its own failure boundary. */
export function SlotBoundary({ children, label }: { children: ReactNode; label: string }) {
  return (
    <CrashErrorBoundary
      fallback={
        <div role="alert" className="flex h-full items-center justify-center p-8 text-[13px] text-muted-foreground">
          {`${label} could not be shown. Please refresh the page.`}
        </div>
      }
    >
      <Suspense
        fallback={
          <div className="flex h-full items-center justify-center">
            <Spinner label={`Loading ${label.toLowerCase()}`} />
          </div>
        }
      >
        {children}
      </Suspense>
    </CrashErrorBoundary>
  );
}

/** The gated frame: sidebar, main pane by path, and the task panel beside an opened task. */
export function AppLayout() {
  // Tooltips are drawn only behind the sign-in gate, so their provider comes with this chunk.
  return (
    <TooltipProvider delayDuration={500} skipDelayDuration={200}>
      <GatedFrame />
    </TooltipProvider>
  );
}

function GatedFrame() {
  const slots = useShellSlots();
  const { pathname } = useLocation();
  const selectedId = useThreadsStore((state) => state.selectedThreadId);
  const panelOpen = useTaskPanelState((state) => state.open);
  const maximized = useTaskPanelState((state) => state.maximized);
  const sidebar = useSidebarState();
  const wide = useMediaQuery(WIDE_QUERY);
  const screen = screenForPath(pathname);
  const panelShows = screen === null && pathname === CHAT_PATH && selectedId !== null && panelOpen;

  useEffect(() => {
    const onBeforeUnload = (event: BeforeUnloadEvent) => {
      if (!slots.editor.hasUnsaved()) return;
      event.preventDefault();
      event.returnValue = '';
    };
    window.addEventListener('beforeunload', onBeforeUnload);
    return () => window.removeEventListener('beforeunload', onBeforeUnload);
  }, [slots.editor]);

  const floating = !sidebar.collapsed && !wide;
  const Screen = screen === null ? null : slots.screens[screen];

  return (
    <div className="relative flex h-full w-full overflow-hidden bg-background text-foreground">
      <TaskListPoller />
      {floating && <div aria-hidden className="shrink-0 border-r border-sidebar-border bg-sidebar" style={{ width: SIDEBAR_RAIL_WIDTH }} />}
      {floating && <button type="button" aria-label="Close sidebar" tabIndex={-1} className="absolute inset-0 z-30 cursor-default bg-black/25" onClick={() => sidebar.setCollapsed(true)} />}
      <aside
        data-collapsed={sidebar.collapsed || undefined}
        style={{ width: sidebar.collapsed ? SIDEBAR_RAIL_WIDTH : sidebar.width }}
        className={cn(
          'relative flex h-full shrink-0 flex-col border-r border-sidebar-border bg-sidebar text-sidebar-foreground',
          floating && 'absolute inset-y-0 left-0 z-40 shadow-2xl',
        )}
      >
        <TaskSidebar collapsed={sidebar.collapsed} onCollapse={() => sidebar.setCollapsed(true)} onExpand={() => sidebar.setCollapsed(false)} />
        {!sidebar.collapsed && wide && <SidebarResizeHandle width={sidebar.width} resize={sidebar.resize} />}
      </aside>
      <main className="relative flex h-full min-w-0 flex-1 flex-col">
        {Screen ? (
          <SlotBoundary label="This screen">
            <Screen />
          </SlotBoundary>
        ) : (
          <ChatArea panelShows={panelShows} maximized={maximized} threadId={selectedId} sidebarCollapsed={sidebar.collapsed} onExpandSidebar={() => sidebar.setCollapsed(false)} />
        )}
      </main>
    </div>
  );
}

interface ChatAreaProps {
  panelShows: boolean;
  maximized: boolean;
  threadId: string | null;
  sidebarCollapsed: boolean;
  onExpandSidebar(): void;
}

/** The chat and, for an opened task, the task panel in the resizable "chat-git-layout" group. */
function ChatArea({ panelShows, maximized, threadId, sidebarCollapsed, onExpandSidebar }: ChatAreaProps) {
  const { ChatScreen, TaskPanel } = useShellSlots();
  const groupRef = useGroupRef();
  const { defaultLayout, onLayoutChanged } = useDefaultLayout({
    id: PANEL_GROUP_ID,
    panelIds: panelShows ? [CHAT_PANEL_ID, GIT_PANEL_ID] : [CHAT_PANEL_ID],
    storage: layoutStorage,
  });
  const panel = taskPanelStore.getState();
  const tabRequest = useTaskPanelState((state) => state.tabRequest);
  const covered = panelShows && maximized;

  return (
    <Group id={PANEL_GROUP_ID} orientation="horizontal" groupRef={groupRef} defaultLayout={defaultLayout} onLayoutChanged={onLayoutChanged} className="h-full w-full">
      <Panel id={CHAT_PANEL_ID} defaultSize={panelShows ? '60' : '100'} minSize="30" className={cn(covered && 'invisible')}>
        <div className="h-full min-w-0" aria-hidden={covered || undefined}>
          <SlotBoundary label="The chat">
            <ChatScreen taskPanelOpen={panelShows} onToggleTaskPanel={panel.togglePanel} sidebarCollapsed={sidebarCollapsed} onExpandSidebar={onExpandSidebar} />
          </SlotBoundary>
        </div>
      </Panel>
      {panelShows && (
        <Separator
          id="chat-git-separator"
          aria-label="Resize the task panel"
          disableDoubleClick
          onDoubleClick={() => groupRef.current?.setLayout({ [CHAT_PANEL_ID]: 60, [GIT_PANEL_ID]: 40 })}
          className={cn('group/sep relative w-px bg-border outline-none data-[separator=active]:bg-ring focus-visible:bg-ring', covered && 'hidden')}
        >
          <span aria-hidden className="absolute inset-y-0 -left-1 w-2 group-hover/sep:bg-ring/20" />
        </Separator>
      )}
      {panelShows && (
        <Panel id={GIT_PANEL_ID} defaultSize="40" minSize={360} maxSize="70">
          <div className={cn('h-full min-w-0 bg-background', covered && 'absolute inset-0 z-20')}>
            <SlotBoundary label="The task panel">
              <TaskPanel
                threadId={threadId}
                isMaximized={maximized}
                onToggleMaximize={panel.toggleMaximized}
                onClose={panel.closePanel}
                tabRequest={tabRequest}
              />
            </SlotBoundary>
          </div>
        </Panel>
      )}
    </Group>
  );
}
