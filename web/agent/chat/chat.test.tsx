// The chat page's own rules: a late answer for an abandoned pane, the hand-off
// to the task hooks, the home lists, the notices and the header.
import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { threadsStore } from '../../shell';
import type { TaskRow } from '../../shell';
import { DEFAULT_AGENT } from '../composer/agents';
import { readModel, type Model } from '../composer/models';
import { readRepository, type RepositoryEntry } from '../composer/repositories';
import { pluginSyncStore } from '../session/pluginSync';
import { ChatHeader } from './ChatHeader';
import { adoptCreatedTask, agentPlaceholder, lastAgentOf } from './ChatScreen';
import { homeLists } from './HomeLists';
import { backgroundNoticeText, PluginNotice, readPluginNotice } from './Notices';
import { startTarget, submitArgs, whereOf } from './target';

afterEach(cleanup);

describe('the new-task generation', () => {
  it('adopts the created task only while its pane is the current one', () => {
    const store = threadsStore();
    const navigate = vi.fn();
    const old = store.getState().newChatGeneration;
    store.getState().openHome();
    expect(adoptCreatedTask('t-late', old, navigate)).toBe(false);
    expect(store.getState().selectedThreadId).toBeNull();
    expect(navigate).not.toHaveBeenCalled();

    const current = store.getState().newChatGeneration;
    expect(adoptCreatedTask('t-now', current, navigate)).toBe(true);
    expect(store.getState()).toMatchObject({ selectedThreadId: 't-now', activeCreatedThreadId: 't-now' });
    expect(navigate).toHaveBeenCalledWith('/agent/chat?threadId=t-now', { replace: true });
  });
});

const model = readModel({ modelName: 'm', supportedEfforts: ['high'] }) as Model;
const repo = (name: string) => readRepository({ owner: 'acme', name, cloneUrl: `https://github.com/acme/${name}.git` }) as RepositoryEntry;

describe('the hand-off to the task hooks', () => {
  it('turns each configuration into its start target', () => {
    expect(startTarget(null)).toBeNull();
    expect(
      startTarget({ kind: 'local', folder: { path: '/w/shop', name: 'shop' }, approvalMode: 'manual', model, agentSelection: DEFAULT_AGENT, reasoningEffort: 'high' }),
    ).toEqual({ kind: 'local', folder: { path: '/w/shop', name: 'shop' }, approvalMode: 'manual', model, agentSelection: DEFAULT_AGENT, reasoningEffort: 'high' });
    expect(
      startTarget({
        kind: 'repository',
        repository: repo('web'),
        branch: 'main',
        repositories: [{ repository: repo('web'), branch: 'main' }, { repository: repo('api'), branch: null }],
        model,
        agentSelection: DEFAULT_AGENT,
        approvalMode: 'auto',
        reasoningEffort: null,
      }),
    ).toMatchObject({
      kind: 'repository',
      repository: { cloneUrl: 'https://github.com/acme/web.git' },
      branch: 'main',
      repositories: [{ cloneUrl: 'https://github.com/acme/web.git', branch: 'main' }, { cloneUrl: 'https://github.com/acme/api.git', branch: null }],
      approvalMode: 'auto',
    });
    expect(
      startTarget({ kind: 'environment', environment: { id: 'env-node', name: 'Node 20', description: 'x' }, model, agentSelection: DEFAULT_AGENT, approvalMode: 'auto', reasoningEffort: null }),
    ).toMatchObject({ kind: 'environment', environment: { id: 'env-node', name: 'Node 20' } });
  });

  it('passes the text, files, images and extras on', () => {
    const file = new File(['x'], 'a.txt', { type: 'text/plain' });
    const args = submitArgs({ text: '/triage', files: { refs: [], files: [file] }, images: [], asks: { skill: { name: 'triage' } } });
    expect(args).toEqual({ text: '/triage', images: [], files: { refs: [], files: [file] }, asks: { skill: { name: 'triage' } } });
    expect('asks' in submitArgs({ text: 'x', files: { refs: [], files: [] }, images: [] })).toBe(false);
  });

  it('offers the agent placeholders and starts from the last agent of the task', () => {
    expect(agentPlaceholder({ kind: 'system', slug: 'ask' })).toBe('Ask a question about your codebase…');
    expect(agentPlaceholder({ kind: 'system', slug: 'plan' })).toBe('Describe what you want to plan or implement…');
    expect(agentPlaceholder(DEFAULT_AGENT)).toBeNull();
    const human = (metadata: Record<string, unknown>) => ({ id: 'h', role: 'human' as const, parts: [], createdAt: 0, metadata });
    expect(lastAgentOf([human({ agent_slug: 'plan' }), human({ agent_slug: 'plugin:kit/docs' })])).toEqual({ kind: 'plugin', plugin: 'kit', name: 'docs' });
    expect(lastAgentOf([human({})])).toBeNull();
  });
});

const task = (id: string, fields: Partial<TaskRow>): TaskRow => ({ id, title: id, updatedAt: '2026-01-01T00:00:00Z', status: 'completed', ...fields });

