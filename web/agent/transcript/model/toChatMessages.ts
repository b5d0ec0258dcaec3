// The transcript as the chat kit shows it: requests (what the user asked) and
// responses (what the agent did and said), from the session's UIMessages.
//
// Pure: the same inputs give equal outputs. Each turn's result is kept per
// model instance and reused while the turn's messages are the same objects,
// so a new token recomputes only the last turn.

import type {
  Attachment,
  BackgroundTaskRecord,
  ErrorPart,
  ToolInvocationPart,
  UIMessage,
  UIMessagePart,
} from '../../../client/messages';
import type {
  BackgroundNoticeItem,
  BackgroundTaskPart,
  ChatAgent,
  ChatAttachment,
  ChatMessage,
  ChatRequest,
  ChatResponse,
  ContentPart,
  ResponseDetails,
  ResponseError,
  TodoItem,
  ToolCallPart,
} from '../../chat-kit/types';
import { UNSHOWN_MESSAGE } from '../../chat-kit/types';
import { splitAutomation } from './automation';
import { groupTranscriptParts, workChainOf, type TranscriptGroup } from './grouping';
import { backgroundStart, interruptConfirmations, todoItems } from './interrupts';
import { valueText } from './text';
import { isRunning, isStopped, stoppedCall, TODO_TOOLS } from './toolSteps';
import markUrl from '../mark.svg';

export { splitAutomation };

export const ASSISTANT: Readonly<ChatAgent> = Object.freeze({ id: 'assistant', name: 'Vantorelle', icon: markUrl });

export interface TranscriptInput {
  messages: readonly UIMessage[];
  /** The run is streaming: the last turn is live. */
  isStreaming: boolean;
  /** The run's progress label ("run.progress"), if any. */
  progressLabel?: string | null | undefined;
  /** The thread's background tasks by id. */
  backgroundTasks?: ReadonlyMap<string, BackgroundTaskRecord> | undefined;
}

// ---------------------------------------------------------------------------
// Requests

type AttachmentWithUrl = Attachment & { url?: unknown; src?: unknown };

function attachmentsOf(message: UIMessage): ChatAttachment[] | undefined {
  const list = message.attachments as AttachmentWithUrl[] | undefined;
  if (!list || list.length === 0) return undefined;
  const out: ChatAttachment[] = [];
  for (const attachment of list) {
    if (attachment.kind === 'image') {
      const src = typeof attachment.url === 'string' ? attachment.url : typeof attachment.src === 'string' ? attachment.src : undefined;
      if (src) out.push({ type: 'image', id: attachment.id, filename: attachment.filename, src, alt: attachment.filename });
      continue;
    }
    out.push({ type: 'file', id: attachment.id, filename: attachment.filename, uri: `attachment:${attachment.id}`, size: attachment.sizeBytes });
  }
  return out.length > 0 ? out : undefined;
}

const NOTICE_KINDS = new Set(['subagent', 'command']);
const NOTICE_STATUSES = new Set(['completed', 'failed', 'stopped', 'waiting']);

/** A background task's title without the generic agent prefix. */
export function cleanTaskTitle(title: string): string {
  return title.replace(/^general[-_]purpose:\s*/i, '');
}

function backgroundOf(message: UIMessage): ChatRequest['background'] {
  const background = message.metadata?.background as { automatic?: unknown; notices?: unknown } | undefined;
  if (!background || !Array.isArray(background.notices)) return undefined;
  const notices: BackgroundNoticeItem[] = [];
  for (const entry of background.notices as unknown[]) {
    if (typeof entry !== 'object' || entry === null) continue;
    const n = entry as Record<string, unknown>;
    if (typeof n.taskId !== 'string' || !NOTICE_KINDS.has(n.kind as string) || !NOTICE_STATUSES.has(n.status as string)) continue;
    notices.push({
      taskId: n.taskId,
      kind: n.kind as BackgroundNoticeItem['kind'],
      title: cleanTaskTitle(typeof n.title === 'string' ? n.title : ''),
      status: n.status as BackgroundNoticeItem['status'],
      detail: typeof n.detail === 'string' ? n.detail : null,
      ...(typeof n.threadId === 'string' ? { threadId: n.threadId } : {}),
    });
  }
  return { automatic: background.automatic === true, notices };
}

