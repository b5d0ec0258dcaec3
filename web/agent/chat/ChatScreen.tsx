// The chat page: the new-task pane (the home, then the task it started) or
// the pane of an existing task, each with its header and composer.

import { PanelLeftIcon } from 'lucide-react';
import { useCallback, useMemo, useState } from 'react';
import { useNavigate } from 'react-router';
import { ApprovalModePicker, threadsStore, UNTITLED_TASK, useThreadsStore } from '../../shell';
import type { ChatScreenProps } from '../../shell';
import { Button } from '../../shell/ui/button';
import { DEFAULT_AGENT, parseAgentSlug, type AgentSelection } from '../composer/agents';
import { BranchPicker, GitProviderPicker, RepositoryBranches, RepositoryOrEnvironmentPicker } from '../composer/CloudPickers';
import { Composer } from '../composer/Composer';
import { FolderPicker, folderName, WhereToggle } from '../composer/LocalPickers';
import { AgentPicker, EffortPicker, ModelPicker } from '../composer/ModelPickers';
import type { ComposerSubmission } from '../composer/submission';
import { useAgentChoice, useChatBasics, useComposerConfig, useModelChoice, type AgentChoice, type AgentOffer, type ModelChoice } from '../composer/useComposerConfig';
import { useComposerPlugins, usePluginCatalog, useSignInEndsWithView } from '../composer/usePlugins';
import { useWorkspaceChoice } from '../composer/workspaceChoice';
import type { UIMessage } from '../../client/messages';
import type { Model } from '../composer/models';
import { RUN_CANCELLED, type SessionError } from '../session/errors';
import { useStartTask, useTaskChatSession } from '../session/taskChat';
import { ChatHeader } from './ChatHeader';
import { HomeLists } from './HomeLists';
import { LocalTaskBar, useLocalTaskFolder } from './LocalTaskBar';
import { startTarget, submitArgs } from './target';
import { COLUMN, ConversationLoading, ConversationUnavailable, TaskView } from './TaskView';

export const chatAddress = (id: string) => `/agent/chat?threadId=${encodeURIComponent(id)}`;

/** The placeholder the agent asks for; null for the composer's own. */
export function agentPlaceholder(selection: AgentSelection): string | null {
  if (selection.kind !== 'system') return null;
  if (selection.slug === 'ask') return 'Ask a question about your codebase…';
  if (selection.slug === 'plan') return 'Describe what you want to plan or implement…';
  return null;
}

/** A session error worth an alert ("Run cancelled" is the user's own doing). */
const sessionAlert = (error: SessionError | null | undefined) => (error && error.message !== RUN_CANCELLED ? error.message : null);

function BoxControls({ agents, models, modelList, side }: { agents: AgentChoice; models: ModelChoice; modelList: readonly Model[]; side: 'top' | 'bottom' }) {
  return (
    <>
      <AgentPicker agents={agents} side={side} />
      <ModelPicker models={modelList} choice={models} side={side} />
      <EffortPicker choice={models} side={side} />
    </>
  );
}

/**
 * Makes the task a pane has just created the selected one, only while the
 * pane's new-task generation is still the current one: a late answer for a
 * pane the user has left is not adopted. Returns whether it was.
 */
export function adoptCreatedTask(id: string, generation: number, navigate: (to: string, options: { replace: true }) => unknown): boolean {
  const store = threadsStore();
  store.getState().adoptCreatedThread(id, generation);
  if (store.getState().selectedThreadId !== id) return false;
  void navigate(chatAddress(id), { replace: true });
  return true;
}

/** The chat screen slot. */
export function ChatScreen(props: ChatScreenProps) {
  const selected = useThreadsStore((s) => s.selectedThreadId);
  const created = useThreadsStore((s) => s.activeCreatedThreadId);
  const generation = useThreadsStore((s) => s.newChatGeneration);
  if (selected === null || selected === created) return <NewTaskPane key={generation} generation={generation} {...props} />;
  return <ExistingTaskPane key={selected} threadId={selected} {...props} />;
}

// ---------------------------------------------------------------------------
// A new task

