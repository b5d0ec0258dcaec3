// Typed run events and the run's state, derived from its envelopes.

import { isObject, textOf, type Json } from './json';
import { customEventName } from './assembler';
import type { BillingNotice, MessageUsage, RunEventEnvelope, RunErrorCategory } from './messages';
import { SUBAGENT_NAMESPACE_PREFIX } from './messages';
import { parseBillingNotice } from './records';
import type { PullRequestRecord, RunStatus } from './types';


export interface RunProgress {
  phase: string;
  label: string;
}

/** Token counts summed over the run's messages. */
export type RunUsage = MessageUsage;

export const USAGE_COUNTERS = ['inputTokens', 'outputTokens', 'totalTokens', 'cacheReadTokens', 'cacheWriteTokens', 'reasoningTokens'] as const;

export interface RunStateError {
  message: string;
  retryable: boolean;
  code?: string;
  billing?: BillingNotice;
}

export interface TodoItem {
  id: string;
  title: string;
  status: 'in_progress' | 'completed' | 'done' | 'pending';
  content?: string;
}

export interface RunInterrupt {
  interruptId: string;
  payload: unknown;
}

export interface RunState {
  status: RunStatus;
  progress: RunProgress | null;
  finalText: string;
  usage: RunUsage;
  prs: PullRequestRecord[];
  error: RunStateError | null;
  interrupt: RunInterrupt | null;
  todos: TodoItem[];
  lastSeq: number;
}

interface EventBase {
  runId: string;
  threadId: string;
  seq: number;
  namespace: string[];
}

export type RunEvent = EventBase &
  (
    | { type: 'status'; status: RunStatus; phase?: string; label?: string }
    | { type: 'subagent'; status: string }
    | { type: 'assistant_delta'; messageId: string; text: string }
    | { type: 'thinking_delta'; messageId: string; text: string }
    | { type: 'assistant'; messageId: string; text: string }
    | { type: 'usage'; usage: RunUsage }
    | { type: 'error'; category: RunErrorCategory | string; message: string; retryable: boolean; code?: string; billing?: BillingNotice }
    | { type: 'tool_call'; callId: string; name: string; status: 'running'; args: unknown }
    | { type: 'tool_call'; callId: string; name: string; status: 'completed'; result: unknown }
    | { type: 'tool_call'; callId: string; name: string; status: 'error'; error: string }
    | { type: 'tool_output_delta'; callId: string; text: string }
    | { type: 'todos'; todos: TodoItem[] }
    | { type: 'request'; interruptId: string; payload: unknown }
    | { type: 'request_resolved'; interruptId: string; decision: 'approved' | 'rejected' }
    | { type: 'pr'; result: { ok: boolean; [key: string]: unknown } }
    | { type: 'pr_metadata_required'; payload: unknown }
    | { type: 'command'; outcome: 'succeeded' | 'failed'; payload: unknown }
    | { type: 'artifact'; artifact: unknown }
    | { type: 'git_diff'; stats: unknown }
    | { type: 'mcp_server_failed'; server: string; message: string }
    | { type: 'done'; result: RunResult }
  );

export type RunEventType = RunEvent['type'];

export interface RunResult {
  id: string;
  threadId: string;
  status: RunStatus;
  text: string;
  error: RunStateError | { message: string; retryable: boolean; code?: string } | null;
  usage: RunUsage;
  prs: PullRequestRecord[];
  durationMs: number | null;
}

export interface DeriveResult {
  events: RunEvent[];
  /** The envelope ended the run's stream: completed, failed, cancelled or interrupted. */
  terminal: boolean;
}

const TERMINAL_STATUSES: Record<string, RunStatus> = { completed: 'completed', failed: 'failed', interrupted: 'interrupted', cancelled: 'cancelled' };

/** The to-do list of a tool input or an update: items with an id, a title and a status. */
export function todoItems(value: unknown): TodoItem[] {
  if (!Array.isArray(value)) return [];
  return value.map((item: unknown, index): TodoItem => {
    const record = isObject(item) ? item : {};
    const status = record.status;
    const todo: TodoItem = {
      id: textOf(record.id) ?? String(index),
      title: String(textOf(record.title) ?? textOf(record.content) ?? ''),
      status: status === 'in_progress' || status === 'completed' || status === 'done' ? status : 'pending',
    };
    if (typeof record.content === 'string') todo.content = record.content;
    return todo;
  });
}