function toRequest(message: UIMessage): ChatRequest {
  const joined = message.parts.map((part) => (part.type === 'text' ? part.text : '')).join('');
  const { text, origin } = splitAutomation(joined);
  const request: ChatRequest = {
    role: 'user',
    id: message.id,
    timestamp: message.createdAt,
    message: text,
    content: [{ kind: 'markdown', content: text }],
  };
  if (message.runId !== undefined) request.runId = message.runId;
  const attachments = attachmentsOf(message);
  if (attachments) request.attachments = attachments;
  const background = backgroundOf(message);
  if (background) request.background = background;
  if (origin) request.origin = origin;
  return request;
}

// ---------------------------------------------------------------------------
// Responses

function toolCallPart(part: ToolInvocationPart): ToolCallPart {
  const base = { kind: 'tool-call' as const, toolId: part.toolName, toolCallId: part.toolCallId };
  switch (part.state) {
    case 'partial':
      return { ...base, status: 'streaming' };
    case 'running': {
      const output = part.streamingOutput;
      return { ...base, status: 'running', input: part.input, ...(output !== undefined ? { output } : {}) };
    }
    case 'completed': {
      const output = valueText(part.output);
      return { ...base, status: 'complete', input: part.input, ...(output !== undefined ? { output } : {}) };
    }
    case 'error':
      return { ...base, status: isStopped(part) ? 'cancelled' : 'failed', input: part.input, output: part.message };
  }
}

const isUnfinishedCall = (part: UIMessagePart): part is ToolInvocationPart => part.type === 'tool-invocation' && isRunning(part);

/**
 * A turn whose run is no longer streaming: a call still preparing or running will not finish
 * (a Stop cut it short), so it reads as stopped, as it does once the store's copy is read back.
 * A turn that waits for an approval is left as it is.
 */
function settledTurn(turn: readonly UIMessage[]): readonly UIMessage[] {
  const parts = turn.flatMap((message) => message.parts);
  if (!parts.some(isUnfinishedCall) || parts.some((part) => part.type === 'interrupt' && part.state === 'pending')) return turn;
  return turn.map((message) =>
    message.parts.some(isUnfinishedCall) ? { ...message, parts: message.parts.map((part) => (isUnfinishedCall(part) ? stoppedCall(part) : part)) } : message,
  );
}

function errorPart(part: ErrorPart, runId: string | undefined): ContentPart {
  return {
    kind: 'error',
    message: part.message,
    level: 'error',
    retryable: part.retryable ?? false,
    ...(runId !== undefined ? { runId } : {}),
    ...(part.billing ? { billing: part.billing } : {}),
  };
}

function loosePart(part: UIMessagePart, runId: string | undefined): ContentPart[] {
  switch (part.type) {
    case 'text':
      return part.text.trim() === '' ? [] : [{ kind: 'markdown', content: part.text }];
    case 'reasoning':
      return part.text.trim() === '' ? [] : [{ kind: 'thinking', content: part.text, isStreaming: false }];
    case 'tool-invocation':
      return [toolCallPart(part)];
    case 'interrupt':
      return interruptConfirmations(part);
    case 'error':
      return [errorPart(part, runId)];
    case 'artifact':
      return [];
  }
}

function taskTime(value: string | number | null | undefined): number | undefined {
  if (typeof value === 'number') return Number.isFinite(value) ? value : undefined;
  if (typeof value !== 'string' || value === '') return undefined;
  const ms = Date.parse(value);
  return Number.isNaN(ms) ? undefined : ms;
}

function backgroundParts(
  calls: ToolInvocationPart[],
  tasks: ReadonlyMap<string, BackgroundTaskRecord> | undefined,
): BackgroundTaskPart[] {
  const out: BackgroundTaskPart[] = [];
  for (const call of calls) {
    const start = backgroundStart(call);
    if (!start) continue;
    const task = tasks?.get(start.taskId);
    const part: BackgroundTaskPart = {
      kind: 'background-task',
      taskId: start.taskId,
      taskKind: start.kind,
      title: task ? cleanTaskTitle(task.title) || start.title : start.title,
      status: task?.status ?? 'running',
    };
    if (task) {
      if (task.detail) part.detail = task.detail;
      if (task.activity) part.activity = task.activity;
      const startedAt = taskTime(task.startedAt);
      const endedAt = taskTime(task.endedAt);
      if (startedAt !== undefined) part.startedAt = startedAt;
      if (endedAt !== undefined) part.endedAt = endedAt;
      if (task.threadId) part.threadId = task.threadId;
    }
    out.push(part);
  }
  return out;
}

