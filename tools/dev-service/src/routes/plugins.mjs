// Plugins: the marketplace catalog, installs by scope, their components with
// on/off switches, tool server sign-ins and the composer's command list.
//
// A tool server sign-in: POST connections {componentId, returnUrl} answers an
// authorizeUrl on this service (/dev-plugins/authorize); fetching it marks the
// user's connection of that server active and shows a small page (the return
// goes to the web application, which is not part of this service).

import { randomBytes } from 'node:crypto';
import { readBody, sendJson } from '../http-util.mjs';
import { apiSegments, badInput, controlBody, fail, htmlPage, isoAgo, jsonBody, methodNotAllowed, noContent, notFound, serve, storeOf } from './configuration-util.mjs';

export const faultTargets = ['plugins'];

const SCOPES = ['user', 'team', 'org'];
const KINDS = ['agent', 'skill', 'rule', 'mcp'];
const DAY = 86_400_000;

function component(pluginId, kind, name, extra = {}) {
  return { componentId: `${pluginId}:${kind}:${name}`, kind, name, description: extra.description ?? `${name} from ${pluginId}.`, url: '', sourceUrl: `https://github.com/vantorelle-plugins/${pluginId}/blob/main/${kind}s/${name}.md`, ...extra };
}

function seedCatalog() {
  const plugins = [
    {
      id: 'linear', displayName: 'Linear', featured: true, summary: 'Issues and projects from Linear in your tasks.', categories: [{ slug: 'project', name: 'Project management' }],
      components: [
        component('linear', 'mcp', 'linear', { description: 'Reads and updates Linear issues.', setup: 'connect', tools: [
          { name: 'search_issues', description: 'Search issues by text.', destructive: false },
          { name: 'update_issue', description: 'Change an issue\u2019s state or assignee.', destructive: true },
        ] }),
        component('linear', 'skill', 'triage-issue', { command: '/triage-issue' }),
      ],
    },
    {
      id: 'code-review', displayName: 'Code Review Kit', featured: true, summary: 'A reviewer agent, review rules and a checklist skill.', categories: [{ slug: 'quality', name: 'Quality' }],
      components: [
        component('code-review', 'agent', 'reviewer', { model: 'dev-model' }),
        component('code-review', 'rule', 'no-console', { rule: { mode: 'globs', globs: ['*.ts', '*.tsx'] } }),
        component('code-review', 'rule', 'small-functions', { rule: { mode: 'always', globs: [] } }),
        component('code-review', 'skill', 'review-checklist', { command: '/review-checklist' }),
      ],
    },
    {
      id: 'sentry-tools', displayName: 'Crash reports', featured: false, summary: 'Look up crash reports while fixing bugs.', categories: [{ slug: 'observability', name: 'Observability' }],
      components: [component('sentry-tools', 'mcp', 'crashes', { setup: 'admin', tools: [] })],
    },
    {
      id: 'docs-writer', displayName: 'Docs Writer', featured: false, summary: 'Writes and updates documentation.', categories: [{ slug: 'docs', name: 'Documentation' }],
      components: [component('docs-writer', 'agent', 'docs'), component('docs-writer', 'rule', 'plain-english', { rule: { mode: 'manual', globs: [] } })],
    },
  ];
  for (let i = 1; i <= 30; i++) {
    const id = `toolbox-${String(i).padStart(2, '0')}`;
    plugins.push({ id, displayName: `Toolbox ${String(i).padStart(2, '0')}`, featured: false, summary: `Skills for task ${i}.`, categories: [{ slug: 'misc', name: 'Miscellaneous' }], components: [component(id, 'skill', `tool-${i}`, { command: `/tool-${i}` })] });
  }
  return plugins.map((p) => ({ name: p.id, logoUrl: '', verified: p.featured, repositoryUrl: `https://github.com/vantorelle-plugins/${p.id}`, latestVersion: { version: '1.2.0' }, description: `${p.summary}\n\nInstall it for yourself, your team or your organization.`, updatedAt: isoAgo(DAY * 4), ...p }));
}

function createStore() {
  return {
    catalog: seedCatalog(),
    // pluginId -> install
    installs: new Map([
      ['code-review', { pluginId: 'code-review', scope: 'org', removable: false, disabled: new Set() }],
      ['linear', { pluginId: 'linear', scope: 'user', removable: true, disabled: new Set() }],
    ]),
    // componentId -> "active" | "pending"
    connections: new Map(),
    pendingSignIns: new Map(),
    status: { canInstallForTeam: true, canInstallForOrg: true },
    off: false,
  };
}

const stores = new WeakMap();
const storeFor = (ctx) => storeOf(stores, ctx, createStore);

const counts = (plugin) => Object.fromEntries(KINDS.map((kind) => [kind, plugin.components.filter((c) => c.kind === kind).length]));
const catalogItem = (p) => ({ id: p.id, displayName: p.displayName, logoUrl: p.logoUrl, featured: p.featured, counts: counts(p), summary: p.summary });

