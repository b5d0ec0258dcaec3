import { afterAll, afterEach, beforeAll, describe, expect, it, vi } from 'vitest';
import type { TaskRow } from '../api/taskRow';
import { formatRelativeTime, normaliseTaskName, renamedTitle } from './format';
import { dateGroupOf, groupTasks, listRows, repositoryGroupOf, repositoryName } from './grouping';
import { formatStatus, statusClass, statusDotLabel, taskStatusBadge } from './status';
import { errorCode, deleteFailureText, taskLink, AGENT_BUSY_TEXT, DELETE_FAILED_TEXT } from './actions';

const task = (id: string, patch: Partial<TaskRow> = {}): TaskRow => ({ id, title: id, updatedAt: new Date().toISOString(), status: 'completed', ...patch });
const labels = (tasks: TaskRow[], mode: Parameters<typeof groupTasks>[1], now?: Date) =>
  groupTasks(tasks, mode, now).map((group) => `${group.label}: ${group.tasks.map((t) => t.id).join(',')}`);

describe('groupTasks by date, in local calendar days', () => {
  beforeAll(() => {
    // A zone with daylight saving: days of 23 and 25 hours.
    vi.stubEnv('TZ', 'Europe/Berlin');
  });
  afterAll(() => {
    vi.unstubAllEnvs();
  });
  afterEach(() => vi.useRealTimers());

  it('runs in a zone with daylight saving', () => {
    expect(new Date(2024, 2, 31, 1).getTimezoneOffset() - new Date(2024, 2, 31, 3).getTimezoneOffset()).toBe(60);
  });

  it.each([
    { now: [2024, 5, 10, 0, 1], at: [2024, 5, 9, 23, 59], group: 'Yesterday' },
    { now: [2024, 5, 10, 0, 1], at: [2024, 5, 10, 0, 0], group: 'Today' },
    // The spring change: 31 March has 23 hours.
    { now: [2024, 2, 31, 12, 0], at: [2024, 2, 30, 23, 59], group: 'Yesterday' },
    { now: [2024, 2, 31, 23, 30], at: [2024, 2, 31, 0, 10], group: 'Today' },
    { now: [2024, 2, 31, 12, 0], at: [2024, 2, 25, 0, 30], group: 'Last 7 days' },
    { now: [2024, 2, 31, 12, 0], at: [2024, 2, 24, 23, 0], group: 'Last 30 days' },
    // The autumn change: 27 October has 25 hours.
    { now: [2024, 9, 27, 23, 30], at: [2024, 9, 27, 0, 10], group: 'Today' },
    { now: [2024, 9, 28, 0, 30], at: [2024, 9, 27, 23, 50], group: 'Yesterday' },
    { now: [2024, 9, 28, 0, 30], at: [2024, 8, 28, 12, 0], group: 'Older' },
    // Clock skew: a time after now is today.
    { now: [2024, 5, 10, 9, 0], at: [2024, 5, 11, 9, 0], group: 'Today' },
  ])('$at at $now is "$group"', ({ now, at, group }) => {
    const [y, m, d, h, min] = now as [number, number, number, number, number];
    vi.useFakeTimers();
    vi.setSystemTime(new Date(y, m, d, h, min));
    const [ty, tm, td, th, tmin] = at as [number, number, number, number, number];
    expect(dateGroupOf(new Date(ty, tm, td, th, tmin).toISOString(), new Date())).toBe(group);
    expect(labels([task('t', { updatedAt: new Date(ty, tm, td, th, tmin).toISOString() })], 'date')).toEqual([`${group}: t`]);
  });

  it('an unreadable date is "Older", which starts collapsed except while searching', () => {
    const groups = groupTasks([task('a'), task('b', { updatedAt: 'not a date' })], 'date');
    expect(groups.map((g) => g.label)).toEqual(['Today', 'Older']);
    expect(listRows(groups, 'date', {}, false).map((r) => r.key)).toEqual(['group:Today', 'task:Today:a', 'group:Older']);
    expect(listRows(groups, 'date', {}, true)).toHaveLength(4);
    expect(listRows(groups, 'date', { Older: false, Today: true }, false).map((r) => r.key)).toEqual(['group:Today', 'group:Older', 'task:Older:b']);
  });
});

