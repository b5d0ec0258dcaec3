// How one tool call is named and shown: its category, label, icon, path,
// command or query, status and changed lines.

import type { ToolInvocationPart } from '../../../client/messages';
import { diffCounts, lineDiff } from '../../chat-kit/lineDiff';
import type { StepCategory, StepStatus, WorkStep } from '../../chat-kit/types';
import { displayPath, firstText, shortenText, valueText } from './text';

export type LabelState = 'failed' | 'running' | 'done' | 'stopped';

const PATH_KEYS = ['filePath', 'file_path', 'path', 'file', 'filename', 'uri'] as const;
const QUERY_KEYS = ['query', 'pattern', 'q'] as const;

/** The tools whose input is the agent's to-do list; never shown as steps. */
export const TODO_TOOLS: ReadonlySet<string> = new Set(['write_todos', 'manage_todo_list']);

/** What a call that a Stop cut short (before it ran, or before it finished) reads as. */
export const STOPPED_MESSAGE = 'Stopped before it finished';

/** The last line the local runtime gives the output of a call its run's Stop cut short. */
const CANCELLED_MARK = '[cancelled]';

/** Outputs that say the user turned the call down (the service's and the local runtime's words). */
const REJECTION_PREFIXES = ['User rejected the tool call for ', 'The user declined this tool call'];

function hasWord(name: string, words: readonly string[]): boolean {
  const padded = `_${name}_`;
  return words.some((word) => padded.includes(`_${word}_`));
}

/** The category of a tool by its name (lower case, "_" between words). */
export function stepCategory(toolName: string): StepCategory {
  const name = toolName.toLowerCase();
  if (name === 'ls' || name === 'list_dir') return 'search';
  if (hasWord(name, ['read', 'view', 'cat', 'get_file'])) return 'read';
  if (hasWord(name, ['create', 'write_file'])) return 'create';
  if (hasWord(name, ['edit', 'replace', 'patch', 'apply_patch', 'str_replace'])) return 'edit';
  if (hasWord(name, ['search', 'grep', 'find', 'glob', 'list_dir', 'file_search'])) return 'search';
  if (hasWord(name, ['terminal', 'shell', 'command', 'execute', 'run_in_terminal', 'run_command'])) return 'command';
  if (name.includes('test')) return 'test';
  if (name.includes('git') || name.includes('pull_request')) return 'git';
  return 'other';
}

type LabelRow = Record<LabelState, string>;

const row = (failed: string, running: string, done: string): LabelRow => ({ failed, running, done, stopped: STOPPED_MESSAGE });

const LABELS: Record<StepCategory | 'list', LabelRow> = {
  read: row('Failed to read file', 'Reading file', 'Read file'),
  create: row('Failed to create file', 'Creating file', 'Created file'),
  edit: row('Failed to update file', 'Updating file', 'Updated file'),
  list: row('Failed to list files', 'Listing files', 'Listed files'),
  search: row('Search failed', 'Searching code', 'Searched code'),
  command: row('Command failed', 'Running command', 'Ran command'),
  test: row('Tests failed', 'Running tests', 'Ran tests'),
  git: row('Source control failed', 'Updating source control', 'Updated source control'),
  other: row('Tool failed', 'Using tool', 'Used tool'),
};

const TASK_LABELS: LabelRow = { failed: 'Sub-agent execution interrupted', running: 'Delegating', done: 'Delegated', stopped: STOPPED_MESSAGE };

export interface ToolLabelInput {
  toolName: string;
  input?: Record<string, unknown> | undefined;
  description?: string | undefined;
}

/** The call's path; "." (the workspace itself) names nothing worth showing. */
export function toolPath(input: Record<string, unknown> | undefined): string | undefined {
  const path = firstText(input, PATH_KEYS);
  return path === undefined || /^\.\/?$/.test(path.trim()) ? undefined : path;
}

export function toolCommand(input: Record<string, unknown> | undefined): string | undefined {
  const command = input?.command;
  if (typeof command === 'string' && command.trim() !== '') return command;
  if (Array.isArray(command) && command.every((c) => typeof c === 'string') && command.length > 0) return command.join(' ');
  return undefined;
}

