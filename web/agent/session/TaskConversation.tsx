// The conversation of a task over its chat session: the header, the
// transcript with its approvals, loading and failure states.

import { PanelLeftIcon, PanelRightIcon } from 'lucide-react';
import { useCallback, useEffect, useMemo } from 'react';
import { type ChatScreenProps, linkedFolderOf, localFoldersStore, openTaskPanel, UNTITLED_TASK, useLocalFoldersStore, useThreadsStore } from '../../shell';
import { Button, Skeleton } from '../../shell/ui';
import { TaskTranscript } from '../transcript/TaskTranscript';
import { backgroundTasksStore } from './backgroundTasks';
import { taskChatDeps } from './deps';
import { RUN_CANCELLED } from './errors';
import type { AgentSelection } from './requestFields';
import { useTaskChatSession, type TaskFolder } from './taskChat';

const DEFAULT_AGENT: AgentSelection = { kind: 'system', slug: 'agent' };

/** The linked folder and approval mode of a local task. */
function useTaskFolder(threadId: string): TaskFolder | null {
  const path = useThreadsStore((state) => state.threads.find((task) => task.id === threadId)?.localFolder?.path);
  const folders = useLocalFoldersStore((state) => state.folders);
  const loaded = useLocalFoldersStore((state) => state.loaded);
  useEffect(() => {
    if (threadId.startsWith('local-') && !loaded) void localFoldersStore().getState().load();
  }, [threadId, loaded]);
  return useMemo(() => {
    if (!path) return null;
    const linked = linkedFolderOf(folders, path);
    return { path, name: path.split(/[/\\]/).filter(Boolean).at(-1) ?? path, approvalMode: linked?.approvalMode ?? 'manual' };
  }, [path, folders]);
}

export function TaskConversation({ threadId, taskPanelOpen, onToggleTaskPanel, sidebarCollapsed, onExpandSidebar }: ChatScreenProps & { threadId: string }) {
  const folder = useTaskFolder(threadId);
  const task = useTaskChatSession(threadId, null, null, DEFAULT_AGENT, folder);
  const title = task.title ?? task.threadTitle ?? undefined;
  const stopTask = useCallback(
    (taskId: string) => {
      void taskChatDeps().background.stopOrRefresh(threadId, taskId, (tasks) => backgroundTasksStore.getState().replace(threadId, tasks));
    },
    [threadId],
  );
  const failed = task.error && task.error.message !== RUN_CANCELLED && task.messages.length === 0 && !task.isRunActive;
  return (
    <section aria-label="Conversation" className="flex h-full min-h-0 flex-col">
      <header className="flex h-11 shrink-0 items-center gap-2 border-b border-border px-3">
        {sidebarCollapsed && (
          <Button variant="ghost" size="icon" aria-label="Open sidebar" onClick={onExpandSidebar}>
            <PanelLeftIcon />
          </Button>
        )}
        <h1 className="min-w-0 flex-1 truncate text-[14px] font-semibold">{title || UNTITLED_TASK}</h1>
        {!taskPanelOpen && (
          <Button variant="ghost" size="sm" onClick={onToggleTaskPanel}>
            <PanelRightIcon />
            Open workspace
          </Button>
        )}
      </header>
      <div className="min-h-0 flex-1">
        {task.isThreadLoading && task.messages.length === 0 ? (
          <div role="status" aria-label="Loading conversation" className="mx-auto flex max-w-3xl flex-col gap-3 p-6">
            <Skeleton className="h-6 w-2/3" />
            <Skeleton className="h-16 w-full" />
            <Skeleton className="h-6 w-1/2" />
          </div>
        ) : failed ? (
          <div role="alert" className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center">
            <h2 className="text-[15px] font-semibold">Conversation unavailable</h2>
            <p className="text-[13px] text-muted-foreground">{task.error?.message}</p>
            <Button variant="outline" size="sm" onClick={() => void task.reload()}>
              Try again
            </Button>
          </div>
        ) : (
          <TaskTranscript
            session={task.transcript}
            sessionKey={threadId}
            title={title}
            onBackgroundTaskOpen={() => openTaskPanel('tasks')}
            onBackgroundTaskStop={stopTask}
            onRetryError={(message) => console.warn(message)}
          />
        )}
      </div>
    </section>
  );
}