describe('groupTasks: active, pinned and the modes', () => {
  const tasks = [
    task('run', { status: 'RUNNING' }),
    task('wait', { status: 'interrupted' }),
    task('live', { status: 'completed', localStreaming: true }),
    task('pin', { pinned: true, status: 'failed' }),
    task('pin-run', { pinned: true, status: 'pending' }),
    task('done'),
  ];

  it('"Active" first, then "Pinned", then the mode\'s groups', () => {
    expect(labels(tasks, 'date')).toEqual(['Active: run,wait,live,pin-run', 'Pinned: pin', 'Today: done']);
    expect(labels(tasks, 'none')).toEqual(['Active: run,wait,live,pin-run', 'Pinned: pin', 'All chats: done']);
    expect(groupTasks([], 'none')).toEqual([]);
  });

  it('grouping by status forms no "Active" group', () => {
    expect(labels(tasks, 'status')).toEqual(['Pinned: pin,pin-run', 'Running: run', 'Interrupted: wait', 'Completed: live,done']);
  });

  it('"none" lists rows without headers', () => {
    expect(listRows(groupTasks([task('x')], 'none'), 'none', {}, false).map((r) => r.kind)).toEqual(['task']);
  });

  it.each([
    { t: { repository: 'git@github.com:team/app.git' }, label: 'team/app' },
    { t: { repository: 'https://github.com/team/app.git/' }, label: 'team/app' },
    { t: { repository: '/org/x/' }, label: 'org/x' },
    { t: { repository: 'merrowfeld/demo' }, label: 'merrowfeld/demo' },
    { t: {}, label: 'No Repo' },
    { t: { repository: '   ' }, label: 'No Repo' },
    { t: { runtime: 'local' as const, localFolder: { path: '/home/me/proj', name: 'proj' } }, label: 'This computer · proj' },
    { t: { environmentId: 'e1', environmentName: 'Node 20', repository: 'a/b' }, label: 'Environment · Node 20' },
    { t: { environmentId: 'e1' }, label: 'Environment · Environment' },
  ])('repository group of $t is "$label"', ({ t, label }) => {
    expect(repositoryGroupOf(task('r', t))).toBe(label);
  });

  it('repository groups keep the order of first appearance', () => {
    const rows = [task('1', { repository: 'b/b' }), task('2', { repository: 'a/a' }), task('3', { repository: 'git@h:b/b.git' })];
    expect(labels(rows, 'repository')).toEqual(['b/b: 1,3', 'a/a: 2']);
    expect(repositoryName(undefined)).toBe('No Repo');
  });
});

