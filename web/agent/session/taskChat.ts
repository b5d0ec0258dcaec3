// The task-level chat hooks: `useTaskChatSession` for an existing task and
// `useStartTask` for the task about to be created. They bind the chat session
// to the environment, keep the task list informed of live status and titles,
// feed the background-task and plugin stores, turn the composer's input into
// the session's payload, answer approvals and raise run notices.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { changesRefreshEvent, gitDiffStatsEvent, isObject, type Json, type TaskRow, thisSession, threadsRefreshEvent, threadsStore, UNTITLED_TASK, useThreadsStore } from '../../shell';
import type { BackgroundTask } from '../../shell';
import type { Attachment, UIMessage } from '../../client/messages';
import { isTerminalRunStatus } from '../../client/types';
import { retryResponse as retryThroughRerun, tryResponseAgain } from '../transcript/model/retry';
import { createTranscriptModel, hasBackgroundStart } from '../transcript/model/toChatMessages';
import type { RerunPlan } from '../transcript/model/retry';
import type { TranscriptSession } from '../transcript/session';
import { createApprovalAnswers, withoutAnsweredCalls, type ApprovalAnswers } from './approvals';
import { backgroundTasksStore, taskFromEvent, useThreadBackgroundTasks, waitingFromEvent } from './backgroundTasks';
import { taskChatDeps, type TaskChatDeps } from './deps';
import type { CustomEvent as SessionCustomEvent, SubmitOptions, UploadFile } from './chatSession';
import { chatApiUrl } from './factories';
import { imageUrlsOf, type LocalImageAttachment } from './localImages';
import { PENDING_THREAD, pluginSyncStore, recordPluginSync } from './pluginSync';
import { agentFields, modelFields, type AgentSelection, type ChatModel } from './requestFields';
import type { ApprovalMode, Configurable, SubmitInput } from './runRequest';
import { useRunNotices } from './runNotices';
import { fallbackTitle } from './titles';
import { useChatSession, type ChatSessionHandle } from './useChatSession';

export const RETRY_FAILED = 'Failed to retry. Please try again.';
export const TRY_FAILED = 'Failed to try again. Please try again.';
export const NO_TRY_MODEL = 'No model selected for try again.';
export const NO_RUN_TO_RETRY = 'Retry failed: run ID not available.';
export const STARTING_TASK = 'Starting task';


/** Custom run events the task screens act on. */
export function routeCustomEvent(event: SessionCustomEvent, threadId: string | null): void {
  const payload = event.payload;
  switch (event.name) {
    case 'git_diff.stats_updated':
      if (isObject(payload)) gitDiffStatsEvent.emit(threadId === null ? payload : { threadId, ...payload });
      return;
    case 'background.task': {
      const task = taskFromEvent(payload);
      if (task && threadId) backgroundTasksStore.getState().upsert(threadId, task);
      return;
    }
    case 'background.waiting': {
      const count = waitingFromEvent(payload);
      if (count !== null && threadId) backgroundTasksStore.getState().setWaiting(threadId, count);
      return;
    }
    case 'plugins.synced':
      recordPluginSync(threadId ?? PENDING_THREAD, payload);
      return;
    case 'thread.metadata.updated': {
      const id = isObject(payload) ? payload.threadId : undefined;
      const metadata = isObject(payload) && isObject(payload.metadata) ? payload.metadata : {};
      const title = typeof metadata.title === 'string' ? metadata.title.trim() : '';
      if (typeof id === 'string' && title !== '') threadsStore().getState().updateThreadTitle(id, title);
      return;
    }
    default:
      return;
  }
}

// ---------------------------------------------------------------------------
// The common part of both hooks

interface CoreOptions {
  threadId: string | null;
  deps: TaskChatDeps;
  autoApprove: boolean;
  onThreadId?: (threadId: string) => void;
  onFinish?: () => void;
  onError?: (error: unknown) => void;
}

const terminalOrNone = (status: string | null) => status === null || isTerminalRunStatus(status);

