// Stored messages (as the service or the runtime keeps them) to transcript
// messages, and the one-line description of a tool call.

import { isObject, textOf, type Json } from './json';
import type {
  ArtifactPart,
  Attachment,
  StoredMessage,
  ToolInvocationPart,
  UIMessage,
  UIMessagePart,
  UIRole,
} from './messages';
import { parseAttachments, parseBillingNotice } from './records';


const ROLES: Record<string, UIRole> = {
  human: 'human',
  user: 'human',
  humanmessage: 'human',
  humanmessagechunk: 'human',
  ai: 'ai',
  assistant: 'ai',
  aimessage: 'ai',
  aimessagechunk: 'ai',
  tool: 'tool',
  toolmessage: 'tool',
  toolmessagechunk: 'tool',
  system: 'system',
  systemmessage: 'system',
};

/** A role name in any of the usual spellings; anything unknown is "ai". */
export function normaliseRole(role: unknown): UIRole {
  return (typeof role === 'string' && ROLES[role.toLowerCase()]) || 'ai';
}

export function newId(): string {
  return crypto.randomUUID();
}

/** Milliseconds of a number or a date text, else undefined. */
export function timeOf(value: unknown): number | undefined {
  if (typeof value === 'number' && Number.isFinite(value)) return value;
  if (typeof value === 'string' && value !== '') {
    const ms = Date.parse(value);
    return Number.isNaN(ms) ? undefined : ms;
  }
  return undefined;
}

/** Tool arguments as an object: an object as it is, JSON text parsed, else empty. */
export function argsObject(value: unknown): Json {
  if (isObject(value)) return value;
  if (typeof value === 'string' && value.trim() !== '') {
    try {
      const parsed: unknown = JSON.parse(value);
      if (isObject(parsed)) return parsed;
    } catch {
      // Not JSON: no arguments.
    }
  }
  return {};
}

// ---------------------------------------------------------------------------
// Tool descriptions

const quoted = (value: unknown) => (typeof value === 'string' && value !== '' ? `"${value}"` : undefined);
const first = (input: Json, ...keys: string[]): string | undefined => {
  for (const key of keys) {
    const value = input[key];
    if (typeof value === 'string' && value !== '') return value;
  }
  return undefined;
};

const SKIPPED_COMMAND_WORDS = new Set(['cd', 'export', 'set']);

/** The program a shell command runs: the first word, without its folder, of its first real part. */
export function commandProgram(command: string): string | undefined {
  for (const part of command.split(/&&|;|\n/)) {
    const word = part.trim().split(/\s+/)[0];
    if (!word || SKIPPED_COMMAND_WORDS.has(word)) continue;
    return word.split('/').pop() || word;
  }
  return undefined;
}

type Describe = (input: Json) => string | undefined;
const pathOf = (verb: string): Describe => (input) => {
  const path = first(input, 'file_path', 'path');
  return path === undefined ? undefined : `${verb} ${path}`;
};
const manageTask: Describe = () => 'Managing background task';

const DESCRIPTIONS: Record<string, Describe> = {
  read_file: pathOf('Reading'),
  view_file: pathOf('Reading'),
  write_file: pathOf('Writing'),
  create_file: pathOf('Writing'),
  edit_file: pathOf('Editing'),
  replace_string_in_file: pathOf('Editing'),
  ls: (input) => `Listing ${first(input, 'path', 'directory') ?? '.'}`,
  list_dir: (input) => `Listing ${first(input, 'path', 'directory') ?? '.'}`,
  grep_search: (input) => (quoted(input.query) ? `Searching for ${quoted(input.query)}` : undefined),
  grep: (input) => (quoted(input.query) ? `Searching for ${quoted(input.query)}` : undefined),
  file_search: (input) => (quoted(input.query) ? `Finding files matching ${quoted(input.query)}` : undefined),
  web_search: (input) => (quoted(input.query) ? `Searching the web for ${quoted(input.query)}` : undefined),
  task: (input) => {
    const agent = first(input, 'subagent_type', 'agent_type');
    return agent ? `Running ${agent} agent` : 'Running agent';
  },
  glob: (input) => {
    const pattern = first(input, 'pattern', 'query');
    return pattern ? `Finding files matching "${pattern}"` : 'Finding files';
  },
  multi_replace_string_in_file: (input) => {
    const path = first(input, 'file_path', 'filePath');
    return path ? `Editing ${path}` : 'Editing files';
  },
  write_todos: () => 'Updating plan',
  researcher: (input) => {
    const topic = first(input, 'query', 'topic');
    return topic ? `Researching "${topic}"` : 'Researching';
  },
  create_pull_request: () => 'Creating pull request',
  git_remote: () => 'Configuring git remote',
  start_async_task: manageTask,
  check_async_task: manageTask,
  cancel_async_task: manageTask,
  update_async_task: manageTask,
  list_async_tasks: manageTask,
};