/** The last to-do list of the turn, from its last to-do call outside sub-agents. */
function todoPart(parts: readonly UIMessagePart[], streaming: boolean): TodoItem[] | undefined {
  for (let i = parts.length - 1; i >= 0; i -= 1) {
    const part = parts[i];
    if (part?.type !== 'tool-invocation' || !TODO_TOOLS.has(part.toolName)) continue;
    if (part.state === 'partial' || part.subAgentId !== undefined) continue;
    const items = todoItems(part.input, streaming);
    if (items.length > 0) return items;
  }
  return undefined;
}

function hasToolCall(message: UIMessage): boolean {
  return message.parts.some((p) => p.type === 'tool-invocation');
}

/** The final answer: the last message of a turn that used tools, when it is only text. */
function splitFinalAnswer(turn: readonly UIMessage[]): { work: UIMessagePart[]; answer: UIMessagePart[] } {
  const all = turn.flatMap((m) => m.parts);
  const last = turn[turn.length - 1];
  if (turn.length < 2 || !last || !turn.slice(0, -1).some(hasToolCall)) return { work: all, answer: [] };
  const onlyText = last.parts.length > 0 && last.parts.every((p) => p.type === 'text' && p.text.trim() !== '' && p.subAgentId === undefined);
  if (!onlyText) return { work: all, answer: [] };
  return { work: turn.slice(0, -1).flatMap((m) => m.parts), answer: last.parts };
}

function groupContent(
  group: TranscriptGroup,
  streaming: boolean,
  runId: string | undefined,
  tasks: ReadonlyMap<string, BackgroundTaskRecord> | undefined,
): ContentPart[] {
  switch (group.type) {
    case 'part': {
      const parts = loosePart(group.part, runId);
      if (group.part.type === 'tool-invocation') parts.push(...backgroundParts([group.part], tasks));
      return parts;
    }
    case 'thinking':
      return group.items
        .filter((item) => item.trim() !== '')
        .map((item) => ({ kind: 'thinking' as const, content: item, isStreaming: streaming && group.active }));
    case 'work':
    case 'sub-agent': {
      const chain = workChainOf(group);
      const out: ContentPart[] = chain ? [chain] : [];
      if (group.type === 'work') {
        const toolCalls = group.parts.filter((p): p is ToolInvocationPart => p.type === 'tool-invocation');
        out.push(...backgroundParts(toolCalls, tasks));
      }
      return out;
    }
  }
}

function detailsOf(turn: readonly UIMessage[]): ResponseDetails | undefined {
  let inputTokens = 0;
  let outputTokens = 0;
  let any = false;
  let model: string | undefined;
  for (const message of turn) {
    const meta = message.metadata;
    if (!meta) continue;
    if (typeof meta.inputTokens === 'number') {
      inputTokens += meta.inputTokens;
      any = true;
    }
    if (typeof meta.outputTokens === 'number') {
      outputTokens += meta.outputTokens;
      any = true;
    }
    if (typeof meta.model === 'string') model = meta.model;
  }
  if (!any && model === undefined) return undefined;
  return { ...(model !== undefined ? { model } : {}), ...(any ? { inputTokens, outputTokens } : {}) };
}

/** The background tasks a response was filled from (by id), to know when to rebuild it. */
interface BackgroundDeps {
  ids: string[];
  tasks: (BackgroundTaskRecord | undefined)[];
}

interface TurnResult {
  response: ChatResponse;
  deps: BackgroundDeps;
}

/** The turn's first error: it becomes the response's error and fails it. */
function firstError(parts: readonly UIMessagePart[], runId: string | undefined): ResponseError | undefined {
  const part = parts.find((p): p is ErrorPart => p.type === 'error');
  if (!part) return undefined;
  return {
    message: part.message,
    level: 'error',
    retryable: part.retryable ?? false,
    ...(runId !== undefined ? { runId } : {}),
    ...(part.billing ? { billing: part.billing } : {}),
  };
}

/** The background tasks the turn's calls started, looked up now (cheap: two tool names only). */
function backgroundDeps(parts: readonly UIMessagePart[], tasks: ReadonlyMap<string, BackgroundTaskRecord> | undefined): BackgroundDeps {
  const deps: BackgroundDeps = { ids: [], tasks: [] };
  for (const part of parts) {
    if (part.type !== 'tool-invocation' || (part.toolName !== 'start_async_task' && part.toolName !== 'execute')) continue;
    const start = backgroundStart(part);
    if (!start) continue;
    deps.ids.push(start.taskId);
    deps.tasks.push(tasks?.get(start.taskId));
  }
  return deps;
}