function useTaskSessionCore(options: CoreOptions) {
  const { deps } = options;
  const threadRef = useRef<string | null>(options.threadId);
  const session = useChatSession({
    apiUrl: chatApiUrl(deps.platform.config.apiBaseUrl),
    threadId: options.threadId,
    factories: deps.factories,
    artifactHydration: 'disabled',
    ...(options.onThreadId ? { onThreadId: options.onThreadId } : {}),
    ...(options.onFinish ? { onFinish: options.onFinish } : {}),
    ...(options.onError ? { onError: options.onError } : {}),
    onCustom: (event) => routeCustomEvent(event, threadRef.current),
    onThreadRefollowed: (threadId) => void deps.background.refreshBackground(threadId),
  });
  const threadId = session.threadId;
  useEffect(() => {
    threadRef.current = threadId;
  }, [threadId]);

  useLiveStatus(session);
  const { answers, shownMessages } = useApprovals(session, options.autoApprove);
  const backgroundTasks = useThreadBackgroundTasks(threadId, session.messages, deps.background, hasBackgroundStart);
  const listed = useThreadsStore((state) => (threadId === null ? undefined : state.threads.find((task) => task.id === threadId)?.title));
  // A task the list does not show yet (a local one opened by its link) is named by its thread.
  const title = listed ?? session.threadTitle ?? undefined;
  useRunNotices({ threadId, title, isLoading: session.isLoading, interrupt: session.interrupt, error: session.error }, deps.platform.notifyRun);

  // The session's own notion: what is sent while it holds is queued (a stopped run winding down included).
  const isRunActive = session.isBusy;
  // What the transcript shows as live: also a run the thread's record calls busy.
  const isActive =
    session.isLoading || session.threadStatus === 'busy' || session.threadStatus === 'interrupted' || !terminalOrNone(session.runStatus);
  return { session, answers, shownMessages, backgroundTasks, isRunActive, isActive, title };
}

/** Keeps the task list's live state of the thread in step with the session. */
function useLiveStatus(session: ChatSessionHandle): void {
  const { threadId, isLoading, isCancelling, progressStep, runStatus, threadStatus, interrupt } = session;
  // `ended`: loading ended before the thread was known (a first message stopped while it created the task).
  const was = useRef({ loading: false, cancelling: false, ended: false });
  useEffect(() => {
    const previous = was.current;
    const ended = previous.loading || previous.ended;
    was.current = { loading: isLoading, cancelling: isCancelling, ended: threadId === null && ended && !isLoading };
    if (threadId === null) return;
    const store = threadsStore().getState();
    if (isLoading) {
      store.setLiveStreamThreadId(threadId);
      store.updateThreadLiveStatus(threadId, 'running', progressStep);
      return;
    }
    if (ended) {
      store.clearLiveStreamThreadId(threadId);
      if (store.threads.find((task) => task.id === threadId)?.localStreaming) {
        const status =
          runStatus === 'failed' || threadStatus === 'error' ? 'failed' : interrupt !== undefined || runStatus === 'interrupted' ? 'interrupted' : 'idle';
        store.setThreadServerStatus(threadId, status);
        if (!isCancelling) threadsRefreshEvent.emit();
      }
    }
    if (previous.cancelling && !isCancelling) store.setThreadServerStatus(threadId, 'idle');
  }, [threadId, isLoading, isCancelling, progressStep, runStatus, threadStatus, interrupt]);
}

/** Approval answers over the session, with automatic approval and the answered calls hidden. */
function useApprovals(session: ChatSessionHandle, autoApprove: boolean) {
  const [answers] = useState<ApprovalAnswers>(() => createApprovalAnswers(session));
  useEffect(() => {
    answers.setTarget(session);
  }, [answers, session]);
  const [answeredVersion, setAnsweredVersion] = useState(0);
  useEffect(() => answers.onChange(() => setAnsweredVersion((n) => n + 1)), [answers]);
  const { interrupt, messages } = session;
  useEffect(() => {
    if (interrupt) void answers.autoApprove(autoApprove);
  }, [answers, interrupt, autoApprove]);
  const shownMessages = useMemo(() => {
    void answeredVersion;
    return interrupt ? withoutAnsweredCalls(messages, interrupt.interruptId, answers.answered(interrupt.interruptId)) : messages;
  }, [messages, interrupt, answers, answeredVersion]);
  return { answers, shownMessages };
}