export function toolQuery(input: Record<string, unknown> | undefined): string | undefined {
  return firstText(input, QUERY_KEYS);
}

/** The task a "task" tool call hands to its sub-agent. */
export function taskDescription(tool: ToolLabelInput): string | undefined {
  return firstText(tool.input, ['description', 'prompt']) ?? (tool.description?.trim() ? tool.description : undefined);
}

/** The category and label of a tool call in a state. */
export function toolStepLabels(tool: ToolLabelInput, state: LabelState): { category: StepCategory; label: string } {
  const category = stepCategory(tool.toolName);
  const name = tool.toolName.toLowerCase();
  if (name === 'task') {
    const task = taskDescription(tool);
    const base = TASK_LABELS[state];
    return { category, label: task ? `${base}: ${shortenText(task)}` : base };
  }
  const labels = category === 'search' && (name === 'ls' || name === 'list_dir') ? LABELS.list : LABELS[category];
  const description = tool.description?.trim() ?? '';
  const path = toolPath(tool.input);
  const nameAsWords = tool.toolName.replace(/[-_]/g, ' ').toLowerCase();
  // The description says what the call is doing; once it is done or failed the state's own words show.
  const useDescription =
    state === 'running' && description !== '' && !(path !== undefined && description.includes(path)) && description.toLowerCase() !== nameAsWords;
  return { category, label: useDescription ? description : labels[state] };
}

/** The icon of a tool by its name. */
export function toolIcon(toolName: string): string {
  const name = toolName.toLowerCase();
  const has = (...words: string[]) => words.some((w) => name.includes(w));
  if (has('comment')) return 'comment-discussion';
  if (has('search', 'grep', 'find', 'list', 'semantic', 'changes', 'codebase')) return 'search';
  if (has('read', 'get_file', 'problems')) return 'file-code';
  if (has('edit', 'create', 'replace', 'patch', 'write')) return 'edit';
  if (has('terminal')) return 'terminal';
  if (has('browser')) return 'globe';
  if (has('test')) return 'beaker';
  if (has('git')) return 'source-control';
  return 'wrench';
}

/** The text of a failed or finished call that says the user rejected it, if any. */
function outcomeText(part: ToolInvocationPart): string | undefined {
  if (part.state === 'completed') return typeof part.output === 'string' ? part.output : undefined;
  if (part.state === 'error') return part.message;
  return undefined;
}

export function isRejected(part: ToolInvocationPart): boolean {
  const text = outcomeText(part);
  return text !== undefined && REJECTION_PREFIXES.some((prefix) => text.startsWith(prefix));
}

/**
 * Whether a Stop cut the call short, whatever the tool: a stored call that never got its result
 * (read back settled), a call left unfinished when its run ended (`stoppedCall`), or a call
 * whose output the local runtime closed with its cancel mark.
 */
export function isStopped(part: ToolInvocationPart): boolean {
  if (part.state !== 'error') return false;
  if (part.message === STOPPED_MESSAGE) return true;
  const text = part.message.trimEnd();
  return text === CANCELLED_MARK || text.endsWith(`\n${CANCELLED_MARK}`);
}

/** A call left unfinished when its run ended: it will not finish, so it reads as stopped. */
export function stoppedCall(part: ToolInvocationPart): ToolInvocationPart {
  const { toolCallId, toolName, input, description, subAgentId, agentName } = part;
  return {
    toolCallId,
    toolName,
    input,
    ...(description !== undefined ? { description } : {}),
    ...(subAgentId !== undefined ? { subAgentId } : {}),
    ...(agentName !== undefined ? { agentName } : {}),
    type: 'tool-invocation',
    state: 'error',
    message: STOPPED_MESSAGE,
  };
}

export function isRunning(part: ToolInvocationPart): boolean {
  return part.state === 'running' || part.state === 'partial';
}

export function labelState(part: ToolInvocationPart): LabelState {
  switch (part.state) {
    case 'partial':
    case 'running':
      return 'running';
    case 'completed':
      return 'done';
    case 'error':
      return isStopped(part) ? 'stopped' : 'failed';
  }
}