function NewTaskPane({ generation, taskPanelOpen, onToggleTaskPanel, sidebarCollapsed, onExpandSidebar }: ChatScreenProps & { generation: number }) {
  const navigate = useNavigate();
  const plugins = useComposerPlugins();
  useSignInEndsWithView(plugins);
  const { catalog } = usePluginCatalog(plugins);
  const where = useWorkspaceChoice();
  const folder = useMemo(() => (where.folder ? { path: where.folder.path, name: folderName(where.folder) } : null), [where.folder]);
  const config = useComposerConfig({ mode: where.mode, folder, approvalMode: where.approvalMode, pluginAgents: catalog?.agents ?? [] });
  const target = startTarget(config.configuration);

  const onCreated = useCallback((id: string) => void adoptCreatedTask(id, generation, navigate), [generation, navigate]);
  const task = useStartTask(target, onCreated);
  const row = useThreadsStore((s) => (task.threadId ? (s.threads.find((t) => t.id === task.threadId) ?? null) : null));
  const selected = useThreadsStore((s) => s.selectedThreadId);
  const started = task.isRunActive || task.messages.length > 0 || selected !== null;
  const submit = (submission: ComposerSubmission) => {
    void task.submitMessage(submitArgs(submission));
  };
  const error = config.error ?? sessionAlert(task.error);
  const local = where.mode === 'local';
  const composer = {
    placeholder: agentPlaceholder(config.agents.selection),
    disabled: config.configuration === null,
    validation: config.validation,
    error,
    streaming: task.isRunActive,
    queued: task.queued,
    onRemoveQueued: task.removeQueued,
    onStop: () => void task.stop(),
    onSubmit: submit,
    model: config.models.model,
    local,
  };

  if (started) {
    return (
      <section aria-label="Conversation" className="flex h-full min-h-0 flex-col">
        <ChatHeader
          task={row}
          sidebarCollapsed={sidebarCollapsed}
          onExpandSidebar={onExpandSidebar}
          onOpenWorkspace={selected !== null && !taskPanelOpen ? onToggleTaskPanel : undefined}
        />
        <TaskView
          threadId={task.threadId}
          // The pane keeps its view while its first run creates the task, and for the task's later runs.
          sessionKey={`new-task-${String(generation)}`}
          transcript={task.transcript}
          title={row?.title}
          modelName={config.models.model?.modelName}
          composer={{ ...composer, controls: <BoxControls agents={config.agents} models={config.models} modelList={config.basics.models} side="top" />, autoFocus: true }}
        />
      </section>
    );
  }

  const side = 'bottom' as const;
  return (
    <section aria-label="New task" className="flex h-full min-h-0 flex-col">
      {sidebarCollapsed && (
        <div className="flex h-12 shrink-0 items-center px-3">
          <Button variant="ghost" size="icon-sm" aria-label="Open sidebar" title="Open sidebar" onClick={onExpandSidebar}>
            <PanelLeftIcon />
          </Button>
        </div>
      )}
      <div className="scrollbar-quiet min-h-0 flex-1 overflow-y-auto [scrollbar-gutter:stable]">
        <div className={`${COLUMN} pt-[min(14vh,120px)] pb-16`}>
          <p className="text-[12px] font-semibold tracking-wide text-brand uppercase">Your AI development team</p>
          <h1 className="mt-1.5 text-[26px] leading-tight font-semibold tracking-[-0.02em]">What should we build next?</h1>
          <p className="mt-2 max-w-xl text-[14px] leading-relaxed text-muted-foreground">
            Describe a feature, a bug or a question. The agent plans, builds and tests it, and opens a pull request for your review.
          </p>
          <div className="mt-6 mb-2.5 flex flex-wrap items-center gap-2" data-testid="composer-config">
            {where.available && <WhereToggle mode={where.mode} onChange={where.setMode} />}
            {local ? (
              <>
                <FolderPicker folders={where.folders} folder={where.folder} onChoose={where.chooseFolder} onPick={() => void where.pickFolder()} side={side} />
                {where.folder && (
                  <ApprovalModePicker mode={where.approvalMode} folderName={folder?.name ?? null} onChange={(mode) => void where.setApprovalMode(mode)} side={side} />
                )}
              </>
            ) : (
              <>
                <GitProviderPicker config={config} side={side} />
                {config.connections.length > 0 || !config.basics.loading ? <RepositoryOrEnvironmentPicker config={config} side={side} /> : null}
                {config.cloud.extras.length > 0 ? <RepositoryBranches config={config} side={side} /> : <BranchPicker config={config} side={side} />}
              </>
            )}
          </div>
          {local && where.error && (
            <p role="alert" className="mb-2 px-1 text-[12.5px] text-destructive">
              {where.error}
            </p>
          )}
          <Composer
            {...composer}
            home
            autoFocus
            controls={<BoxControls agents={config.agents} models={config.models} modelList={config.basics.models} side={side} />}
          />
          <HomeLists />
        </div>
      </div>
    </section>
  );
}