function installed(store, plugin) {
  const install = store.installs.get(plugin.id);
  if (!install) return null;
  const servers = plugin.components.filter((c) => c.kind === 'mcp').map((c) => ({
    componentId: c.componentId, serverName: c.name, setup: c.setup ?? 'none',
    connection: c.setup === 'connect' ? { status: store.connections.get(c.componentId) ?? 'none' } : null,
  }));
  const status = servers.some((s) => s.setup !== 'none' && s.setup !== 'connect') ? 'needs_admin'
    : servers.some((s) => s.setup === 'connect' && s.connection?.status !== 'active') ? 'needs_connection' : 'ready';
  return { pluginId: plugin.id, name: plugin.name, displayName: plugin.displayName, logoUrl: plugin.logoUrl, scope: install.scope, status, removable: install.removable, servers };
}

function rows(store, kind, withTools) {
  const out = [];
  for (const plugin of store.catalog) {
    const install = store.installs.get(plugin.id);
    if (!install) continue;
    for (const c of plugin.components.filter((x) => x.kind === kind)) {
      const enabled = !install.disabled.has(c.componentId);
      const serverStatus = c.setup === 'connect' ? (store.connections.get(c.componentId) === 'active' ? 'ready' : 'needs_connection') : c.setup && c.setup !== 'none' ? 'needs_admin' : 'ready';
      out.push({
        componentId: c.componentId, plugin: plugin.name, pluginDisplayName: plugin.displayName, logoUrl: plugin.logoUrl, scope: install.scope, name: c.name,
        command: c.command ?? '', model: c.model ?? '', rule: c.rule ?? null,
        server: kind === 'mcp' ? { status: serverStatus, tools: withTools && serverStatus === 'ready' ? c.tools ?? [] : null } : null,
        description: c.description, sourceUrl: c.sourceUrl, canToggle: true, enabled,
      });
    }
  }
  return out;
}

