/**
 * Seams: the typed places where the feature folders plug into the shell's frame.
 *
 * The shell draws the frame (sign-in gate, sidebar, task list, routes, layout)
 * and leaves these places to the features. `web/app/slots.tsx` fills one
 * `ShellSlots` value from the feature folders and gives it to `AppRoot`. The
 * clearly labelled placeholders here stand in for features in tests only.
 * Feature folders import only the types and hooks below from `web/shell` and
 * never each other; `web/app/` is the only place that names them together.
 *
 * | slot | from | what the shell does with it |
 * |---|---|---|
 * | `ChatScreen` | agent | main pane on /agent/chat (and every non-configuration path); gets `ChatScreenProps` |
 * | `TaskPanel` | workspace/panel | beside the chat for an opened task, in the "chat-git-layout" group; gets `TaskPanelProps`; while mounted it keeps the task's workspace connection open |
 * | `screens.integrations`, `.environments`, `.automations`, `.customize` | configuration | main pane for paths under /agent/integrations, /agent/environments, /agent/automations, /agent/customize; route parameters through react-router's `useParams` |
 * | `screens.localMcp` | configuration | the "On this computer" section that Customize embeds (`useShellSlots().screens.localMcp`) |
 * | `editor` | workspace | `save()` on the menu's "save" command; `hasUnsaved()` before the window unloads (true only while a draft could not be kept for the next start) |
 * | `backgroundTasks` | agent | the background-task list source the panel's Background tab reads (`useBackgroundTaskList`) |
 * | `composer` | agent | `chooseFolder(path)` when "Open Folder…" picks a folder (the default stores it as the composer's folder, mode "local") |
 * | `session` | app | `onSignOut()` forgets what the page holds for the account (every reset registered with `onSessionEnd`) each time a session ends, and once more when the host confirms a "Log out" |
 *
 * Screens are route-split: give `React.lazy(() => import(...))` components (or
 * the shell's `preloadable`, for a screen loaded ahead of its route) in
 * `web/app/slots.tsx`, and keep the editor, terminal and highlighter code out
 * of what those modules import eagerly; the shell wraps every slot in Suspense
 * and an error boundary. `openTaskPanel(tab)` lets any screen open the task
 * panel (a background-task card opens it on "tasks").
 *
 * The app's composition goes through `composeSlots`, which does not compile
 * while any slot (or configuration screen) is still its placeholder.
 */
import { createContext, useContext, useSyncExternalStore, type ComponentType, type ReactNode } from 'react';
import { createStore, useStore } from 'zustand';
import type { BackgroundTaskStatus } from '../client/messages';
import { cn } from './cn';
import { useThreadsStore } from './api/threadsStore';
import { localStore } from './storage';

// ---------------------------------------------------------------- chat screen

export interface ChatScreenProps {
  /** Whether the task panel shows beside the chat. */
  taskPanelOpen: boolean;
  /** Opens the task panel of the selected task, or closes it. */
  onToggleTaskPanel(): void;
  /** The sidebar is collapsed to its rail: the chat header offers "Open sidebar". */
  sidebarCollapsed: boolean;
  onExpandSidebar(): void;
}

// ----------------------------------------------------------------- task panel

export type TaskPanelTab = 'changes' | 'tasks' | 'files' | 'terminal';

/** A request to show a tab, made by `openTaskPanel(tab)`; `seq` grows with each request. */
export interface TaskPanelTabRequest {
  tab: TaskPanelTab;
  seq: number;
}

export interface TaskPanelProps {
  threadId: string | null;
  isMaximized: boolean;
  onToggleMaximize?: () => void;
  onClose(): void;
  /** The last tab asked for from outside the panel; the panel switches to it when `seq` changes. */
  tabRequest: TaskPanelTabRequest | null;
}

interface TaskPanelState {
  open: boolean;
  maximized: boolean;
  tabRequest: TaskPanelTabRequest | null;
  openPanel(tab?: TaskPanelTab): void;
  closePanel(): void;
  togglePanel(): void;
  toggleMaximized(): void;
}

/** Whether the user has opened the task panel, its maximised state and tab requests. Not persisted. */
export const taskPanelStore = createStore<TaskPanelState>()((set) => ({
  open: false,
  maximized: false,
  tabRequest: null,
  openPanel: (tab) =>
    set((state) => ({
      open: true,
      ...(tab ? { tabRequest: { tab, seq: (state.tabRequest?.seq ?? 0) + 1 } } : {}),
    })),
  // Closing the panel also leaves its maximised state.
  closePanel: () => set({ open: false, maximized: false }),
  togglePanel: () => set((state) => (state.open ? { open: false, maximized: false } : { open: true })),
  toggleMaximized: () => set((state) => ({ maximized: !state.maximized })),
}));

export function useTaskPanelState<T>(selector: (state: TaskPanelState) => T): T {
  return useStore(taskPanelStore, selector);
}

/** Opens the task panel beside the selected task, on `tab` when given. */
export function openTaskPanel(tab?: TaskPanelTab): void {
  taskPanelStore.getState().openPanel(tab);
}