// ---------------------------------------------------------------------------
// An existing task

/** The agent of the task's last request, when its messages say. */
export function lastAgentOf(messages: readonly UIMessage[]): AgentSelection | null {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const message = messages[i];
    if (message?.role !== 'human') continue;
    const meta = message.metadata ?? {};
    const slug = meta.agent_slug ?? meta.agentSlug ?? meta.agent;
    if (typeof slug === 'string') return parseAgentSlug(slug);
  }
  return null;
}

function ExistingTaskPane({ threadId, taskPanelOpen, onToggleTaskPanel, sidebarCollapsed, onExpandSidebar }: ChatScreenProps & { threadId: string }) {
  const plugins = useComposerPlugins();
  useSignInEndsWithView(plugins);
  const { catalog } = usePluginCatalog(plugins);
  const row = useThreadsStore((s) => s.threads.find((t) => t.id === threadId) ?? null);
  const local = threadId.startsWith('local-');
  const folder = useLocalTaskFolder(threadId, local);
  const basics = useChatBasics();
  const models = useModelChoice(basics.models);
  const environmentId = row?.environmentId;
  const repository = row?.repository;
  const offer = useMemo((): AgentOffer | null => {
    if (local) return folder.path ? { kind: 'local', folderPath: folder.path } : null;
    if (environmentId) return { kind: 'environment', environmentId, connections: basics.connections };
    if (repository) return { kind: 'urls', urls: [repository], connections: basics.connections };
    return null;
  }, [local, folder.path, environmentId, repository, basics.connections]);
  const agents = useAgentChoice(offer, catalog?.agents ?? [], DEFAULT_AGENT);
  const task = useTaskChatSession(threadId, models.model, models.effort, agents.selection, local ? folder.folder : null);

  // The selection starts from the task's last agent.
  const [seeded, setSeeded] = useState(false);
  if (!seeded && task.messages.length > 0) {
    setSeeded(true);
    const last = lastAgentOf(task.messages);
    if (last) agents.choose(last);
  }

  const failed = task.error !== null && task.error.message !== RUN_CANCELLED && task.messages.length === 0 && !task.isRunActive && !task.isThreadLoading;
  const submit = (submission: ComposerSubmission) => {
    void task.submitMessage(submitArgs(submission));
  };
  const folderMissing = local && folder.path !== null && folder.folder === null;

  return (
    <section aria-label="Conversation" className="flex h-full min-h-0 flex-col">
      <ChatHeader
        task={row}
        fallbackTitle={task.title ?? task.threadTitle ?? UNTITLED_TASK}
        sidebarCollapsed={sidebarCollapsed}
        onExpandSidebar={onExpandSidebar}
        onOpenWorkspace={taskPanelOpen ? undefined : onToggleTaskPanel}
      />
      {task.isThreadLoading && task.messages.length === 0 ? (
        <div className="min-h-0 flex-1">
          <ConversationLoading />
        </div>
      ) : failed ? (
        <div className="min-h-0 flex-1">
          <ConversationUnavailable message={task.error?.message ?? ''} onRetry={() => void task.reload()} />
        </div>
      ) : (
        <TaskView
          threadId={threadId}
          transcript={task.transcript}
          title={row?.title ?? task.title ?? task.threadTitle ?? undefined}
          modelName={models.model?.modelName}
          aboveBox={local ? <LocalTaskBar task={folder} /> : null}
          composer={{
            placeholder: agentPlaceholder(agents.selection),
            disabled: !task.canSubmit || basics.loading || (local && folder.folder === null),
            validation: basics.loading ? 'Loading chat configuration…' : null,
            error: basics.error ?? (folderMissing ? null : sessionAlert(task.error)),
            streaming: task.isRunActive,
            queued: task.queued,
            onRemoveQueued: task.removeQueued,
            onStop: () => void task.stop(),
            onSubmit: submit,
            model: models.model,
            local,
            controls: <BoxControls agents={agents} models={models} modelList={basics.models} side="top" />,
          }}
        />
      )}
    </section>
  );
}

export { Composer };