function responseContent(
  turn: readonly UIMessage[],
  streaming: boolean,
  runId: string | undefined,
  tasks: ReadonlyMap<string, BackgroundTaskRecord> | undefined,
): ContentPart[] {
  const { work, answer } = splitFinalAnswer(turn);
  const content: ContentPart[] = [];
  // Once the final answer is being written the work before it is over, even while the response streams.
  for (const group of groupTranscriptParts(work, streaming && answer.length === 0)) {
    content.push(...groupContent(group, streaming, runId, tasks));
  }
  for (const part of answer) content.push(...loosePart(part, runId));
  const todo = todoPart(turn.flatMap((m) => m.parts), streaming);
  if (todo) content.push({ kind: 'todo-list', items: todo });
  // Error parts are shown as the response's error, not in its content.
  const shown = content.filter((part) => part.kind !== 'error');
  return shown.length === 0 ? [{ kind: 'working' }] : shown;
}

/**
 * The response of one turn. Its content (the grouping, the chains and their
 * steps) is built when first read, so a long transcript costs only the rows
 * that are drawn; it is the same value whenever it is read.
 */
function toResponse(
  given: readonly UIMessage[],
  requestId: string,
  streaming: boolean,
  tasks: ReadonlyMap<string, BackgroundTaskRecord> | undefined,
): TurnResult {
  const turn = streaming ? given : settledTurn(given);
  const first = turn[0] as UIMessage;
  const runId = turn.find((m) => m.runId !== undefined)?.runId;
  const parts = turn.flatMap((m) => m.parts);
  const error = firstError(parts, runId);
  const deps = backgroundDeps(parts, tasks);
  const response = {
    role: 'assistant',
    id: first.id,
    requestId,
    timestamp: first.createdAt,
    state: error ? 'failed' : streaming ? 'streaming' : 'complete',
    agent: ASSISTANT,
    todos: todoPart(parts, streaming) ?? null,
  } as ChatResponse;
  let content: ContentPart[] | undefined;
  Object.defineProperty(response, 'content', {
    enumerable: true,
    configurable: false,
    get: () => (content ??= attempt(() => responseContent(turn, streaming, runId, tasks), () => [UNSHOWN_PART])),
  });
  if (runId !== undefined) response.runId = runId;
  if (error) response.error = error;
  const details = detailsOf(turn);
  if (details) response.details = details;
  return { response, deps };
}

// ---------------------------------------------------------------------------
// Messages that cannot be shown

const UNSHOWN_PART: ContentPart = { kind: 'system-notification', variant: 'info', label: UNSHOWN_MESSAGE };

/**
 * `build`, or `instead` when it throws: a message read leniently may still hold what the
 * conversion does not expect, and it shows a notice in its place rather than taking the whole
 * transcript down.
 */
function attempt<T>(build: () => T, instead: () => T): T {
  try {
    return build();
  } catch (error) {
    console.warn('A transcript message could not be converted:', error);
    return instead();
  }
}

function unshownRequest(message: UIMessage): ChatRequest {
  return { role: 'user', id: message.id, timestamp: message.createdAt, message: '', content: [{ kind: 'markdown', content: `_${UNSHOWN_MESSAGE}_` }] };
}

function unshownResponse(first: UIMessage, requestId: string): TurnResult {
  const response: ChatResponse = { role: 'assistant', id: first.id, requestId, timestamp: first.createdAt, state: 'complete', agent: ASSISTANT, content: [UNSHOWN_PART] };
  return { response, deps: { ids: [], tasks: [] } };
}

// ---------------------------------------------------------------------------
// Progress line

const GETTING_READY = 'Getting ready';

function isFiller(part: ContentPart): boolean {
  return part.kind === 'working' || part.kind === 'progress';
}

function showsToolWork(response: ChatResponse): boolean {
  return response.content.some((part) => part.kind === 'work-chain' && part.items.some((item) => item.kind === 'tool'));
}

/**
 * The progress line of a streaming run, in the live turn: the rows from `end` on follow that turn
 * without ending it (background notices), and the line stays above them.
 */
