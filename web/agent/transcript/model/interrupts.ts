// Approval requests (interrupts) as tool confirmations, background tasks
// started by tool calls, and the agent's to-do list.

import type { InterruptPart, ToolInvocationPart } from '../../../client/messages';
import type { BackgroundKind, TodoItem, TodoStatus, ToolConfirmationPart } from '../../chat-kit/types';
import { shortenText, valueText } from './text';

const BACKGROUND_MESSAGE = 'A background sub-agent works on this on its own: it runs commands without asking.';

const record = (value: unknown): Record<string, unknown> | undefined =>
  typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : undefined;

const text = (value: unknown): string | undefined => (typeof value === 'string' && value !== '' ? value : undefined);

interface ActionRequest {
  id: string;
  name: string;
  args: Record<string, unknown>;
}

/**
 * The calls an interrupt asks about: its payload's action requests, or, for
 * the local runtime's single-call payload ({toolCallId, toolName, input}), that one call.
 */
function actionRequests(part: InterruptPart): ActionRequest[] {
  const payload = record(part.payload);
  if (!payload) return [];
  const list = payload.action_requests ?? payload.actionRequests;
  if (Array.isArray(list)) {
    return list.map((entry, index) => {
      const request = record(entry) ?? {};
      return {
        id: text(request.id) ?? `${part.interruptId}-${String(index)}`,
        name: text(request.name) ?? 'tool',
        args: record(request.args) ?? record(request.input) ?? {},
      };
    });
  }
  const single = text(payload.toolName) ?? text(payload.name);
  if (single === undefined) return [];
  return [{ id: text(payload.toolCallId) ?? `${part.interruptId}-0`, name: single, args: record(payload.input) ?? record(payload.args) ?? {} }];
}

const ACTIONS = [
  { id: 'allow', label: 'Allow', primary: true },
  { id: 'deny', label: 'Deny' },
];

/** One confirmation per call the interrupt asks about. */
export function interruptConfirmations(part: InterruptPart): ToolConfirmationPart[] {
  return actionRequests(part).map((request) => {
    const base = { kind: 'tool-confirmation' as const, toolId: request.name, toolCallId: request.id, actions: ACTIONS };
    if (request.name === 'start_async_task') {
      return { ...base, title: 'Start a background sub-agent', message: BACKGROUND_MESSAGE, input: text(request.args.description) ?? '' };
    }
    if (request.name === 'update_async_task') {
      return {
        ...base,
        title: 'Give a background sub-agent new instructions',
        message: BACKGROUND_MESSAGE,
        input: text(request.args.message) ?? text(request.args.description) ?? '',
      };
    }
    return {
      ...base,
      title: `Approve: ${request.name}`,
      message: `Tool "${request.name}" wants to execute with the provided arguments.`,
      input: JSON.stringify(request.args, null, 2),
    };
  });
}

export interface BackgroundStart {
  taskId: string;
  kind: BackgroundKind;
  title: string;
}

const SUBAGENT_TASK_ID = /taskId:\s*([A-Za-z0-9_-]+(?:[.:][A-Za-z0-9_-]+)*)/;
const COMMAND_TASK_ID = /the background as task (task_[A-Za-z0-9_-]+(?:\.[A-Za-z0-9_-]+)*)/;

/** The background task a finished tool call started, if it started one. */
export function backgroundStart(part: ToolInvocationPart): BackgroundStart | undefined {
  if (part.state !== 'completed' || part.subAgentId !== undefined) return undefined;
  if (part.toolName !== 'start_async_task' && part.toolName !== 'execute') return undefined;
  const output = valueText(part.output) ?? '';
  const description = text(part.input.description);
  if (part.toolName === 'start_async_task') {
    const match = SUBAGENT_TASK_ID.exec(output);
    if (!match?.[1]) return undefined;
    return { taskId: match[1], kind: 'subagent', title: description ? shortenText(description) : 'Sub-agent' };
  }
  const match = COMMAND_TASK_ID.exec(output);
  if (!match?.[1]) return undefined;
  const command = typeof part.input.command === 'string' ? part.input.command : 'Command';
  return { taskId: match[1], kind: 'command', title: description ?? command };
}

function todoStatus(status: unknown, streaming: boolean): TodoStatus {
  if (status === 'completed' || status === 'done') return 'completed';
  if (status === 'in_progress' || status === 'in-progress') return streaming ? 'in-progress' : 'not-started';
  return 'not-started';
}

/** An item's own id: a finite number, or a text that reads as one. */
function ownId(value: unknown): number | undefined {
  if (typeof value === 'number') return Number.isFinite(value) ? value : undefined;
  if (typeof value !== 'string' || value.trim() === '') return undefined;
  const id = Number(value);
  return Number.isFinite(id) ? id : undefined;
}

/**
 * The items of a to-do tool's input; empty when it has none. Each item's id is its own, else its
 * index; the rows are keyed by it, so an id already taken (a repeated one, or an index equal to
 * another item's id) gives way to the item's index, or else to the lowest number no item uses.
 */
export function todoItems(input: Record<string, unknown>, streaming: boolean): TodoItem[] {
  const list = input.todos;
  if (!Array.isArray(list)) return [];
  const kept: { id: number | undefined; index: number; title: string; status: TodoStatus }[] = [];
  list.forEach((entry, index) => {
    const item = record(entry);
    if (!item) return;
    const title = (text(item.title) ?? text(item.content) ?? '').trim();
    if (title === '') return;
    kept.push({ id: ownId(item.id), index, title, status: todoStatus(item.status, streaming) });
  });
  // Own ids first, so an index never takes the place of an id given to a later item.
  const taken = new Set<number>();
  const ids = kept.map(({ id }) => {
    if (id === undefined || taken.has(id)) return undefined;
    taken.add(id);
    return id;
  });
  let free = 0;
  const nextFree = (): number => {
    while (taken.has(free)) free += 1;
    taken.add(free);
    return free;
  };
  return kept.map((item, k) => {
    let id = ids[k];
    if (id === undefined && !taken.has(item.index)) {
      id = item.index;
      taken.add(id);
    }
    return { id: id ?? nextFree(), title: item.title, status: item.status };
  });
}