describe('status tables', () => {
  it.each([
    ['running', 'running', 'Running'],
    ['Busy', 'running', 'Running'],
    ['pending', 'running', 'Running'],
    ['streaming', 'running', 'Running'],
    ['interrupted', 'waiting', 'Waiting for input'],
    ['awaiting_pr_metadata', 'waiting', 'Waiting for input'],
    ['error', 'error', 'Error'],
    ['FAILED', 'error', 'Error'],
    ['cancelled', 'error', 'Error'],
    ['timeout', 'error', 'Error'],
    ['completed', 'completed', 'Completed'],
    ['complete', 'completed', 'Completed'],
    ['success', 'completed', 'Completed'],
    ['idle', 'idle', 'Idle'],
    ['', 'idle', 'Idle'],
  ])('the dot of "%s" is %s, named "%s"', (status, kind, label) => {
    expect(statusClass(status)).toBe(kind);
    expect(statusDotLabel(status)).toBe(label);
  });

  it('a running dot names its live progress', () => {
    expect(statusDotLabel('running', 'Editing files')).toBe('Running: Editing files');
    expect(statusDotLabel('completed', 'Editing files')).toBe('Completed');
  });

  it.each([
    [{ status: 'pending' }, 'Queued', 'active'],
    [{ status: 'running' }, 'Working', 'active'],
    [{ status: 'busy', liveProgress: 'Reading' }, 'Reading', 'active'],
    [{ status: 'streaming', liveProgress: { text: 'Thinking' } }, 'Thinking', 'active'],
    [{ status: 'interrupted' }, 'Needs input', 'attention'],
    [{ status: 'Awaiting_PR_Metadata' }, 'Needs PR details', 'attention'],
    [{ status: 'error' }, 'Failed', 'error'],
    [{ status: 'failed' }, 'Failed', 'error'],
    [{ status: 'complete' }, 'Completed', 'complete'],
    [{ status: 'completed' }, 'Completed', 'complete'],
    [{ status: 'idle' }, 'Completed', 'complete'],
    [{ status: 'needs-review_now' }, 'Needs Review Now', 'neutral'],
    [{ status: '' }, 'Unknown', 'neutral'],
  ])('taskStatusBadge(%j) is "%s" (%s)', (t, label, tone) => {
    expect(taskStatusBadge(t)).toEqual({ label, tone });
  });

  it('formats statuses word by word', () => {
    expect(formatStatus('awaiting_pr-metadata')).toBe('Awaiting Pr Metadata');
    expect(formatStatus('  ')).toBe('Unknown');
  });
});

describe('formatRelativeTime', () => {
  const now = new Date(2026, 4, 20, 12, 0, 0);
  const ago = (seconds: number) => new Date(now.getTime() - seconds * 1000).toISOString();
  it.each([
    [ago(0), 'now'],
    [ago(59), 'now'],
    [ago(-300), 'now'],
    [ago(60), '1m'],
    [ago(3599), '59m'],
    [ago(3600), '1h'],
    [ago(86_399), '23h'],
    [new Date(2026, 4, 18, 9).toISOString(), 'Mon'],
    [new Date(2026, 4, 13, 9).toISOString(), 'May 13'],
    [new Date(2025, 11, 31, 9).toISOString(), 'Dec 31, 2025'],
    ['yesterday-ish', ''],
  ])('%s → "%s"', (iso, text) => {
    expect(formatRelativeTime(iso, now, 'en-US')).toBe(text);
  });
});

describe('renaming', () => {
  it.each([
    ['Old', '  New   name\t', 'New name'],
    ['Old', 'Old', null],
    ['Old', '  Old ', null],
    ['Old', '   ', null],
    ['Old', 'x'.repeat(250), 'x'.repeat(200)],
  ])('%s edited to %j stores %j', (current, edited, stored) => {
    expect(renamedTitle(current, edited)).toBe(stored);
  });
  it('collapses runs of white space', () => expect(normaliseTaskName(' a \n\n b ')).toBe('a b'));
});

describe('task actions', () => {
  it.each([
    [{ code: 'agent_busy' }, AGENT_BUSY_TEXT],
    [{ error: { code: 'agent_busy' } }, AGENT_BUSY_TEXT],
    [{ error: { code: 'other' } }, DELETE_FAILED_TEXT],
    [new Error('network'), DELETE_FAILED_TEXT],
  ])('a delete failing with %j reads "%s"', (failure, text) => {
    expect(deleteFailureText(failure)).toBe(text);
  });
  it('error codes come from the answer body', () => expect(errorCode(null)).toBeNull());

  it.each([
    ['th-1', 'http://127.0.0.1:5000/agent/chat?threadId=old#x', 'http://127.0.0.1:5000/agent/chat?threadId=th-1'],
    ['a b/c', 'https://app.example/agent/chat', 'https://app.example/agent/chat?threadId=a%20b%2Fc'],
    ['th-1', 'vantorelle://localhost/agent/chat', null],
    ['local-1', 'https://app.example/agent/chat', null],
  ])('the link of %s on %s', (id, href, link) => {
    expect(taskLink(id, href)).toBe(link);
  });
});