/** The composer's files as uploads. */
function uploads(files: readonly File[]): UploadFile[] {
  return files.map((file) => ({ filename: file.name, ...(file.type ? { mimeType: file.type } : {}), bytes: async () => new Uint8Array(await file.arrayBuffer()) }));
}

export interface ComposerFiles {
  /** What the request shows of its files. */
  refs: Attachment[];
  /** The files to upload before the run starts. */
  files: File[];
}

export interface TaskFolder {
  path: string;
  name: string;
  approvalMode: ApprovalMode;
}

function configurable(model: ChatModel | null, effort: string | null, agent: AgentSelection, extra: Configurable = {}): Configurable {
  return { ...(model ? modelFields(model, effort) : {}), extraBodyFields: agentFields(agent), ...extra };
}

function optimistic(text: string, attachments: readonly Attachment[]): NonNullable<SubmitOptions['optimisticValues']> {
  const message: UIMessage = { id: crypto.randomUUID(), role: 'human', parts: [{ type: 'text', text }], createdAt: Date.now() };
  // Local images carry their data URL, so the request shows them at once.
  if (attachments.length > 0) message.attachments = [...attachments];
  return (messages) => [...messages, message];
}

/** A rerun as the transcript's retry helper reads it (the service and the runtime name its members their way). */
function rerunPlan(answer: unknown): RerunPlan {
  const value = isObject(answer) ? answer : {};
  const text = typeof value.message_text === 'string' ? value.message_text : typeof value.text === 'string' ? value.text : '';
  const ids = Array.isArray(value.attachment_ids) ? value.attachment_ids : Array.isArray(value.attachmentIds) ? value.attachmentIds : [];
  return { message_text: text, attachment_ids: ids.filter((id): id is string => typeof id === 'string') };
}