for (const name of ['bash', 'execute', 'run_command', 'execute_command']) {
  DESCRIPTIONS[name] = (input) => {
    const command = first(input, 'command', 'cmd');
    const program = command === undefined ? undefined : commandProgram(command);
    return program ? `Running ${program}` : 'Running command';
  };
}

/** What a tool call does, in a few words; undefined when its input lacks what the text needs. */
export function toolDescription(toolName: string, input: Json): string | undefined {
  const describe = Object.hasOwn(DESCRIPTIONS, toolName) ? DESCRIPTIONS[toolName] : undefined;
  return describe?.(input);
}

// ---------------------------------------------------------------------------
// toUIMessages

export type ToolInvocationBase = Omit<ToolInvocationPart, 'state' | 'partialArgs' | 'streamingOutput' | 'output' | 'message'>;

/** A tool invocation without the members of its state, ready for a new one. */
export function toolBase(part: ToolInvocationPart): ToolInvocationBase {
  const base: ToolInvocationBase = { type: 'tool-invocation', toolCallId: part.toolCallId, toolName: part.toolName, input: part.input };
  if (part.description !== undefined) base.description = part.description;
  if (part.subAgentId !== undefined) base.subAgentId = part.subAgentId;
  if (part.agentName !== undefined) base.agentName = part.agentName;
  return base;
}

interface RawToolCall {
  id: string;
  name: string;
  input: Json;
}

/** Tool calls in a message's `toolCalls`/`tool_calls` list, in either usual form. */
function listedToolCalls(message: StoredMessage): RawToolCall[] {
  const list = Array.isArray(message.toolCalls) ? message.toolCalls : Array.isArray(message.tool_calls) ? message.tool_calls : [];
  const calls: RawToolCall[] = [];
  for (const call of list as unknown[]) {
    if (!isObject(call)) continue;
    const fn = isObject(call.function) ? call.function : undefined;
    const id = textOf(call.id);
    const name = textOf(call.name) ?? textOf(fn?.name);
    if (id === undefined || name === undefined) continue;
    calls.push({ id, name, input: argsObject(call.args ?? call.input ?? fn?.arguments) });
  }
  return calls;
}

function contentToolCalls(message: StoredMessage): RawToolCall[] {
  if (!Array.isArray(message.content)) return [];
  const calls: RawToolCall[] = [];
  for (const item of message.content as unknown[]) {
    if (!isObject(item) || (item.type !== 'tool_call' && item.type !== 'tool-call')) continue;
    const id = textOf(item.id);
    const name = textOf(item.name);
    if (id !== undefined && name !== undefined) calls.push({ id, name, input: argsObject(item.args ?? item.input) });
  }
  return calls;
}

const parentOf = (message: StoredMessage) => textOf(message.parent_tool_call_id) ?? textOf(message.parentToolCallId);
const toolCallIdOf = (message: StoredMessage) => textOf(message.toolCallId) ?? textOf(message.tool_call_id);
const roleOf = (message: StoredMessage) => normaliseRole(message.role ?? message.type);

/** A tool's result: it completes a call that an earlier ai message made. */
export function isToolResult(message: StoredMessage): boolean {
  if (!isObject(message)) return false;
  const role = roleOf(message);
  return role === 'tool' || (toolCallIdOf(message) !== undefined && role !== 'human');
}

