// The routes the page's shell calls: the current user's profile, the task
// list (pages, status batches, rename, pin, archive, delete with
// "agent_busy"), and /_test/shell/ controls that seed many tasks, change a
// task's status or the profile, or replace the list with described tasks
// (PUT /_test/shell/threads {threads: [{title, status?, minutesAgo?, ...}]}).
// Kept in memory per service start.
//
// Fault targets (POST /_test/faults): "users.me", "threads.list",
// "threads.status", "threads.update", "threads.delete"; e.g.
//   {"threads.update": {"status": 500, "times": 1}}   the next rename, pin or archive fails
//   {"threads.list": {"kind": "slow", "delayMs": 2000}}   task pages answer late

import { randomUUID } from 'node:crypto';
import { readBody, sendJson } from '../http-util.mjs';
import {
  API_BASE_PATH,
  SERVER_BASE_PATH,
  byUpdated,
  fail,
  jsonBody,
  notFound,
  page,
  sendHttpError,
  userOf,
  setThreadSource,
} from '../service-api.mjs';

export const faultTargets = ['users.me', 'threads.list', 'threads.status', 'threads.update', 'threads.delete'];

const STATUS_BATCH = 50;
const ACTIVE = new Set(['pending', 'running', 'busy', 'streaming']);
const THREADS = `${API_BASE_PATH}/threads`;
const CURRENT_USER = `${SERVER_BASE_PATH}/users/me`;
const TEST = '/_test/shell';

const isoAt = (minutesAgo) => new Date(Date.now() - minutesAgo * 60_000).toISOString();

function seedThreads() {
  return [
    { id: 'th-welcome', title: 'Welcome to Vantorelle', status: 'completed', createdAt: isoAt(60), updatedAt: isoAt(30), repositories: ['merrowfeld/demo'], source: 'user' },
    { id: 'th-fix-login', title: 'Fix the login redirect', status: 'running', createdAt: isoAt(20), updatedAt: isoAt(2), repositories: [{ path: 'merrowfeld/web' }], environmentId: 'env-node', environmentName: 'Node 20', source: 'user' },
    { id: 'th-nightly', title: 'New session', status: 'failed', createdAt: isoAt(600), updatedAt: isoAt(500), source: 'automation', automation: { id: 'auto-1', name: 'Nightly triage' } },
  ];
}

function seedProfile() {
  return {
    displayName: 'Dev User',
    email: 'dev@vantorelle.example',
    avatarUrl: null,
    organizationId: '3f0e6a52-7d1b-4c8e-9a44-2b5d7c1e8f90',
    roles: ['admin'],
  };
}

const stores = new WeakMap();
// Other route modules reach the same tasks through the service API's store.
setThreadSource((state) => storeFor(state).threads);

function storeFor(state) {
  let store = stores.get(state);
  if (!store) {
    store = { threads: seedThreads(), profile: seedProfile() };
    stores.set(state, store);
    state.onReset(() => stores.delete(state));
  }
  return store;
}

/** The task records of the service that owns `state` (the agent routes add their threads here). */
export const threadsOf = (state) => storeFor(state).threads;

function seededTasks(body) {
  const count = Number(body.count ?? 0);
  if (!Number.isInteger(count) || count < 0 || count > 20_000) fail(400, 'invalid_request', 'count must be an integer from 0 to 20000');
  const prefix = typeof body.titlePrefix === 'string' ? body.titlePrefix : 'Task';
  const status = typeof body.status === 'string' ? body.status : 'completed';
  const apart = Number(body.minutesApart ?? 1);
  return Array.from({ length: count }, (_, i) => ({
    id: `th-seed-${String(i + 1).padStart(5, '0')}`,
    title: `${prefix} ${i + 1}`,
    status,
    createdAt: isoAt((i + 1) * apart),
    updatedAt: isoAt((i + 1) * apart),
    repositories: [`merrowfeld/repo-${i % 7}`],
    source: 'user',
  }));
}

/** A task described for a test: `minutesAgo` sets its times; the rest is stored as given. */
function describedTask(input, i) {
  if (typeof input !== 'object' || input === null || typeof input.title !== 'string') fail(400, 'invalid_request', 'each thread needs a title');
  const { minutesAgo = i, ...rest } = input;
  return { id: `th-${String(i + 1).padStart(3, '0')}`, status: 'completed', source: 'user', ...rest, createdAt: isoAt(minutesAgo + 5), updatedAt: isoAt(minutesAgo) };
}

