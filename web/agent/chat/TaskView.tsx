// What both chat panes show once a task exists: the conversation, the
// notices above the box, the retry error, and the composer.

import { RotateCcwIcon, TriangleAlertIcon } from 'lucide-react';
import { useCallback, useState, type ReactNode } from 'react';
import { openTaskPanel } from '../../shell';
import { Composer, type ComposerProps } from '../composer/Composer';
import { useComposerPlugins } from '../composer/usePlugins';
import { backgroundTasksStore } from '../session/backgroundTasks';
import { taskChatDeps } from '../session/deps';
import type { TranscriptSession } from '../transcript/session';
import { TaskTranscript } from '../transcript/TaskTranscript';
import { BackgroundNotice, PluginNotice } from './Notices';

export interface TaskViewProps {
  threadId: string | null;
  /** What keeps the conversation's view (its scroll and state); the thread when not given. */
  sessionKey?: string | undefined;
  transcript: TranscriptSession;
  title?: string | undefined;
  modelName?: string | undefined;
  retryError?: string | null | undefined;
  /** Above the box (the local task bar). */
  aboveBox?: ReactNode;
  composer: Omit<ComposerProps, 'prefill'>;
}

/** The composer's column: as wide as the transcript's text, centred. */
export const COLUMN = 'mx-auto w-full max-w-[768px] px-4';

export function TaskView({ threadId, sessionKey, transcript, title, modelName, retryError, aboveBox, composer }: TaskViewProps) {
  const plugins = useComposerPlugins();
  const [prefill, setPrefill] = useState<{ text: string; seq: number } | null>(null);
  const [ownRetryError, setOwnRetryError] = useState<string | null>(null);
  const stopTask = useCallback(
    (taskId: string) => {
      if (!threadId) return;
      void taskChatDeps().background.stopOrRefresh(threadId, taskId, (tasks) => backgroundTasksStore.getState().replace(threadId, tasks));
    },
    [threadId],
  );
  const shownRetryError = retryError ?? ownRetryError;
  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="min-h-0 flex-1">
        <TaskTranscript
          session={transcript}
          sessionKey={sessionKey ?? threadId ?? undefined}
          title={title}
          model={modelName}
          onSuggestionSelect={(text) => setPrefill((p) => ({ text, seq: (p?.seq ?? 0) + 1 }))}
          onBackgroundTaskOpen={() => openTaskPanel('tasks')}
          onBackgroundTaskStop={stopTask}
          onRetryError={setOwnRetryError}
        />
      </div>
      <div className={`${COLUMN} flex shrink-0 flex-col gap-2 pt-2 pb-3`}>
        {threadId && <BackgroundNotice threadId={threadId} />}
        {threadId && <PluginNotice threadId={threadId} plugins={plugins} />}
        {shownRetryError && (
          <p role="alert" className="flex items-center gap-1.5 px-1 text-[12.5px] text-destructive">
            <RotateCcwIcon aria-hidden className="size-3.5" />
            {shownRetryError}
          </p>
        )}
        {aboveBox}
        <Composer {...composer} prefill={prefill} />
      </div>
    </div>
  );
}

export function ConversationUnavailable({ message, onRetry }: { message: string; onRetry(): void }) {
  return (
    <div role="alert" className="flex h-full flex-col items-center justify-center gap-2 p-8 text-center">
      <span className="mb-1 flex size-9 items-center justify-center rounded-full bg-destructive/10 text-destructive">
        <TriangleAlertIcon aria-hidden className="size-4" />
      </span>
      <h2 className="text-[15px] font-semibold">Conversation unavailable</h2>
      <p className="max-w-md text-[13px] text-muted-foreground">{message}</p>
      <button type="button" onClick={onRetry} className="mt-2 rounded-md border border-border px-3 py-1 text-[13px] font-medium hover:bg-accent">
        Try again
      </button>
    </div>
  );
}

export function ConversationLoading() {
  return (
    <div role="status" aria-label="Loading conversation" className="mx-auto flex w-full max-w-[768px] flex-col gap-5 px-6 pt-10">
      <div className="ml-auto h-9 w-2/5 animate-pulse rounded-2xl bg-muted" />
      <div className="flex flex-col gap-2">
        <div className="h-3.5 w-11/12 animate-pulse rounded bg-muted" />
        <div className="h-3.5 w-4/5 animate-pulse rounded bg-muted" />
        <div className="h-3.5 w-3/5 animate-pulse rounded bg-muted" />
      </div>
      <div className="h-16 w-full animate-pulse rounded-xl bg-muted/70" />
      <div className="flex flex-col gap-2">
        <div className="h-3.5 w-10/12 animate-pulse rounded bg-muted" />
        <div className="h-3.5 w-2/3 animate-pulse rounded bg-muted" />
      </div>
    </div>
  );
}