describe('the home lists', () => {
  it('puts tasks that need the user first, then those in progress, then the five newest others', () => {
    const tasks = [
      task('waiting', { status: 'interrupted' }),
      task('running', { status: 'running' }),
      task('pr', { status: 'awaiting_pr_metadata' }),
      task('streaming', { status: 'idle', localStreaming: true }),
      ...Array.from({ length: 7 }, (_, i) => task(`done-${String(i)}`, { updatedAt: `2026-01-0${String(i + 1)}T00:00:00Z` })),
    ];
    const lists = homeLists(tasks);
    expect(lists.needsYou.map((t) => t.id)).toEqual(['waiting', 'pr']);
    expect(lists.inProgress.map((t) => t.id)).toEqual(['running', 'streaming']);
    expect(lists.recent.map((t) => t.id)).toEqual(['done-6', 'done-5', 'done-4', 'done-3', 'done-2']);
  });

  it('says where a task runs', () => {
    expect(whereOf(task('a', { runtime: 'local', localFolder: { path: '/w/shop', name: 'shop' } }))).toEqual({ kind: 'local', text: 'shop', detail: '/w/shop' });
    expect(whereOf(task('b', { environmentId: 'e' }))).toEqual({ kind: 'environment', text: 'Environment' });
    expect(whereOf(task('c', { environmentId: 'e', environmentName: 'Node 20' }))?.text).toBe('Node 20');
    expect(whereOf(task('d', { repository: 'git@github.com:team/app.git' }))).toEqual({ kind: 'repository', text: 'app', detail: 'team/app' });
    expect(whereOf(task('e', {}))).toBeNull();
  });
});

describe('the header', () => {
  it('shows the status, title, where it runs, and the openers', () => {
    const onExpand = vi.fn();
    const onOpen = vi.fn();
    render(<ChatHeader task={task('t', { title: '', status: 'running', repository: 'https://github.com/acme/web.git' })} sidebarCollapsed onExpandSidebar={onExpand} onOpenWorkspace={onOpen} />);
    expect(screen.getByRole('heading').textContent).toBe('Untitled task');
    expect(screen.getByRole('img', { name: 'Running' })).toBeTruthy();
    expect(screen.getByTitle('acme/web').textContent).toBe('web');
    fireEvent.click(screen.getByRole('button', { name: 'Open sidebar' }));
    fireEvent.click(screen.getByRole('button', { name: 'Open workspace' }));
    expect([onExpand.mock.calls.length, onOpen.mock.calls.length]).toEqual([1, 1]);
    cleanup();
    render(<ChatHeader task={null} sidebarCollapsed={false} onExpandSidebar={onExpand} />);
    expect(screen.getByRole('heading').textContent).toBe('New task');
    expect(screen.queryByRole('button')).toBeNull();
  });
});

describe('the notices', () => {
  it('counts background updates', () => {
    expect(backgroundNoticeText(1)).toBe('1 background update is waiting for the agent.');
    expect(backgroundNoticeText(3)).toBe('3 background updates are waiting for the agent.');
  });

  it('sums up the plugins and lists the servers that are not ready', () => {
    const notice = readPluginNotice({
      revision: 'r2',
      plugins: [
        { name: 'linear', skills: 1, agents: 0, rules: 0, servers: 1 },
        { name: 'code-review', skills: ['a', 'b'], agents: ['reviewer'], rules: 1, servers: 0 },
      ],
      notReady: [
        { server: 'linear', componentId: 'c-linear', setup: 'connect' },
        { server: 'crashes', componentId: 'c-crashes', setup: 'admin' },
      ],
      stale: true,
    });
    expect(notice.summary).toBe('Plugins: linear, code-review · 3 skills · 1 agent · 1 rule · 1 tool server');
    expect(notice.notReady).toEqual([
      { server: 'linear', componentId: 'c-linear', connect: true },
      { server: 'crashes', componentId: 'c-crashes', connect: false },
    ]);
    expect(notice.stale).toBe(true);
  });

  it('shows the plugin notice only when something changed or a server is not ready, and dismisses it', () => {
    const payload = { revision: 'r', plugins: [{ name: 'kit', skills: 2 }], notReady: [] };
    pluginSyncStore.getState().put('t1', payload, false);
    const view = render(<PluginNotice threadId="t1" plugins={null} />);
    expect(view.container.textContent).toBe('');
    pluginSyncStore.getState().put('t1', payload, true);
    view.rerender(<PluginNotice threadId="t1" plugins={null} />);
    expect(screen.getByRole('status', { name: 'Plugins' }).textContent).toContain('Plugins: kit · 2 skills');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss plugins' }));
    expect(view.container.textContent).toBe('');
    pluginSyncStore.getState().put('t1', { ...payload, notReady: [{ server: 'crashes', setup: 'admin' }] }, false);
    view.rerender(<PluginNotice threadId="t1" plugins={null} />);
    expect(screen.getByRole('status').textContent).toContain('crashes is waiting for an admin to set it up');
  });
});