async function threads(ctx, req, res, rest, url, store) {
  const [id, sub] = rest;
  if (id === undefined) {
    if (req.method === 'GET') {
      if (await ctx.fault('threads.list', req, res)) return;
      const archived = url.searchParams.get('archived') === 'true';
      const list = store.threads.filter((t) => Boolean(t.archived) === archived).sort(byUpdated);
      const { items, nextCursor } = page(list, url.searchParams, 20);
      sendJson(res, 200, { threads: items, nextCursor });
      return;
    }
    if (req.method === 'POST') {
      const body = await jsonBody(req);
      const now = new Date().toISOString();
      const thread = {
        id: `th-${randomUUID().slice(0, 8)}`,
        title: typeof body.title === 'string' ? body.title : 'New session',
        status: 'pending',
        createdAt: now,
        updatedAt: now,
        repositories: Array.isArray(body.repositories) ? body.repositories : [],
        source: 'user',
      };
      store.threads.push(thread);
      sendJson(res, 201, thread);
      return;
    }
    fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
  }
  if (id === 'status' && sub === undefined) {
    if (req.method !== 'POST') fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
    if (await ctx.fault('threads.status', req, res)) return;
    const body = await jsonBody(req);
    if (!Array.isArray(body.ids) || !body.ids.every((v) => typeof v === 'string')) fail(400, 'invalid_request', 'ids must be a list of thread ids');
    if (body.ids.length > STATUS_BATCH) fail(400, 'invalid_request', `at most ${STATUS_BATCH} ids per request`);
    const found = body.ids.map((tid) => store.threads.find((t) => t.id === tid)).filter(Boolean);
    sendJson(res, 200, { threads: found.map(({ id: tid, status, title }) => ({ id: tid, status, title })) });
    return;
  }
  if (sub !== undefined) notFound('Route');
  const index = store.threads.findIndex((t) => t.id === id);
  if (index < 0) notFound('Thread');
  const thread = store.threads[index];
  switch (req.method) {
    case 'GET':
      sendJson(res, 200, thread);
      return;
    case 'PATCH': {
      if (await ctx.fault('threads.update', req, res)) return;
      const patch = await jsonBody(req);
      if ('title' in patch && (typeof patch.title !== 'string' || patch.title.trim() === '')) fail(400, 'invalid_request', 'title must be a non-empty text');
      for (const key of ['pinned', 'archived']) {
        if (key in patch && typeof patch[key] !== 'boolean') fail(400, 'invalid_request', `${key} must be true or false`);
      }
      if (typeof patch.title === 'string') thread.title = patch.title.trim();
      if (typeof patch.pinned === 'boolean') thread.pinned = patch.pinned;
      if (typeof patch.archived === 'boolean') thread.archived = patch.archived;
      thread.updatedAt = new Date().toISOString();
      sendJson(res, 200, thread);
      return;
    }
    case 'DELETE':
      if (await ctx.fault('threads.delete', req, res)) return;
      if (ACTIVE.has(String(thread.status).toLowerCase())) fail(409, 'agent_busy', 'The agent is still working on this task');
      store.threads.splice(index, 1);
      await readBody(req, 0).catch(() => {});
      res.writeHead(204);
      res.end();
      return;
    default:
      fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
  }
}

async function testControls(req, res, rest, store, state) {
  const route = rest.join('/');
  if (route === 'reset' && req.method === 'POST') {
    await readBody(req, 0);
    stores.delete(state);
    sendJson(res, 200, { ok: true });
    return;
  }
  if (route === 'tasks' && req.method === 'POST') {
    const body = await jsonBody(req);
    const tasks = seededTasks(body);
    store.threads = body.replace === false ? [...store.threads, ...tasks] : tasks;
    sendJson(res, 200, { count: store.threads.length });
    return;
  }
  if (route === 'threads' && req.method === 'PUT') {
    const body = await jsonBody(req);
    if (!Array.isArray(body.threads)) fail(400, 'invalid_request', 'threads must be a list');
    store.threads = body.threads.map(describedTask);
    sendJson(res, 200, { count: store.threads.length });
    return;
  }
  if (route === 'threads' && req.method === 'GET') {
    sendJson(res, 200, { threads: [...store.threads].sort(byUpdated) });
    return;
  }
  if (rest[0] === 'threads' && rest.length === 2 && req.method === 'POST') {
    const thread = store.threads.find((t) => t.id === rest[1]);
    if (!thread) notFound('Thread');
    const body = await jsonBody(req);
    for (const key of ['status', 'title']) if (typeof body[key] === 'string') thread[key] = body[key];
    thread.updatedAt = new Date().toISOString();
    sendJson(res, 200, thread);
    return;
  }
  if (route === 'profile' && req.method === 'POST') {
    const body = await jsonBody(req);
    for (const key of ['displayName', 'email', 'avatarUrl', 'organizationId', 'roles']) {
      if (key in body) store.profile[key] = body[key];
    }
    // Another account: its own id (a test of what one account's page leaves to the next).
    if (typeof body.id === 'string' && body.id !== '') store.profile.id = body.id;
    sendJson(res, 200, store.profile);
    return;
  }
  notFound('Route');
}

export async function handle(ctx, req, res, path, url) {
  const store = () => storeFor(ctx.state);
  const split = (prefix) => path.slice(prefix.length + 1).split('/').filter((part) => part !== '').map(decodeURIComponent);
  try {
    if (path === THREADS || path.startsWith(`${THREADS}/`)) {
      await userOf(req, ctx);
      await threads(ctx, req, res, split(THREADS), url, store());
      return true;
    }
    if (path === CURRENT_USER) {
      if (req.method !== 'GET') fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
      const user = await userOf(req, ctx);
      if (await ctx.fault('users.me', req, res)) return true;
      sendJson(res, 200, { result: { id: user.id, ...store().profile } });
      return true;
    }
    if (path.startsWith(`${TEST}/`)) {
      await testControls(req, res, split(TEST), store(), ctx.state);
      return true;
    }
  } catch (err) {
    await sendHttpError(req, res, err);
    return true;
  }
  return false;
}