/** Sub-agent names by the tool call that started them. */
function subAgentNames(messages: StoredMessage[]): Map<string, string> {
  const names = new Map<string, string>();
  for (const message of messages) {
    const parent = parentOf(message);
    const name = textOf(message.name);
    const role = typeof message.role === 'string' ? message.role.toLowerCase() : '';
    if (parent !== undefined && name !== undefined && (role === 'ai' || role === 'assistant') && !names.has(parent)) names.set(parent, name);
  }
  for (const message of messages) {
    for (const call of [...contentToolCalls(message), ...listedToolCalls(message)]) {
      const type = call.input.subagent_type;
      if (call.name === 'task' && typeof type === 'string' && !names.has(call.id)) names.set(call.id, type);
    }
  }
  return names;
}

/** A tool message's output: its content, or the text items of a content list joined. */
function toolOutput(content: unknown): unknown {
  if (!Array.isArray(content)) return content;
  const texts: string[] = [];
  for (const item of content as unknown[]) {
    if (typeof item === 'string') texts.push(item);
    else if (isObject(item) && item.type === 'text' && typeof item.text === 'string') texts.push(item.text);
  }
  return texts.length > 0 ? texts.join('\n') : content;
}

/** A tool message that reports a failed call (`status: "error"`, or an `is_error`/`isError` flag). */
function isErrorResult(message: StoredMessage): boolean {
  return message.status === 'error' || message.is_error === true || message.isError === true;
}

export const TOOL_ERROR = 'Tool error';

/** A failed call's output as the error's message. */
function errorText(output: unknown): string {
  if (typeof output === 'string') return output.trim() === '' ? TOOL_ERROR : output;
  if (output === null || output === undefined) return TOOL_ERROR;
  return JSON.stringify(output);
}

function contentParts(content: unknown): UIMessagePart[] {
  if (typeof content === 'string') return content === '' ? [] : [{ type: 'text', text: content }];
  if (!Array.isArray(content)) return [];
  const parts: UIMessagePart[] = [];
  for (const item of content as unknown[]) {
    if (typeof item === 'string') {
      if (item !== '') parts.push({ type: 'text', text: item });
      continue;
    }
    if (!isObject(item)) continue;
    switch (item.type) {
      case 'text':
        if (typeof item.text === 'string') parts.push({ type: 'text', text: item.text });
        break;
      case 'reasoning':
      case 'thinking': {
        const value = textOf(item.text) ?? textOf(item.reasoning) ?? textOf(item.thinking) ?? '';
        parts.push({ type: 'reasoning', text: value });
        break;
      }
      case 'artifact': {
        const part: ArtifactPart = { type: 'artifact', payload: item.payload, createdAt: timeOf(item.created_at ?? item.createdAt) ?? Date.now() };
        const id = textOf(item.id) ?? textOf(item.artifact_id) ?? textOf(item.artifactId);
        if (id !== undefined) part.id = id;
        parts.push(part);
        break;
      }
      case 'error': {
        const billing = parseBillingNotice(item.billing);
        parts.push({
          type: 'error',
          message: textOf(item.message) || 'An error occurred',
          ...(typeof item.code === 'string' && item.code !== '' ? { code: item.code } : {}),
          ...(typeof item.retryable === 'boolean' ? { retryable: item.retryable } : {}),
          ...(billing ? { billing } : {}),
        });
        break;
      }
      case 'tool_call':
      case 'tool-call': {
        const id = textOf(item.id);
        const name = textOf(item.name);
        if (id === undefined || name === undefined) break;
        parts.push({ type: 'tool-invocation', toolCallId: id, toolName: name, input: argsObject(item.args ?? item.input), state: 'completed', output: null });
        break;
      }
      default:
        break;
    }
  }
  return parts;
}

export interface ToUIMessagesOptions {
  /** The list is final: tool calls that never got their result are marked stopped. */
  settled?: boolean;
}

export const STOPPED_BEFORE_FINISHED = 'Stopped before it finished';

