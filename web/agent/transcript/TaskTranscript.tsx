// A task's transcript over its chat session: converts the session's messages
// (one model per view, so a token rebuilds only the last turn), wires retry,
// try-again and approvals, and draws the chat view.

import { useCallback, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import type { ChatMessage } from '../chat-kit/types';
import { useAttachmentImages } from './attachments';
import { ChatView } from './ChatView';
import { retryResponse, tryResponseAgain } from './model/retry';
import { createTranscriptModel } from './model/toChatMessages';
import type { TranscriptSession } from './session';

/** The session's transcript as chat messages, rebuilt per turn as it changes. */
export function useTranscriptMessages(session: Pick<TranscriptSession, 'messages' | 'isStreaming' | 'progressStep' | 'backgroundTasks' | 'attachmentContent'>): ChatMessage[] {
  const [model] = useState(createTranscriptModel);
  const messages = useAttachmentImages(session.messages, session.attachmentContent);
  return useMemo(
    () => model({ messages, isStreaming: session.isStreaming, progressLabel: session.progressStep, backgroundTasks: session.backgroundTasks }),
    [model, messages, session.isStreaming, session.progressStep, session.backgroundTasks],
  );
}

export interface TaskTranscriptProps {
  session: TranscriptSession;
  sessionKey?: string | undefined;
  title?: string | undefined;
  /** The model "Try again" continues a failed run with; without one it is not offered. */
  model?: string | undefined;
  onSuggestionSelect?: ((message: string) => void) | undefined;
  onBackgroundTaskOpen?: ((taskId: string, threadId?: string) => void) | undefined;
  onBackgroundTaskStop?: ((taskId: string) => void) | undefined;
  onFileOpen?: ((uri: string) => void) | undefined;
  onRetryError?: ((message: string) => void) | undefined;
  messagesHeader?: ReactNode;
  messagesFooter?: ReactNode;
}

export function TaskTranscript(props: TaskTranscriptProps) {
  const { session, model } = props;
  const messages = useTranscriptMessages(session);
  const [tryingAgain, setTryingAgain] = useState(false);
  const retrying = useRef<AbortController | null>(null);
  const latest = useRef({ messages, session, onRetryError: props.onRetryError });
  useEffect(() => {
    latest.current = { messages, session, onRetryError: props.onRetryError };
  });
  useEffect(() => () => retrying.current?.abort(), []);

  // Neither starts while a run is active (the service would refuse it): their buttons wait too.
  const onRetry = useCallback((responseId: string) => {
    if (latest.current.session.isRunActive) return;
    retrying.current?.abort();
    const controller = new AbortController();
    retrying.current = controller;
    const { messages: shown, session: s, onRetryError } = latest.current;
    retryResponse(responseId, shown, s.runId, {
      prepareRerun: (run) => s.prepareRerun(run),
      reloadThread: () => s.reloadThread(),
      submitMessage: (text, ids) => s.submitMessage(text, ids),
      signal: controller.signal,
    }).catch((error: unknown) => {
      if (controller.signal.aborted) return;
      onRetryError?.(error instanceof Error && error.message ? error.message : 'Failed to retry. Please try again.');
    });
  }, []);

  const onTry = useCallback(
    (responseId: string) => {
      if (!model || latest.current.session.isRunActive) return;
      const { messages: shown, session: s } = latest.current;
      setTryingAgain(true);
      tryResponseAgain(responseId, shown, s.runId, model, (run, options) => s.retryRun(run, options))
        .catch((error: unknown) => console.error('Try again failed:', error instanceof Error ? error.message : 'Failed to try again. Please try again.'))
        .finally(() => setTryingAgain(false));
    },
    [model],
  );

  const onToolAction = useCallback((toolCallId: string, actionId: string) => latest.current.session.answerApproval(toolCallId, actionId), []);
  const loadOlder = useCallback(() => {
    const s = latest.current.session;
    if (s.hasOlderMessages && !s.isLoadingOlderMessages) s.loadOlderMessages();
  }, []);

  return (
    <ChatView
      threadId={session.threadId}
      sessionKey={props.sessionKey}
      title={props.title}
      messages={messages}
      onSuggestionSelect={props.onSuggestionSelect}
      onRetryResponse={onRetry}
      onTryResponse={model ? onTry : undefined}
      onToolAction={onToolAction}
      onBackgroundTaskOpen={props.onBackgroundTaskOpen}
      onBackgroundTaskStop={props.onBackgroundTaskStop}
      onFileOpen={props.onFileOpen}
      attachmentContent={session.attachmentContent}
      hasOlderMessages={session.hasOlderMessages}
      isLoadingOlderMessages={session.isLoadingOlderMessages}
      onLoadOlderMessages={loadOlder}
      isTryingAgain={tryingAgain}
      isRunActive={session.isRunActive}
      messagesHeader={props.messagesHeader}
      messagesFooter={props.messagesFooter}
    />
  );
}