/** Retry and try again over the session, one at a time each. */
function useRerun(core: ReturnType<typeof useTaskSessionCore>, modelName: string | null, submitText: (text: string, attachmentIds: string[]) => Promise<void>) {
  const { session, shownMessages, backgroundTasks, isActive } = core;
  const [retryError, setRetryError] = useState<string | null>(null);
  const [isRetrying, setIsRetrying] = useState(false);
  const [isTryingAgain, setIsTryingAgain] = useState(false);
  const retrying = useRef<AbortController | null>(null);
  const trying = useRef(false);
  const [model] = useState(createTranscriptModel);
  const latest = useRef({ shownMessages, session, backgroundTasks, isActive, submitText, modelName });
  useEffect(() => {
    latest.current = { shownMessages, session, backgroundTasks, isActive, submitText, modelName };
  });
  useEffect(() => () => retrying.current?.abort(), []);
  const chatMessages = () => {
    const l = latest.current;
    return model({ messages: l.shownMessages, isStreaming: l.isActive, progressLabel: l.session.progressStep, backgroundTasks: l.backgroundTasks });
  };

  const retryResponse = useCallback((responseId: string) => {
    retrying.current?.abort();
    const controller = new AbortController();
    retrying.current = controller;
    const l = latest.current;
    setRetryError(null);
    setIsRetrying(true);
    return retryThroughRerun(responseId, chatMessages(), l.session.runId, {
      prepareRerun: async (runId) => rerunPlan(await l.session.prepareRerun(runId)),
      reloadThread: () => l.session.reloadThread(),
      submitMessage: (text, ids) => l.submitText(text, ids),
      signal: controller.signal,
    })
      .catch((error: unknown) => {
        if (!controller.signal.aborted) setRetryError(error instanceof Error && error.message ? error.message : RETRY_FAILED);
      })
      .finally(() => {
        if (retrying.current === controller) setIsRetrying(false);
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const tryResponse = useCallback((responseId: string) => {
    const l = latest.current;
    if (trying.current) return Promise.resolve();
    if (!l.modelName) {
      console.error('Try again failed:', NO_TRY_MODEL);
      return Promise.resolve();
    }
    trying.current = true;
    setIsTryingAgain(true);
    return tryResponseAgain(responseId, chatMessages(), l.session.runId, l.modelName, (runId, options) => l.session.retryRun(runId, options))
      .catch((error: unknown) => console.error('Try again failed:', error instanceof Error && error.message ? error.message : TRY_FAILED))
      .finally(() => {
        trying.current = false;
        setIsTryingAgain(false);
      });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  return { retryError, isRetrying, isTryingAgain, retryResponse, tryResponse, setRetryError };
}

/** The transcript's view of the session. */
function useTranscriptSession(
  core: ReturnType<typeof useTaskSessionCore>,
  submitText: (text: string, attachmentIds: string[]) => Promise<void>,
  deps: TaskChatDeps,
): TranscriptSession {
  const { session, shownMessages, backgroundTasks, isActive, isRunActive, answers } = core;
  const threadId = session.threadId;
  const attachmentContent = useMemo(() => {
    if (threadId === null) return undefined;
    const factory = threadId.startsWith('local-') ? deps.factories.local : deps.factories.cloud;
    return (attachmentId: string) => factory.with(threadId, (agent) => agent.attachmentContent(attachmentId));
  }, [threadId, deps]);
  return useMemo<TranscriptSession>(
    () => ({
      threadId,
      messages: shownMessages,
      isStreaming: isActive,
      isRunActive,
      progressStep: session.progressStep,
      backgroundTasks: backgroundTasks as ReadonlyMap<string, BackgroundTask>,
      runId: session.runId,
      hasOlderMessages: session.hasOlderMessages,
      isLoadingOlderMessages: session.isLoadingOlderMessages,
      loadOlderMessages: () => void session.loadOlderMessages(),
      prepareRerun: async (runId) => rerunPlan(await session.prepareRerun(runId)),
      reloadThread: () => session.reloadThread(),
      submitMessage: (text, attachmentIds) => submitText(text, attachmentIds),
      retryRun: (runId, options) => session.retryRun(runId, options),
      answerApproval: (toolCallId, choice) => void answers.answerCall(toolCallId, choice),
      attachmentContent,
    }),
    [threadId, shownMessages, isActive, isRunActive, session, backgroundTasks, submitText, answers, attachmentContent],
  );
}

/** Sends one composer message: shown at once, with its files uploaded first. */
function submitTo(
  session: ChatSessionHandle,
  text: string,
  configurable: Configurable,
  shown: readonly Attachment[],
  files: ComposerFiles,
  attachmentIds: readonly string[],
): Promise<void> {
  const input: SubmitInput = {
    messages: [{ role: 'human', content: text, ...(attachmentIds.length > 0 ? { attachmentIds: [...attachmentIds] } : {}) }],
    config: { configurable },
  };
  return session.submit(input, {
    optimisticValues: optimistic(text, shown),
    ...(files.files.length > 0 ? { files: uploads(files.files) } : {}),
  });
}

/** What both hooks return of the session. */
function sessionView(core: ReturnType<typeof useTaskSessionCore>, rerun: ReturnType<typeof useRerun>, transcript: TranscriptSession) {
  const { session } = core;
  return {
    messages: core.shownMessages,
    transcript,
    isStreaming: session.isLoading,
    isRunActive: core.isRunActive,
    queued: session.queued,
    removeQueued: session.removeQueued,
    connectionState: session.connectionState,
    interrupt: session.interrupt,
    runId: session.runId,
    error: session.error,
    retryError: rerun.retryError,
    isRetrying: rerun.isRetrying,
    tryResponse: rerun.tryResponse,
    isTryingAgain: rerun.isTryingAgain,
    stop: session.stop,
    resumeAndStream: session.resumeAndStream,
    resolveInterrupt: session.resolveInterrupt,
    reopenInterrupt: session.reopenInterrupt,
    answerApproval: core.answers.answer,
    answerApprovalCall: core.answers.answerCall,
    backgroundTasks: core.backgroundTasks,
  };
}

// ---------------------------------------------------------------------------
// An existing task

export interface SubmitMessageArgs {
  text: string;
  /** A local task's images, checked and read. */
  images?: readonly LocalImageAttachment[];
  files?: ComposerFiles;
  attachmentIds?: readonly string[];
  asks?: Json;
}

export function useTaskChatSession(
  threadId: string | null,
  model: ChatModel | null,
  reasoningEffort: string | null,
  agentSelection: AgentSelection | null,
  localFolder: TaskFolder | null,
) {
  const deps = taskChatDeps();
  const local = threadId?.startsWith('local-') === true;
  const onFinish = useCallback(() => {
    const id = threadId;
    if (id === null) return;
    threadsStore().getState().updateThreadLiveStatus(id, 'completed');
    changesRefreshEvent.emit();
    threadsRefreshEvent.emit();
  }, [threadId]);
  const core = useTaskSessionCore({ threadId, deps, autoApprove: local && localFolder?.approvalMode === 'auto', onFinish, onError: () => {} });
  const { session } = core;

  const submit = useCallback(
    async ({ text, images = [], files = { refs: [], files: [] }, attachmentIds = [], asks }: SubmitMessageArgs) => {
      if (!agentSelection || (local && !localFolder)) return;
      const extra: Configurable = asks ? { asks } : {};
      if (local && localFolder) extra.local = { cwd: localFolder.path, approvalMode: localFolder.approvalMode, images: imageUrlsOf(images) };
      await submitTo(session, text, configurable(model, reasoningEffort, agentSelection, extra), local ? images : files.refs, files, attachmentIds);
    },
    [agentSelection, local, localFolder, model, reasoningEffort, session],
  );
  const submitText = useCallback((text: string, attachmentIds: string[]) => submit({ text, attachmentIds }), [submit]);
  const rerun = useRerun(core, model?.modelName ?? null, submitText);
  const transcript = useTranscriptSession(core, submitText, deps);

  return {
    ...sessionView(core, rerun, transcript),
    isThreadLoading: session.isThreadLoading,
    isCancelling: session.isCancelling,
    isRetryable: session.isRetryable,
    canSubmit: agentSelection !== null,
    submitMessage: submit,
    retryResponse: rerun.retryResponse,
    cancel: session.cancel,
    reload: session.reopenThread,
    hasOlderMessages: session.hasOlderMessages,
    isLoadingOlderMessages: session.isLoadingOlderMessages,
    loadOlderMessages: session.loadOlderMessages,
    title: core.title,
    threadTitle: session.threadTitle,
  };
}

// ---------------------------------------------------------------------------
// A task about to be created

export type StartTarget =
  | { kind: 'local'; folder: { path: string; name: string }; approvalMode: ApprovalMode; model: ChatModel | null; reasoningEffort: string | null; agentSelection: AgentSelection }
  | {
      kind: 'repository';
      repository: { cloneUrl: string };
      branch: string;
      repositories?: { cloneUrl: string; branch?: string | null }[];
      approvalMode: ApprovalMode;
      model: ChatModel | null;
      reasoningEffort: string | null;
      agentSelection: AgentSelection;
    }
  | {
      kind: 'environment';
      environment: { id: string; name: string };
      approvalMode: ApprovalMode;
      model: ChatModel | null;
      reasoningEffort: string | null;
      agentSelection: AgentSelection;
    };

/** The task row of a task just created from `target`. */
export function createdTaskRow(threadId: string, firstMessage: string, target: StartTarget, now: Date = new Date()): TaskRow {
  const title = fallbackTitle(firstMessage);
  const row: TaskRow = {
    id: threadId,
    title: title ?? UNTITLED_TASK,
    updatedAt: now.toISOString(),
    status: 'running',
    liveProgress: STARTING_TASK,
    localStreaming: true,
    localStreamingSince: now.getTime(),
  };
  if (!title) row.untitled = true;
  switch (target.kind) {
    case 'repository':
      row.repository = target.repository.cloneUrl;
      break;
    case 'environment':
      row.environmentId = target.environment.id;
      row.environmentName = target.environment.name;
      break;
    case 'local':
      row.runtime = 'local';
      row.localFolder = { path: target.folder.path, name: target.folder.name };
      break;
  }
  return row;
}

/** The run configuration of a new task. */
export function startConfigurable(target: StartTarget, images: string[], asks: Json | undefined): Configurable {
  const extra: Configurable = { mode: 'conversation', ...(asks ? { asks } : {}) };
  switch (target.kind) {
    case 'local':
      return configurable(target.model, target.reasoningEffort, target.agentSelection, {
        ...extra,
        metadata: { mode: 'conversation' },
        local: { cwd: target.folder.path, approvalMode: target.approvalMode, images },
      });
    case 'environment':
      return configurable(target.model, target.reasoningEffort, target.agentSelection, {
        ...extra,
        metadata: { mode: 'conversation', environment_id: target.environment.id, ...(target.approvalMode === 'manual' ? { approvals: 'commands' } : {}) },
      });
    case 'repository': {
      const repos = target.repositories ?? [];
      return configurable(target.model, target.reasoningEffort, target.agentSelection, {
        ...extra,
        metadata: {
          mode: 'conversation',
          repo: target.repository.cloneUrl,
          ref: target.branch,
          ...(repos.length >= 2 ? { repos: repos.map((r) => ({ url: r.cloneUrl, ...(r.branch ? { ref: r.branch } : {}) })) } : {}),
          ...(target.approvalMode === 'manual' ? { approvals: 'commands' } : {}),
        },
      });
    }
  }
}

export function useStartTask(target: StartTarget | null, onCreated: (threadId: string) => void) {
  const deps = taskChatDeps();
  const [threadId, setThreadId] = useState<string | null>(null);
  const latestThread = useRef<string | null>(null);
  const firstMessage = useRef('');
  // The session the first message was sent in: a task created for an account whose session has
  // ended since is not listed for the next one.
  const startedIn = useRef(thisSession());
  const latest = useRef({ target, onCreated });
  useEffect(() => {
    latest.current = { target, onCreated };
  });

  const onThreadId = useCallback(
    (id: string) => {
      setThreadId(id);
      pluginSyncStore.getState().adopt(id);
      const { target: current, onCreated: created } = latest.current;
      if (current && startedIn.current()) threadsStore().getState().upsertThread(createdTaskRow(id, firstMessage.current, current));
      created(id);
      if (current?.kind === 'local') void deps.titleLocalTask(id, firstMessage.current);
    },
    [deps],
  );
  const onFinish = useCallback(() => {
    const id = latestThread.current;
    if (id) threadsStore().getState().updateThreadLiveStatus(id, 'completed');
    changesRefreshEvent.emit();
    threadsRefreshEvent.emit();
  }, []);
  const onError = useCallback(() => threadsRefreshEvent.emit(), []);
  const core = useTaskSessionCore({
    threadId,
    deps,
    autoApprove: target?.kind === 'local' && target.approvalMode === 'auto',
    onThreadId,
    onFinish,
    onError,
  });
  const { session } = core;
  useEffect(() => {
    latestThread.current = session.threadId;
  }, [session.threadId]);

  const submit = useCallback(
    async ({ text, images = [], files = { refs: [], files: [] }, attachmentIds = [], asks }: SubmitMessageArgs) => {
      const current = latest.current.target;
      if (!current) return;
      // Only a pane that has created nothing starts a task: once it exists, every message
      // continues it, as in the pane of an existing task (one typed while the first send still
      // creates it is queued for it).
      const state = session.session.getState();
      if (state.threadId === null && !state.isBusy) {
        firstMessage.current = text;
        startedIn.current = thisSession();
      }
      const local = current.kind === 'local';
      await submitTo(session, text, startConfigurable(current, local ? imageUrlsOf(images) : [], asks), local ? images : files.refs, files, attachmentIds);
    },
    [session],
  );
  const submitText = useCallback((text: string, attachmentIds: string[]) => submit({ text, attachmentIds }), [submit]);
  const rerun = useRerun(core, target?.model?.modelName ?? null, submitText);
  const transcript = useTranscriptSession(core, submitText, deps);
  const retryResponse = useCallback(
    (responseId: string) => {
      if (!session.runId) {
        rerun.setRetryError(NO_RUN_TO_RETRY);
        return Promise.resolve();
      }
      return rerun.retryResponse(responseId);
    },
    [rerun, session.runId],
  );

  return {
    ...sessionView(core, rerun, transcript),
    progressStep: session.progressStep,
    submitMessage: submit,
    retryResponse,
    threadId: session.threadId,
  };
}