export function toUIMessages(stored: readonly StoredMessage[], options: ToUIMessagesOptions = {}): UIMessage[] {
  const names = subAgentNames(stored as StoredMessage[]);
  const out: UIMessage[] = [];
  // The most recent ai message holding each tool call, so its result completes it in constant time.
  const calls = new Map<string, { message: number; part: number }>();
  const completed = new Set<ToolInvocationPart>();

  for (const message of stored) {
    if (!isObject(message)) continue;
    const role = roleOf(message);
    const toolCallId = toolCallIdOf(message);
    if (isToolResult(message)) {
      const at = toolCallId === undefined ? undefined : calls.get(toolCallId);
      if (!at) continue;
      const target = out[at.message];
      const previous = target?.parts[at.part];
      if (!target || previous?.type !== 'tool-invocation') continue;
      const output = toolOutput(message.content);
      const done: ToolInvocationPart = isErrorResult(message)
        ? { ...toolBase(previous), state: 'error', message: errorText(output) }
        : { ...toolBase(previous), state: 'completed', output };
      target.parts[at.part] = done;
      completed.add(done);
      continue;
    }

    let parts = contentParts(message.content);
    for (const call of listedToolCalls(message)) {
      const existing = parts.findIndex((part) => part.type === 'tool-invocation' && part.toolCallId === call.id);
      if (existing < 0) {
        parts.push({ type: 'tool-invocation', toolCallId: call.id, toolName: call.name, input: call.input, state: 'completed', output: null });
        continue;
      }
      const part = parts[existing] as ToolInvocationPart;
      if (Object.keys(part.input).length === 0 && Object.keys(call.input).length > 0) parts[existing] = { ...part, input: call.input };
    }

    const parent = parentOf(message);
    if (parent !== undefined) {
      const agentName = names.get(parent);
      parts = parts.map((part) => {
        if (part.type === 'text') return { ...part, subAgentId: parent };
        if (part.type === 'tool-invocation') return { ...part, subAgentId: parent, ...(agentName === undefined ? {} : { agentName }) };
        return part;
      });
    }
    // Artifacts come after everything else.
    parts = [...parts.filter((part) => part.type !== 'artifact'), ...parts.filter((part) => part.type === 'artifact')];

    const ui: UIMessage = {
      id: textOf(message.id) || newId(),
      role,
      parts,
      createdAt: timeOf(message.createdAt ?? message.created_at) ?? Date.now(),
    };
    const metadata = metadataOf(message);
    if (metadata) ui.metadata = metadata;
    const runId = textOf(message.run_id) ?? textOf(message.runId);
    if (runId !== undefined) ui.runId = runId;
    if (typeof message.seq === 'number') ui.seq = message.seq;
    const attachmentIds = message.attachmentIds ?? message.attachment_ids;
    if (Array.isArray(attachmentIds)) ui.attachmentIds = attachmentIds.filter((id): id is string => typeof id === 'string');
    const attachments: Attachment[] = parseAttachments(message.attachments ?? message.metadata?.attachments);
    if (attachments.length > 0) ui.attachments = attachments;

    out.push(ui);
    if (role === 'ai') {
      const at = out.length - 1;
      parts.forEach((part, index) => {
        if (part.type === 'tool-invocation') calls.set(part.toolCallId, { message: at, part: index });
      });
    }
  }

  if (options.settled) {
    for (const message of out) {
      message.parts = message.parts.map((part) => {
        if (part.type !== 'tool-invocation' || completed.has(part)) return part;
        return { ...toolBase(part), state: 'error', message: STOPPED_BEFORE_FINISHED };
      });
    }
  }
  return out;
}

function metadataOf(message: StoredMessage): Record<string, unknown> | undefined {
  const metadata = isObject(message.metadata) ? { ...message.metadata } : undefined;
  const usage = isObject(message.usage) ? message.usage : undefined;
  if (!usage) return metadata;
  const out: Record<string, unknown> = metadata ?? {};
  if (typeof usage.inputTokens === 'number') out.inputTokens = usage.inputTokens;
  if (typeof usage.outputTokens === 'number') out.outputTokens = usage.outputTokens;
  return Object.keys(out).length > 0 ? out : undefined;
}