function withProgress(out: ChatMessage[], label: string | null | undefined, end: number): ChatMessage[] {
  // The live turn's request, and its tool work (the responses after that request).
  let requestId = '';
  let toolWork = false;
  for (let i = end - 1; i >= 0; i -= 1) {
    const message = out[i] as ChatMessage;
    if (message.role === 'user') {
      requestId = message.id;
      break;
    }
    if (showsToolWork(message)) toolWork = true;
  }
  let text = label?.trim() ?? '';
  if (text.toLowerCase() === GETTING_READY.toLowerCase() && toolWork) text = '';
  if (text === '' && !toolWork) text = GETTING_READY;
  if (text === '') return out;
  const progress: ContentPart = { kind: 'progress', message: text, isActive: true, shimmer: true };
  const last = out[end - 1];
  if (last?.role === 'assistant') {
    if (!last.content.every(isFiller)) return out;
    return [...out.slice(0, end - 1), { ...last, state: 'streaming', content: [...last.content.filter((p) => p.kind !== 'working' && p.kind !== 'progress'), progress] }, ...out.slice(end)];
  }
  const response: ChatResponse = {
    role: 'assistant',
    id: `progress-${text}`,
    requestId,
    timestamp: Date.now(),
    state: 'streaming',
    content: [progress],
    agent: ASSISTANT,
  };
  return [...out.slice(0, end), response, ...out.slice(end)];
}

// ---------------------------------------------------------------------------
// The model

interface TurnEntry {
  messages: readonly UIMessage[];
  requestId: string;
  streaming: boolean;
  tasks: ReadonlyMap<string, BackgroundTaskRecord> | undefined;
  result: TurnResult;
}

function sameMessages(a: readonly UIMessage[], b: readonly UIMessage[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

function sameTasks(entry: TurnEntry, tasks: ReadonlyMap<string, BackgroundTaskRecord> | undefined): boolean {
  if (entry.tasks === tasks) return true;
  const { ids, tasks: seen } = entry.result.deps;
  return ids.every((id, k) => tasks?.get(id) === seen[k]);
}

export type TranscriptModel = (input: TranscriptInput) => ChatMessage[];

/** A message after the live turn that does not end it: a background notice, or one not shown. */
const trailsLiveTurn = (message: UIMessage) => message.role !== 'ai' && (message.role !== 'human' || backgroundOf(message) !== undefined);

/**
 * A transcript model with its own memory of earlier turns. Keep one per view:
 * calling it again after a token changes only the last turn's response.
 */
export function createTranscriptModel(): TranscriptModel {
  const requests = new WeakMap<UIMessage, ChatRequest>();
  const turns = new WeakMap<UIMessage, TurnEntry>();

  return function model({ messages, isStreaming, progressLabel, backgroundTasks }: TranscriptInput): ChatMessage[] {
    // The live turn is the last one, but for background notices (and messages not shown) after it.
    let liveEnd = messages.length;
    while (liveEnd > 0 && trailsLiveTurn(messages[liveEnd - 1] as UIMessage)) liveEnd -= 1;
    const out: ChatMessage[] = [];
    // The rows of the live turn end here; the ones after it are its trailing notices.
    let liveRows = -1;
    let requestId = '';
    let i = 0;
    while (i < messages.length) {
      if (i === liveEnd) liveRows = out.length;
      const message = messages[i] as UIMessage;
      if (message.role !== 'ai') {
        i += 1;
        if (message.role !== 'human') continue;
        let request = requests.get(message);
        if (!request) {
          request = attempt(
            () => toRequest(message),
            () => unshownRequest(message),
          );
          requests.set(message, request);
        }
        out.push(request);
        requestId = message.id;
        continue;
      }
      let end = i + 1;
      while (end < messages.length && messages[end]?.role === 'ai') end += 1;
      const turn = messages.slice(i, end);
      const streaming = isStreaming && end === liveEnd;
      const cached = turns.get(message);
      let result: TurnResult;
      if (cached && cached.requestId === requestId && cached.streaming === streaming && sameMessages(cached.messages, turn) && sameTasks(cached, backgroundTasks)) {
        result = cached.result;
      } else {
        result = attempt(
          () => toResponse(turn, requestId, streaming, backgroundTasks),
          () => unshownResponse(message, requestId),
        );
        turns.set(message, { messages: turn, requestId, streaming, tasks: backgroundTasks, result });
      }
      out.push(result.response);
      i = end;
    }
    return isStreaming ? withProgress(out, progressLabel, liveRows < 0 ? out.length : liveRows) : out;
  };
}

const shared = createTranscriptModel();

/** The chat messages of a transcript (with a shared memory of earlier turns). */
export function toChatMessages(input: TranscriptInput): ChatMessage[] {
  return shared(input);
}

/** Whether a transcript holds a finished tool call that started a background task. */
export function hasBackgroundStart(messages: readonly UIMessage[]): boolean {
  return messages.some((m) => m.role === 'ai' && m.parts.some((p) => p.type === 'tool-invocation' && attempt(() => backgroundStart(p) !== undefined, () => false)));
}