// ----------------------------------------------------------- configuration

export type ConfigurationScreen = 'integrations' | 'environments' | 'automations' | 'customize' | 'localMcp';

// ------------------------------------------------------------------- editor

export interface EditorCommands {
  /** The host menu's "save": saves the active file when it has a draft and the view is writable. */
  save(): void;
  /**
   * True while unloading the page would lose a draft: drafts are kept in the page's storage for
   * the next start, so this is only a draft the storage refused. The window then asks first.
   */
  hasUnsaved(): boolean;
}

// --------------------------------------------------------- background tasks

/** The statuses are the agent client's, as its records carry them. */
export type { BackgroundTaskStatus };

/** One piece of background work a run left running (a command or a sub-agent). */
export interface BackgroundTask {
  kind: 'subagent' | 'command';
  taskId: string;
  title: string;
  status: BackgroundTaskStatus;
  detail: string | null;
  /** The sub-agent's own thread. */
  threadId?: string;
  outputFile?: string;
  startedAt: string;
  endedAt: string | null;
  activity?: string | null;
  recentSteps?: string[];
  filesChanged?: string[];
}

export type BackgroundOutput = { available: true; text: string; bytes: number; truncated: boolean } | { available: false };

export interface BackgroundTaskSource {
  /** The thread's tasks as kept (fed by run events), by start time; the same array until they change. */
  tasksOf(threadId: string): readonly BackgroundTask[];
  /** Called after any change of any thread's tasks. */
  subscribe(listener: () => void): () => void;
  /** Lists the thread's tasks afresh and replaces the kept list. */
  reload(threadId: string): Promise<readonly BackgroundTask[]>;
  /** At most 65,536 characters of a command's output. */
  readOutput(threadId: string, taskId: string): Promise<BackgroundOutput>;
  stop(threadId: string, taskId: string): Promise<void>;
}

const NO_TASKS: readonly BackgroundTask[] = Object.freeze([]);

/** The thread's background tasks from a source, re-rendering when they change. */
export function useBackgroundTaskList(source: BackgroundTaskSource, threadId: string | null): readonly BackgroundTask[] {
  return useSyncExternalStore(source.subscribe, () => (threadId === null ? NO_TASKS : source.tasksOf(threadId)));
}

// ----------------------------------------------------------------- composer

export const WORKSPACE_MODE_KEY = 'vantorelle-workspace-mode';
export const LOCAL_FOLDER_KEY = 'vantorelle-local-folder';

export interface ComposerCommands {
  /** Makes a linked folder the composer's folder, with the mode "local". */
  chooseFolder(path: string): void;
}

// ------------------------------------------------------------------ session

export interface SessionHooks {
  /**
   * Runs each time a session ends (the user's "Log out" before the host is asked, a sign-out the
   * host reports, a 401 that ends it, a sign-in as another user): forget the account's data. A
   * "Log out" runs it again when the host says the user is signed out: what the screens loaded
   * while the host was signing out is forgotten too.
   */
  onSignOut(): void;
}

// -------------------------------------------------------------------- slots

export interface ShellSlots {
  ChatScreen: ComponentType<ChatScreenProps>;
  TaskPanel: ComponentType<TaskPanelProps>;
  screens: Readonly<Record<ConfigurationScreen, ComponentType>>;
  editor: EditorCommands;
  backgroundTasks: BackgroundTaskSource;
  composer: ComposerCommands;
  session: SessionHooks;
}

// ------------------------------------------------------------- placeholders

declare const placeholderMark: unique symbol;

/** A slot's stand-in, marked in its type so that the composition can refuse it. */
export type Placeholder<T> = T & { readonly [placeholderMark]: true };


const placeholder = <T,>(value: T) => value as Placeholder<T>;

type PlaceholderSlots = { [K in Exclude<keyof ShellSlots, 'screens'>]: Placeholder<ShellSlots[K]> } & {
  screens: Readonly<Record<ConfigurationScreen, Placeholder<ComponentType>>>;
};

/** The keys of `T` whose values are still placeholders. */
type LeftOnPlaceholder<T> = { [K in keyof T]: T[K] extends { readonly [placeholderMark]: true } ? K : never }[keyof T];

/** `S` with a complaint in the type of every slot still on its placeholder. */
type FullyComposed<S extends ShellSlots> = { [K in LeftOnPlaceholder<S> & string]: `the slot "${K}" is left on its placeholder` } & {
  screens: { [K in LeftOnPlaceholder<S['screens']> & string]: `the screen "${K}" is left on its placeholder` };
};

/**
 * The app's slots. A slot or configuration screen left on its placeholder is a compile error
 * naming it, so a feature cannot go missing from the build without a word.
 */
export function composeSlots<S extends ShellSlots>(slots: S & FullyComposed<S>): ShellSlots {
  return slots;
}

