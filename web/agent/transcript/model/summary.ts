// The one-line title of a finished group of tool calls ("Created a.ts and
// b.ts", "Read app.ts and ran 2 commands", "Finished 12 steps").

import type { ToolInvocationPart } from '../../../client/messages';
import { isRejected, isStopped, STOPPED_MESSAGE, stepCategory, toolQuery } from './toolSteps';
import { baseName, firstText, listText, plural } from './text';

type Kind = 'write' | 'edit' | 'read' | 'run' | 'search' | 'git' | 'plan' | 'agent' | 'test' | 'other';

const KIND_BY_NAME: Record<string, Kind> = {
  write_file: 'write',
  create_file: 'write',
  edit_file: 'edit',
  replace_string_in_file: 'edit',
  multi_replace_string_in_file: 'edit',
  str_replace_editor: 'edit',
  str_replace_based_edit_tool: 'edit',
  read_file: 'read',
  view_file: 'read',
  cat: 'read',
  execute: 'run',
  bash: 'run',
  run_command: 'run',
  execute_command: 'run',
  shell: 'run',
  ls: 'search',
  grep_search: 'search',
  file_search: 'search',
  web_search: 'search',
  semantic_search: 'search',
  search: 'search',
  find: 'search',
  grep: 'search',
  glob: 'search',
  git_remote: 'git',
  create_pull_request: 'git',
  write_todos: 'plan',
  task: 'agent',
  researcher: 'agent',
  start_async_task: 'agent',
  check_async_task: 'agent',
  cancel_async_task: 'agent',
  update_async_task: 'agent',
  list_async_tasks: 'agent',
};

function kindOf(toolName: string): Kind {
  // The names listed are known exactly (create_pull_request is git work, not a created file).
  const named = KIND_BY_NAME[toolName];
  if (named) return named;
  const category = stepCategory(toolName);
  switch (category) {
    case 'create':
      return 'write';
    case 'command':
      return 'run';
    case 'other':
      return 'other';
    case 'read':
    case 'edit':
    case 'search':
    case 'git':
    case 'test':
      return category;
  }
}

function fileName(part: ToolInvocationPart): string | undefined {
  const path = firstText(part.input, ['file_path', 'path', 'filePath', 'filename']);
  return path === undefined ? undefined : baseName(path);
}

/** Unique names (ignoring case), first spelling kept, without those already in `taken`. */
function uniqueNames(names: string[], taken: Set<string>): string[] {
  const out: string[] = [];
  for (const name of names) {
    const key = name.toLowerCase();
    if (taken.has(key)) continue;
    taken.add(key);
    out.push(name);
  }
  return out;
}

function filesText(names: string[]): string {
  return names.length > 3 ? `${String(names.length)} files` : listText(names);
}

/** The title of a finished work group without a sub-agent. */
export function workSummary(calls: ToolInvocationPart[]): string {
  if (calls.length === 0) return 'Finished';
  if (calls.length > 10) return `Finished ${String(calls.length)} steps`;

  // A call the user rejected, or one a Stop cut short, did not do its work: it is counted as a
  // step but named by no phrase.
  const byKind = new Map<Kind, ToolInvocationPart[]>();
  for (const call of calls) {
    if (isRejected(call) || isStopped(call)) continue;
    const kind = kindOf(call.toolName);
    byKind.set(kind, [...(byKind.get(kind) ?? []), call]);
  }
  const names = (kind: Kind) => (byKind.get(kind) ?? []).map(fileName).filter((n): n is string => n !== undefined);
  const written = uniqueNames(names('write'), new Set());
  const writtenKeys = new Set(written.map((n) => n.toLowerCase()));
  const edited = uniqueNames(names('edit'), new Set(writtenKeys));
  const seen = new Set([...writtenKeys, ...edited.map((n) => n.toLowerCase())]);
  const read = uniqueNames(names('read'), seen);

  const phrases: string[] = [];
  if (written.length > 0) phrases.push(`Created ${filesText(written)}`);
  if (edited.length > 0) phrases.push(`Updated ${filesText(edited)}`);
  if (read.length > 0) phrases.push(`Read ${filesText(read)}`);
  const searches = byKind.get('search') ?? [];
  if (searches.length > 0) {
    const query = searches.map((call) => toolQuery(call.input)).find((q) => q !== undefined);
    phrases.push(query !== undefined ? `Searched for ${query}` : 'Searched codebase');
  }
  const runs = byKind.get('run')?.length ?? 0;
  if (runs > 0) phrases.push(runs === 1 ? 'Ran a command' : `Ran ${String(runs)} commands`);
  const git = byKind.get('git') ?? [];
  if (git.length > 0) phrases.push(git.some((call) => call.toolName === 'create_pull_request') ? 'Created a pull request' : 'Configured git');
  if (byKind.has('plan')) phrases.push('Updated plan');
  const agents = byKind.get('agent')?.length ?? 0;
  if (agents > 0) phrases.push(agents === 1 ? 'Delegated to agent' : `Delegated to ${String(agents)} agents`);

  if (phrases.length === 0) return calls.some(isStopped) ? STOPPED_MESSAGE : `Finished ${plural(calls.length, 'step')}`;
  const [first, second] = phrases as [string, string | undefined];
  if (phrases.length === 1) return first;
  // One sentence: the phrase after "and" starts in lower case ("Read a.ts and ran a command").
  if (phrases.length === 2 && second) return `${first} and ${second.charAt(0).toLowerCase()}${second.slice(1)}`;
  return `${first} and more`;
}