interface OpenText {
  messageId: string;
  role: string;
  text: string;
}

export class RunEventDeriver {
  readonly state: RunState = {
    status: 'queued',
    progress: null,
    finalText: '',
    usage: {},
    prs: [],
    error: null,
    interrupt: null,
    todos: [],
    lastSeq: -1,
  };
  private readonly texts = new Map<string, OpenText>();
  private readonly tools = new Map<string, string>();

  constructor(
    readonly runId: string,
    readonly threadId: string,
  ) {}

  push(envelope: RunEventEnvelope): DeriveResult {
    const none: DeriveResult = { events: [], terminal: false };
    if (typeof envelope.seq !== 'number' || envelope.seq <= this.state.lastSeq) return none;
    this.state.lastSeq = envelope.seq;
    const namespace = Array.isArray(envelope.params.namespace) ? envelope.params.namespace : [];
    const data: Json = isObject(envelope.params.data) ? envelope.params.data : {};
    const events: RunEvent[] = [];
    const base: EventBase = { runId: this.runId, threadId: this.threadId, seq: envelope.seq, namespace };
    const emit = (event: RunEvent) => events.push(event);
    const subAgent = namespace[0]?.startsWith(SUBAGENT_NAMESPACE_PREFIX) === true;
    let terminal = false;

    switch (envelope.method) {
      case 'lifecycle': {
        const event = textOf(data.event);
        if (subAgent) {
          if (event === 'started' || event === 'completed' || event === 'failed') emit({ ...base, type: 'subagent', status: event });
          break;
        }
        if (event === 'started' || event === 'running') {
          if (event === 'started') this.state.interrupt = null;
          this.setStatus('running', base, emit);
        } else if (event !== undefined && TERMINAL_STATUSES[event]) {
          this.setStatus(TERMINAL_STATUSES[event], base, emit);
          terminal = true;
        }
        break;
      }
      case 'messages':
        this.messages(data, namespace, subAgent, base, emit);
        break;
      case 'tools':
        this.toolsEvent(data, base, emit);
        break;
      case 'updates':
        if (Array.isArray(data.todos)) {
          this.state.todos = todoItems(data.todos);
          emit({ ...base, type: 'todos', todos: this.state.todos });
        }
        break;
      case 'input': {
        const interruptId = textOf(data.interruptId);
        if (interruptId === undefined) break;
        if (data.event === 'input.requested') {
          this.state.interrupt = { interruptId, payload: data.payload ?? null };
          emit({ ...base, type: 'request', interruptId, payload: data.payload ?? null });
        } else if (data.event === 'input.resolved') {
          this.state.interrupt = null;
          emit({ ...base, type: 'request_resolved', interruptId, decision: data.decision === 'reject' || data.decision === 'rejected' ? 'rejected' : 'approved' });
        }
        break;
      }
      case 'errors': {
        if (data.event !== 'run.error') break;
        const billing = parseBillingNotice(data.billing);
        const error: RunStateError = { message: textOf(data.message) || 'Run failed', retryable: data.retryable === true };
        if (typeof data.code === 'string') error.code = data.code;
        if (billing) error.billing = billing;
        this.state.error = error;
        emit({ ...base, type: 'error', category: textOf(data.category) ?? 'internal', ...error });
        break;
      }
      case 'values':
        break;
      case 'custom':
      default:
        this.custom(customEventName(envelope.method, data), data, base, emit);
        break;
    }
    return { events, terminal };
  }

  private setStatus(status: RunStatus, base: EventBase, emit: (event: RunEvent) => void, progress?: RunProgress): void {
    const changed = status !== this.state.status;
    this.state.status = status;
    if (status === 'running' && changed) this.state.progress = null;
    if (progress) this.state.progress = progress;
    if (changed || progress) {
      emit({ ...base, type: 'status', status, ...(progress ? { phase: progress.phase, label: progress.label } : {}) });
    }
  }