/** What a slot shows until its feature lands: a labelled card, never a stand-in screen. */
export function SeamPlaceholder({ title, note, children, className }: { title: string; note: string; children?: ReactNode; className?: string }) {
  return (
    <section
      aria-label={title}
      data-placeholder={title}
      className={cn('flex h-full min-h-0 w-full flex-col items-center justify-center p-8 text-center', className)}
    >
      <div className="flex max-w-sm flex-col items-center gap-2 rounded-xl border border-dashed border-border px-8 py-7">
        <span className="rounded-full bg-muted px-2 py-0.5 text-[10px] font-semibold tracking-wider text-muted-foreground uppercase">
          Placeholder
        </span>
        <h1 className="text-[15px] font-semibold">{title}</h1>
        <p className="text-[13px] leading-relaxed text-muted-foreground">{note}</p>
        {children}
      </div>
    </section>
  );
}

function PlaceholderChatScreen({ taskPanelOpen, onToggleTaskPanel }: ChatScreenProps) {
  const selectedId = useThreadsStore((state) => state.selectedThreadId);
  const selected = useThreadsStore((state) => state.threads.find((task) => task.id === selectedId));
  return (
    <SeamPlaceholder
      title={selectedId === null ? 'New task' : (selected?.title ?? 'Task')}
      note="The chat screen (composer and conversation) is not part of this build yet."
    >
      {selectedId !== null && (
        <button
          type="button"
          onClick={onToggleTaskPanel}
          className="mt-2 rounded-md border border-border px-3 py-1 text-[13px] hover:bg-accent"
        >
          {taskPanelOpen ? 'Close task panel' : 'Open task panel'}
        </button>
      )}
    </SeamPlaceholder>
  );
}

function PlaceholderTaskPanel({ onClose, isMaximized, onToggleMaximize }: TaskPanelProps) {
  const button = 'rounded-md border border-border px-3 py-1 text-[13px] hover:bg-accent';
  return (
    <SeamPlaceholder title="Task panel" note="The Background, Changes, Files and Terminal tabs are not part of this build yet.">
      <div className="mt-2 flex gap-2">
        {onToggleMaximize && (
          <button type="button" onClick={onToggleMaximize} className={button}>
            {isMaximized ? 'Restore panel size' : 'Maximize panel'}
          </button>
        )}
        <button type="button" onClick={onClose} className={button}>
          Close panel
        </button>
      </div>
    </SeamPlaceholder>
  );
}

const screenPlaceholder = (title: string, note: string): Placeholder<ComponentType> => {
  const Screen = () => <SeamPlaceholder title={title} note={note} />;
  Screen.displayName = `Placeholder(${title})`;
  return placeholder(Screen);
};

const unavailable = (what: string) => () => Promise.reject(new Error(`${what} are not available in this build yet`));

function storeComposerFolder(path: string): void {
  // Storage is a preference; a refused choice lasts for this page only.
  localStore.write(LOCAL_FOLDER_KEY, path);
  localStore.write(WORKSPACE_MODE_KEY, 'local');
}

/**
 * Every slot's placeholder, for tests and for screens yet to land; the app replaces them all.
 * Built by a call marked pure, so that a bundle that never reads it (the app's) leaves it out.
 */
export const placeholderSlots: PlaceholderSlots = /* @__PURE__ */ makePlaceholderSlots();

function makePlaceholderSlots(): PlaceholderSlots {
  return {
    ChatScreen: placeholder(PlaceholderChatScreen),
    TaskPanel: placeholder(PlaceholderTaskPanel),
    screens: {
      integrations: screenPlaceholder('Integrations', 'Git hosts and connected services are not part of this build yet.'),
      environments: screenPlaceholder('Environments', 'Environments, builds and secrets are not part of this build yet.'),
      automations: screenPlaceholder('Automations', 'Scheduled and event-driven tasks are not part of this build yet.'),
      customize: screenPlaceholder('Customize', 'Plugins, skills and tool servers are not part of this build yet.'),
      localMcp: screenPlaceholder('On this computer', 'Local MCP servers are not part of this build yet.'),
    },
    editor: placeholder({ save() {}, hasUnsaved: () => false }),
    backgroundTasks: placeholder({
      tasksOf: () => NO_TASKS,
      subscribe: () => () => {},
      reload: unavailable('Background tasks'),
      readOutput: () => Promise.resolve({ available: false }),
      stop: unavailable('Background tasks'),
    }),
    composer: placeholder({ chooseFolder: storeComposerFolder }),
    session: placeholder({ onSignOut() {} }),
  };
}

// No default: the placeholders stay out of the app's start-up script, which fills every slot.
const SlotsContext = createContext<ShellSlots | null>(null);

export function ShellSlotsProvider({ slots, children }: { slots: ShellSlots; children: ReactNode }) {
  return <SlotsContext.Provider value={slots}>{children}</SlotsContext.Provider>;
}

/** The slots the app filled in; only inside `ShellSlotsProvider` (the app root gives it). */
export function useShellSlots(): ShellSlots {
  const slots = useContext(SlotsContext);
  if (!slots) throw new Error('useShellSlots is used outside ShellSlotsProvider');
  return slots;
}