async function plugins(ctx, req, res, rest, url, store) {
  const [first, id, sub, componentId] = rest;
  if (store.off) fail(404, 'plugins_off', 'Plugins are not set up for your organization.');
  switch (first) {
    case 'status':
      if (req.method !== 'GET' || rest.length !== 1) methodNotAllowed(req);
      return sendJson(res, 200, store.status);
    case 'catalog': {
      if (req.method !== 'GET') methodNotAllowed(req);
      if (id !== undefined) {
        const plugin = store.catalog.find((p) => p.id === id);
        if (!plugin) notFound('Plugin');
        const { components, featured, ...detail } = plugin;
        return sendJson(res, 200, {
          ...detail, counts: counts(plugin), install: installed(store, plugin),
          components: components.map(({ componentId: cid, kind, name, description, url: u, sourceUrl }) => ({ componentId: cid, kind, name, description, url: u, sourceUrl })),
        });
      }
      const q = (url.searchParams.get('q') ?? '').trim().toLowerCase();
      const page = Math.max(1, Number(url.searchParams.get('page') ?? 1) || 1);
      const limit = Math.min(100, Math.max(1, Number(url.searchParams.get('limit') ?? 24) || 24));
      const found = store.catalog.filter((p) => !q || p.displayName.toLowerCase().includes(q) || p.summary.toLowerCase().includes(q));
      return sendJson(res, 200, { items: found.slice((page - 1) * limit, page * limit).map(catalogItem), total: found.length });
    }
    case 'installed':
      if (req.method !== 'GET') methodNotAllowed(req);
      return sendJson(res, 200, { items: store.catalog.map((p) => installed(store, p)).filter(Boolean) });
    case 'installs': {
      if (id === undefined) {
        if (req.method !== 'POST') methodNotAllowed(req);
        const body = await jsonBody(req);
        const plugin = store.catalog.find((p) => p.id === body.pluginId);
        if (!plugin) notFound('Plugin');
        if (!SCOPES.includes(body.scope)) badInput('scope', 'scope must be user, team or org');
        if ((body.scope === 'team' && !store.status.canInstallForTeam) || (body.scope === 'org' && !store.status.canInstallForOrg)) {
          fail(403, 'forbidden', 'You cannot install plugins for that scope.');
        }
        store.installs.set(plugin.id, { pluginId: plugin.id, scope: body.scope, removable: body.scope === 'user' || (body.scope === 'team' ? store.status.canInstallForTeam : store.status.canInstallForOrg), disabled: new Set() });
        return sendJson(res, 201, installed(store, plugin));
      }
      const install = store.installs.get(id);
      if (!install) notFound('Install');
      if (sub === undefined && req.method === 'DELETE') {
        const scope = url.searchParams.get('scope') ?? install.scope;
        if (scope !== install.scope) notFound('Install');
        store.installs.delete(id);
        for (const key of [...store.connections.keys()]) if (key.startsWith(`${id}:`)) store.connections.delete(key);
        return noContent(res);
      }
      if (sub === 'components' && componentId !== undefined && rest.length === 4 && req.method === 'PUT') {
        const body = await jsonBody(req);
        if (typeof body.enabled !== 'boolean') badInput('enabled', 'enabled must be true or false');
        const plugin = store.catalog.find((p) => p.id === id);
        if (!plugin.components.some((c) => c.componentId === componentId)) notFound('Component');
        if (body.enabled) install.disabled.delete(componentId);
        else install.disabled.add(componentId);
        return sendJson(res, 200, { componentId, enabled: body.enabled });
      }
      return methodNotAllowed(req);
    }
    case 'connections': {
      if (req.method !== 'POST' || rest.length !== 1) methodNotAllowed(req);
      const body = await jsonBody(req);
      const plugin = store.catalog.find((p) => p.components.some((c) => c.componentId === body.componentId && c.setup === 'connect'));
      if (!plugin || !store.installs.has(plugin.id)) badInput('componentId', 'This tool server does not take a sign-in.');
      if (typeof body.returnUrl !== 'string' || !/^https?:\/\//.test(body.returnUrl)) badInput('returnUrl', 'returnUrl must be an http(s) address');
      const state = randomBytes(12).toString('base64url');
      store.pendingSignIns.set(state, { componentId: body.componentId, returnUrl: body.returnUrl });
      store.connections.set(body.componentId, store.connections.get(body.componentId) === 'active' ? 'active' : 'pending');
      return sendJson(res, 200, { authorizeUrl: `${ctx.info.serverUrl}dev-plugins/authorize?state=${encodeURIComponent(state)}` });
    }
    case 'commands': {
      if (req.method !== 'GET') methodNotAllowed(req);
      const tools = rows(store, 'mcp', false).map((r) => ({ componentId: r.componentId, plugin: r.plugin, pluginDisplayName: r.pluginDisplayName, serverName: r.name, enabled: r.enabled, status: r.server.status }));
      const skills = rows(store, 'skill', false).filter((r) => r.enabled).map((r) => ({ componentId: r.componentId, plugin: r.plugin, name: r.name, command: r.command }));
      const agents = rows(store, 'agent', false).filter((r) => r.enabled).map((r) => ({ componentId: r.componentId, plugin: r.plugin, name: r.name, pluginDisplayName: r.pluginDisplayName }));
      return sendJson(res, 200, { tools, skills, agents });
    }
    case 'components': {
      if (req.method !== 'GET') methodNotAllowed(req);
      const kind = url.searchParams.get('kind');
      if (!KINDS.includes(kind)) fail(400, 'invalid_request', 'kind must be agent, skill, rule or mcp');
      return sendJson(res, 200, { items: rows(store, kind, url.searchParams.get('tools') === '1') });
    }
    default:
      return notFound('Route');
  }
}

async function signInPage(ctx, req, res, url) {
  await readBody(req, 0).catch(() => {});
  const store = storeFor(ctx);
  const pending = store.pendingSignIns.get(url.searchParams.get('state') ?? '');
  if (!pending) {
    htmlPage(res, 400, 'Sign-in failed', 'This sign-in link has expired. Start again from Vantorelle.');
    return;
  }
  store.pendingSignIns.delete(url.searchParams.get('state'));
  store.connections.set(pending.componentId, 'active');
  htmlPage(res, 200, 'Connected', 'You can go back to Vantorelle; its tools reach your next message.');
}

export async function handle(ctx, req, res, path, url) {
  if (path === '/dev-plugins/authorize') {
    await signInPage(ctx, req, res, url);
    return true;
  }
  const rest = apiSegments(path);
  if (!rest || rest[0] !== 'plugins' || rest.length < 2) return false;
  await serve(ctx, 'plugins', req, res, () => plugins(ctx, req, res, rest.slice(1), url, storeFor(ctx)));
  return true;
}

/** POST /_test/plugins {off, canInstallForTeam, canInstallForOrg, setup: {<componentId>: setup}}. */
export async function handleTest(ctx, req, res, sub) {
  if (sub !== '/plugins' || req.method !== 'POST') return false;
  const body = await controlBody(req);
  const store = storeFor(ctx);
  if (typeof body.off === 'boolean') store.off = body.off;
  for (const key of ['canInstallForTeam', 'canInstallForOrg']) if (typeof body[key] === 'boolean') store.status[key] = body[key];
  // A tool server's setup: "connect" makes it one the user signs in to.
  const servers = store.catalog.flatMap((p) => p.components.filter((c) => c.kind === 'mcp'));
  const setups = body.setup !== null && typeof body.setup === 'object' ? Object.entries(body.setup) : [];
  const unknown = setups.filter(([id, setup]) => typeof setup !== 'string' || !servers.some((c) => c.componentId === id));
  if (unknown.length > 0) {
    sendJson(res, 400, { error: { code: 'invalid_request', message: `Not a tool server and its setup: ${unknown.map(([id]) => id).join(', ')}` } });
    return true;
  }
  for (const [id, setup] of setups) servers.find((c) => c.componentId === id).setup = setup;
  sendJson(res, 200, { off: store.off, ...store.status });
  return true;
}

