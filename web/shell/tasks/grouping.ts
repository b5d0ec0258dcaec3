import type { GroupingMode } from '../api/threadsStore';
import type { TaskRow } from '../api/taskRow';
import { formatStatus, isActiveTask } from './status';

export interface TaskGroup {
  label: string;
  tasks: TaskRow[];
}

export const OLDER = 'Older';
const DATE_GROUPS = ['Today', 'Yesterday', 'Last 7 days', 'Last 30 days', OLDER] as const;

const DAY_MS = 86_400_000;
// Local calendar days as whole numbers: counting them this way is exact across DST changes.
const dayNumber = (date: Date) => Date.UTC(date.getFullYear(), date.getMonth(), date.getDate()) / DAY_MS;

/** "Today", "Yesterday", "Last 7 days", "Last 30 days" or "Older", by local calendar days. */
export function dateGroupOf(updatedAt: string, now: Date): (typeof DATE_GROUPS)[number] {
  const time = Date.parse(updatedAt);
  if (Number.isNaN(time)) return OLDER;
  const days = dayNumber(now) - dayNumber(new Date(time));
  if (days <= 0) return 'Today';
  if (days === 1) return 'Yesterday';
  if (days < 7) return 'Last 7 days';
  if (days < 30) return 'Last 30 days';
  return OLDER;
}

/** A repository as its group shows it: the path of a scp-style or URL address, without slashes at the ends or ".git". */
export function repositoryName(repository: string | undefined): string {
  const text = (repository ?? '').trim();
  if (text === '') return 'No Repo';
  let name = text;
  const scp = /^[^@\s/]+@[^:\s/]+:(.+)$/.exec(text);
  if (scp) name = scp[1] ?? '';
  else if (/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) {
    try {
      name = new URL(text).pathname;
    } catch {
      name = text;
    }
  }
  name = name.replace(/^\/+|\/+$/g, '').replace(/\.git$/, '');
  return name === '' ? 'No Repo' : name;
}

export function repositoryGroupOf(task: TaskRow): string {
  if (task.runtime === 'local') return `This computer · ${task.localFolder?.name ?? ''}`;
  if (task.environmentId || task.environmentName) return `Environment · ${task.environmentName || 'Environment'}`;
  return repositoryName(task.repository);
}

function byFirstAppearance(tasks: TaskRow[], labelOf: (task: TaskRow) => string): TaskGroup[] {
  const groups = new Map<string, TaskRow[]>();
  for (const task of tasks) {
    const label = labelOf(task);
    const list = groups.get(label);
    if (list) list.push(task);
    else groups.set(label, [task]);
  }
  return [...groups].map(([label, list]) => ({ label, tasks: list }));
}

/** The sidebar's groups, given the tasks in store order (newest first). Empty groups are left out. */
export function groupTasks(tasks: TaskRow[], mode: GroupingMode, now: Date = new Date()): TaskGroup[] {
  const active = mode === 'status' ? [] : tasks.filter(isActiveTask);
  const activeIds = new Set(active.map((task) => task.id));
  const pinned = tasks.filter((task) => task.pinned && !activeIds.has(task.id));
  const pinnedIds = new Set(pinned.map((task) => task.id));
  const rest = tasks.filter((task) => !activeIds.has(task.id) && !pinnedIds.has(task.id));

  const groups: TaskGroup[] = [];
  if (active.length > 0) groups.push({ label: 'Active', tasks: active });
  if (pinned.length > 0) groups.push({ label: 'Pinned', tasks: pinned });
  switch (mode) {
    case 'date': {
      const byDate = new Map<string, TaskRow[]>(DATE_GROUPS.map((label) => [label, []]));
      for (const task of rest) byDate.get(dateGroupOf(task.updatedAt, now))?.push(task);
      for (const [label, list] of byDate) if (list.length > 0) groups.push({ label, tasks: list });
      break;
    }
    case 'repository':
      groups.push(...byFirstAppearance(rest, repositoryGroupOf));
      break;
    case 'status':
      groups.push(...byFirstAppearance(rest, (task) => formatStatus(task.status)));
      break;
    case 'none':
      if (rest.length > 0) groups.push({ label: 'All chats', tasks: rest });
      break;
  }
  return groups;
}

export type ListRow =
  | { kind: 'header'; key: string; label: string; count: number; collapsed: boolean }
  | { kind: 'task'; key: string; task: TaskRow };

/** A group is collapsed when toggled so, "Older" until toggled open; nothing is while searching. */
export function isGroupCollapsed(label: string, toggled: Readonly<Record<string, boolean>>, searching: boolean): boolean {
  if (searching) return false;
  return toggled[label] ?? label === OLDER;
}

/** The virtual list's rows: headers (not with grouping "none") followed by their tasks unless collapsed. */
export function listRows(groups: TaskGroup[], mode: GroupingMode, toggled: Readonly<Record<string, boolean>>, searching: boolean): ListRow[] {
  const rows: ListRow[] = [];
  for (const group of groups) {
    const collapsed = mode !== 'none' && isGroupCollapsed(group.label, toggled, searching);
    if (mode !== 'none') rows.push({ kind: 'header', key: `group:${group.label}`, label: group.label, count: group.tasks.length, collapsed });
    if (collapsed) continue;
    for (const task of group.tasks) rows.push({ kind: 'task', key: `task:${group.label}:${task.id}`, task });
  }
  return rows;
}

/** Case-insensitive substring search over titles. */
export function matchesSearch(task: TaskRow, query: string): boolean {
  const needle = query.trim().toLowerCase();
  return needle === '' || task.title.toLowerCase().includes(needle);
}