function stepStatus(part: ToolInvocationPart): StepStatus {
  if (isRejected(part)) return 'cancelled';
  switch (labelState(part)) {
    case 'running':
      return 'running';
    case 'done':
      return 'complete';
    case 'stopped':
      return 'cancelled';
    case 'failed':
      return 'failed';
  }
}

function parseMaybeJson(value: unknown): unknown {
  if (typeof value !== 'string') return value;
  const text = value.trim();
  if (!text.startsWith('{')) return value;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return value;
  }
}

function countField(record: Record<string, unknown>, keys: readonly string[]): number | undefined {
  for (const key of keys) {
    const value = record[key];
    if (typeof value === 'number' && Number.isFinite(value) && value >= 0) return value;
  }
  return undefined;
}

const ADDED_KEYS = ['linesAdded', 'lines_added', 'additions'] as const;
const REMOVED_KEYS = ['linesRemoved', 'lines_removed', 'deletions'] as const;

function countsFromOutput(output: unknown): { added: number; removed: number } | undefined {
  const value = parseMaybeJson(output);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return undefined;
  const record = value as Record<string, unknown>;
  for (const source of [record, record.stats]) {
    if (typeof source !== 'object' || source === null) continue;
    const added = countField(source as Record<string, unknown>, ADDED_KEYS);
    const removed = countField(source as Record<string, unknown>, REMOVED_KEYS);
    if (added !== undefined || removed !== undefined) return { added: added ?? 0, removed: removed ?? 0 };
  }
  return undefined;
}

function countsFromPatch(patch: string): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const line of patch.split('\n')) {
    if (line.startsWith('+') && !line.startsWith('+++')) added += 1;
    else if (line.startsWith('-') && !line.startsWith('---')) removed += 1;
  }
  return { added, removed };
}

/** Lines added and removed by an edit call. */
export function editLineCounts(part: ToolInvocationPart): { added: number; removed: number } {
  if (part.state === 'completed') {
    const fromOutput = countsFromOutput(part.output);
    if (fromOutput) return fromOutput;
  }
  const input = part.input;
  const patch = firstText(input, ['patch', 'input', 'diff']);
  if (patch !== undefined) return countsFromPatch(patch);
  const before = firstText(input, ['old_code', 'oldCode', 'old_string', 'oldString']) ?? '';
  const after = firstText(input, ['new_code', 'newCode', 'new_string', 'newString']) ?? '';
  if (before === '' && after === '') return { added: 0, removed: 0 };
  return diffCounts(lineDiff(before, after));
}

/** What the call printed, as text (commands only). */
function commandOutput(part: ToolInvocationPart): string | undefined {
  switch (part.state) {
    case 'running':
      return part.streamingOutput;
    case 'completed':
      return valueText(part.output);
    case 'error':
      return part.message;
    case 'partial':
      return undefined;
  }
}

/** One tool call as a step of a work chain. */
export function toolStep(part: ToolInvocationPart): WorkStep {
  const state = labelState(part);
  const { category, label } = toolStepLabels(part, state);
  const rejected = isRejected(part);
  const path = toolPath(part.input);
  const command = toolCommand(part.input);
  const query = toolQuery(part.input);
  const step: WorkStep = {
    id: part.toolCallId,
    toolId: part.toolName,
    label: rejected ? 'Rejected' : label,
    icon: toolIcon(part.toolName),
    status: stepStatus(part),
    category,
  };
  if (path !== undefined) {
    step.filename = displayPath(path);
    step.fullPath = path;
  }
  if (command !== undefined) step.command = command;
  if (path === undefined) {
    if (query !== undefined) step.detail = `“${query}”`;
    else if (command !== undefined) step.detail = command;
  }
  if (category === 'command') {
    const output = commandOutput(part);
    if (output !== undefined && output !== '') step.output = output;
  }
  if (category === 'edit') {
    const counts = editLineCounts(part);
    step.linesAdded = counts.added;
    step.linesRemoved = counts.removed;
  }
  return step;
}

/** "{label} · {path, command or query}", or the label alone. */
export function stepActivity(step: WorkStep): string {
  const target = step.filename ?? step.command ?? step.detail;
  return target ? `${step.label} · ${target}` : step.label;
}