  private messages(data: Json, namespace: string[], subAgent: boolean, base: EventBase, emit: (event: RunEvent) => void): void {
    const key = namespace.join('|');
    switch (data.event) {
      case 'message-start':
        this.texts.set(key, { messageId: textOf(data.id) ?? '', role: textOf(data.role) ?? 'ai', text: '' });
        return;
      case 'content-block-delta': {
        const open = this.texts.get(key);
        const delta = isObject(data.delta) ? data.delta : {};
        if (!open || open.role === 'human' || open.role === 'user') return;
        if (delta.type === 'text-delta' && typeof delta.text === 'string' && delta.text !== '') {
          open.text += delta.text;
          emit({ ...base, type: 'assistant_delta', messageId: open.messageId, text: delta.text });
        } else if (delta.type === 'reasoning-delta') {
          const text = textOf(delta.reasoning) ?? textOf(delta.text) ?? '';
          if (text !== '') emit({ ...base, type: 'thinking_delta', messageId: open.messageId, text });
        }
        return;
      }
      case 'message-finish': {
        const open = this.texts.get(key);
        this.texts.delete(key);
        if (!open || open.role === 'human' || open.role === 'user') return;
        emit({ ...base, type: 'assistant', messageId: open.messageId, text: open.text });
        if (open.text !== '' && !subAgent) this.state.finalText = open.text;
        const usage = isObject(data.usage) ? data.usage : undefined;
        if (usage) {
          const total: RunUsage = { ...this.state.usage };
          for (const counter of USAGE_COUNTERS) {
            const value = usage[counter];
            if (typeof value === 'number' && Number.isFinite(value)) total[counter] = (total[counter] ?? 0) + value;
          }
          this.state.usage = total;
          emit({ ...base, type: 'usage', usage: total });
        }
        return;
      }
      case 'error':
        emit({ ...base, type: 'error', category: 'agent', message: textOf(data.message) || 'Model error', retryable: false });
        return;
      default:
        return;
    }
  }

  private toolsEvent(data: Json, base: EventBase, emit: (event: RunEvent) => void): void {
    const callId = textOf(data.toolCallId);
    if (callId === undefined) return;
    switch (data.event) {
      case 'tool-started': {
        if (this.tools.has(callId)) return;
        const name = textOf(data.toolName) ?? 'unknown';
        this.tools.set(callId, name);
        emit({ ...base, type: 'tool_call', callId, name, status: 'running', args: data.input ?? {} });
        if (name === 'write_todos' && isObject(data.input)) {
          this.state.todos = todoItems(data.input.todos);
          emit({ ...base, type: 'todos', todos: this.state.todos });
        }
        return;
      }
      case 'tool-output-delta':
        emit({ ...base, type: 'tool_output_delta', callId, text: textOf(data.delta) ?? '' });
        return;
      case 'tool-finished':
        emit({ ...base, type: 'tool_call', callId, name: this.tools.get(callId) ?? 'unknown', status: 'completed', result: data.output ?? null });
        return;
      case 'tool-error':
        emit({ ...base, type: 'tool_call', callId, name: this.tools.get(callId) ?? 'unknown', status: 'error', error: textOf(data.message) || 'Tool failed' });
        return;
      default:
        return;
    }
  }

  private custom(name: string | undefined, data: Json, base: EventBase, emit: (event: RunEvent) => void): void {
    const payload = data.payload ?? (name?.startsWith('custom:') ? data : undefined);
    const record = isObject(payload) ? payload : {};
    switch (name) {
      case 'run.progress': {
        const label = textOf(record.label);
        if (label === undefined) return;
        const progress = { phase: textOf(record.phase) ?? 'running', label };
        if (this.state.status === 'queued' || this.state.status === 'running') {
          this.setStatus(progress.phase === 'queued' ? 'queued' : 'running', base, emit, progress);
        } else {
          this.state.progress = progress;
        }
        return;
      }
      case 'pr.created':
        this.state.prs = [...this.state.prs, record as PullRequestRecord];
        emit({ ...base, type: 'pr', result: { ...record, ok: true } });
        return;
      case 'pr.failed':
        emit({ ...base, type: 'pr', result: { ...record, ok: false } });
        return;
      case 'pr.metadata_required':
        emit({ ...base, type: 'pr_metadata_required', payload });
        return;
      case 'command.succeeded':
      case 'command.failed':
        emit({ ...base, type: 'command', outcome: name === 'command.succeeded' ? 'succeeded' : 'failed', payload });
        return;
      case 'custom:artifact':
        emit({ ...base, type: 'artifact', artifact: payload });
        return;
      case 'git_diff.stats_updated':
        emit({ ...base, type: 'git_diff', stats: payload });
        return;
      case 'mcp.server_failed':
        if (typeof record.server === 'string' && typeof record.message === 'string') {
          emit({ ...base, type: 'mcp_server_failed', server: record.server, message: record.message });
        }
        return;
      case undefined:
      default:
        return;
    }
  }
}
