import { describe, expect, it } from 'vitest';
import type { Connection } from '../shared/connections';
import { newEventTrigger, removeTrigger, toggleRepository, toolNote, toolOptions, whereConnection } from './builder';
import { readCatalog } from './catalog';
import type { Target } from './definition';

const catalog = readCatalog({
  apps: [
    { id: 'gitlab', name: 'GitLab', category: 'git', connected: false, events: [], actions: [{ id: 'gitlab.add_label', label: 'Add a label' }] },
    { id: 'github', name: 'GitHub', category: 'git', connected: true, events: [], actions: [{ id: 'github.add_label', label: 'Add a label' }] },
    { id: 'slack', name: 'Slack', category: 'chat', connected: true, events: [], actions: [{ id: 'slack.post', label: 'Post' }] },
  ],
  tools: [{ type: 'memories', label: 'Memory', available: true }, { type: 'pr.comment', label: 'Comment', available: true }, { type: 'x', label: 'X', available: false }],
});

describe('the builder', () => {
  it('reads only objects from the catalog\u2019s lists: an array among the events or actions is no entry', () => {
    const read = readCatalog({
      apps: [{ id: 'github', name: 'GitHub', category: 'git', events: [['pull_request.opened'], { id: 'pull_request.opened', label: 'Pull request opened', fields: [[], { id: 'base', label: 'Base', kind: 'string' }] }], actions: [[]] }],
    });
    expect(read.apps[0]?.events).toEqual([{ id: 'pull_request.opened', label: 'Pull request opened', fields: [{ id: 'base', label: 'Base', kind: 'string' }] }]);
    expect(read.apps[0]?.actions).toEqual([]);
  });

  it('adds code events on the first connected git app, scoped to the first repository', () => {
    const target: Target = { kind: 'repos', repos: [{ url: 'https://github.com/acme/web.git' }] };
    expect(newEventTrigger(catalog, target)).toEqual({ type: 'event', app: 'github', events: ['pull_request.opened'], scope: { repo: 'acme/web' } });
    expect(newEventTrigger(null, { kind: 'none' })).toEqual({ type: 'event', app: 'github', events: ['pull_request.opened'] });
  });

  it('keeps the last trigger', () => {
    expect(removeTrigger([{ type: 'webhook' }], 0)).toEqual([{ type: 'webhook' }]);
    expect(removeTrigger([{ type: 'webhook' }, { type: 'schedule', cron: '0 9 * * *', timezone: 'UTC' }], 0)).toEqual([{ type: 'schedule', cron: '0 9 * * *', timezone: 'UTC' }]);
  });

  const connections: Connection[] = [
    { id: 'gl', provider: 'gitlab', isActive: true },
    { id: 'gh', provider: 'github', isActive: true },
    { id: 'gt', provider: 'gitea', isActive: true, host: 'gitea.acme.dev' },
  ];
  it.each<[string, Target, string | undefined]>([
    ['the host of the first repository', { kind: 'repos', repos: [{ url: 'https://gitea.acme.dev/team/app.git' }] }, 'gt'],
    ['the provider of a public host', { kind: 'repos', repos: [{ url: 'https://github.com/acme/web.git' }] }, 'gh'],
    ['the event trigger\u2019s app', { kind: 'none' }, 'gh'],
  ])('searches through %s', (_, target, id) => {
    expect(whereConnection(connections, target, [{ type: 'event', app: 'github', events: [] }])?.id).toBe(id);
  });

  it('falls back to the first connection', () => {
    expect(whereConnection(connections, { kind: 'none' }, [])?.id).toBe('gl');
    expect(whereConnection([], { kind: 'none' }, [])).toBeUndefined();
  });

  it('toggles repositories by owner/name, up to 10; removing the last one leaves no target', () => {
    const web = { cloneUrl: 'https://github.com/acme/web.git', label: 'acme/web', defaultBranch: 'main' };
    const one = toggleRepository({ kind: 'none' }, web);
    expect(one).toEqual({ kind: 'repos', repos: [{ url: 'https://github.com/acme/web.git', branch: 'main' }] });
    expect(toggleRepository(one, { ...web, label: 'ACME/Web' })).toEqual({ kind: 'none' });
    let many: Target = { kind: 'none' };
    for (let i = 0; i < 11; i++) many = toggleRepository(many, { cloneUrl: `https://github.com/acme/r${String(i)}.git`, label: `acme/r${String(i)}`, defaultBranch: '' });
    expect(many.kind === 'repos' && many.repos.length).toBe(10);
  });

  it('offers available tools and git app actions once, without the chosen ones', () => {
    expect(toolOptions(catalog, [{ type: 'memories' }])).toEqual([
      { type: 'pr.comment', label: 'Comment' },
      { type: 'gitlab.add_label', label: 'GitLab: Add a label' },
      { type: 'github.add_label', label: 'GitHub: Add a label' },
    ]);
  });

  it('warns about a PR comment without an event trigger, and tools the service marks not ready', () => {
    expect(toolNote({ type: 'pr.comment' }, { triggers: [] }, null, catalog)).toEqual({ label: 'Comment on the PR', note: 'needs a pull request trigger', warning: true });
    expect(toolNote({ type: 'memories' }, { triggers: [] }, null, catalog)).toEqual({ label: 'Memory', note: 'remembers across runs', warning: false });
    expect(toolNote({ type: 'pr.comment' }, { triggers: [{ type: 'event', app: 'github', events: ['pull_request.opened'], filters: [] }] }, null, catalog)).toEqual({ label: 'Comment on the PR', note: "as the organization's bot", warning: false });
    expect(toolNote({ type: 'github.add_label' }, { triggers: [] }, { toolStatus: [{ type: 'github.add_label', ready: false, reason: 'install the GitHub app' }] }, catalog))
      .toEqual({ label: 'GitHub: Add a label', note: 'install the GitHub app', warning: true });
  });
});
