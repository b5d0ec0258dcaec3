// Background work of cloud tasks: what an agent run left running (sub-agents
// and shell commands), with their output, stop and the hand-back of waiting
// updates to the agent. Kept in memory per service start; "th-fix-login" starts
// with a running command, a sub-agent waiting for an answer and a finished one.
//
//   GET  {api}/threads/:id/tasks                     {"tasks": [record, ...]} by start time
//   GET  {api}/threads/:id/tasks/:task/output        {"id", "available", "text", "truncated", "outputFile": null}
//                                                    ?maxChars=N keeps the last N characters
//   POST {api}/threads/:id/tasks/:task/stop          {"stopped": true}; 409 "conflict" when it already ended
//   POST {api}/threads/:id/background/continue       {"continued": n}; 409 "conflict" when nothing waits
//
// A record: {id, kind "command" | "subagent", threadId, title, status, detail,
// taskThreadId?, outputFile, startedAt, endedAt, activity?, recentSteps?,
// filesChanged?}. A running command's output grows by one line a second.
//
// Test controls: POST /_test/background/tasks {threadId, task} adds or replaces
// one record (task.id required), {threadId, tasks: []} replaces a thread's
// list; POST /_test/background/reset forgets everything.
// Fault targets: "background.list", "background.output", "background.stop".

import { readBody, sendJson } from '../http-util.mjs';
import { API_BASE_PATH, fail, jsonBody, notFound, sendHttpError, userOf } from '../service-api.mjs';

export const faultTargets = ['background.list', 'background.output', 'background.stop'];

const THREADS = `${API_BASE_PATH}/threads`;
const TEST = '/_test/background';
const STATUSES = new Set(['running', 'waiting', 'completed', 'failed', 'stopped']);
const MAX_OUTPUT_LINES = 5_000;

const isoAt = (secondsAgo) => new Date(Date.now() - secondsAgo * 1000).toISOString();

function seed() {
  const thread = 'th-fix-login';
  return new Map([
    [thread, [
      {
        id: 'bg-dev-server', kind: 'command', threadId: thread, title: 'npm run dev -- --port 5173', status: 'running',
        detail: null, outputFile: '/tmp/bg-dev-server.log', startedAt: isoAt(95), endedAt: null,
        activity: 'Serving on http://localhost:5173', output: ['> web@1.0.0 dev', '> vite --port 5173', '', '  VITE v6 ready in 412 ms', '  ➜  Local: http://localhost:5173/'],
      },
      {
        id: 'bg-review', kind: 'subagent', threadId: thread, title: 'Review the redirect handling', status: 'waiting',
        detail: 'Approval to run the end-to-end suite', taskThreadId: 'th-review-1', outputFile: null, startedAt: isoAt(80), endedAt: null,
        activity: null, recentSteps: ['Read src/auth/redirect.ts', 'Searched for "returnTo"', 'Ran the unit tests'], filesChanged: ['src/auth/redirect.ts'],
      },
      {
        id: 'bg-lint', kind: 'command', threadId: thread, title: 'npm run lint', status: 'completed',
        detail: 'exit 0', outputFile: null, startedAt: isoAt(300), endedAt: isoAt(288), output: ['> web@1.0.0 lint', '> eslint .', '', '✔ No problems found.'],
      },
    ]],
  ]);
}

const stores = new WeakMap();
function storeFor(state) {
  let store = stores.get(state);
  if (!store) {
    store = { byThread: seed(), waiting: new Map([['th-fix-login', 1]]) };
    stores.set(state, store);
    state.onReset(() => stores.delete(state));
  }
  return store;
}

/** The output a record has now: a running command adds one line per second since it started. */
function outputOf(task) {
  const lines = [...(task.output ?? [])];
  if (task.kind === 'command' && task.status === 'running') {
    const seconds = Math.floor((Date.now() - Date.parse(task.startedAt)) / 1000);
    for (let i = 1; i <= Math.min(seconds, MAX_OUTPUT_LINES); i += 1) lines.push(`[${String(i).padStart(4)}s] GET /src/main.tsx 200`);
  }
  return lines.join('\n');
}

function publicRecord(task) {
  const { output: _output, ...record } = task;
  return record;
}

function validTask(threadId, task) {
  if (typeof task !== 'object' || task === null) fail(400, 'invalid_request', 'task must be an object');
  if (typeof task.id !== 'string' || task.id === '') fail(400, 'invalid_request', 'task.id is required');
  if (!STATUSES.has(task.status)) fail(400, 'invalid_request', `task.status must be one of ${[...STATUSES].join(', ')}`);
  return {
    kind: task.kind === 'subagent' ? 'subagent' : 'command',
    title: task.id,
    detail: null,
    outputFile: null,
    startedAt: new Date().toISOString(),
    endedAt: null,
    ...task,
    threadId,
  };
}

const byStart = (a, b) => (a.startedAt < b.startedAt ? -1 : a.startedAt > b.startedAt ? 1 : 0);

async function threadRoutes(ctx, req, res, rest, url, store) {
  const [threadId, what, taskId, action] = rest;
  const tasks = store.byThread.get(threadId) ?? [];
  if (what === 'tasks' && rest.length === 2) {
    if (req.method !== 'GET') fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
    if (await ctx.fault('background.list', req, res)) return;
    sendJson(res, 200, { tasks: [...tasks].sort(byStart).map(publicRecord) });
    return;
  }
  if (what === 'background' && taskId === 'continue' && rest.length === 3) {
    if (req.method !== 'POST') fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
    await jsonBody(req);
    const waiting = store.waiting.get(threadId) ?? 0;
    if (waiting === 0) fail(409, 'conflict', 'No background updates are waiting');
    store.waiting.set(threadId, 0);
    sendJson(res, 200, { continued: waiting });
    return;
  }
  if (what !== 'tasks' || rest.length !== 4) notFound('Route');
  const task = tasks.find((t) => t.id === taskId);
  if (!task) notFound('Task');
  if (action === 'output' && req.method === 'GET') {
    if (await ctx.fault('background.output', req, res)) return;
    if (task.kind !== 'command') {
      sendJson(res, 200, { id: task.id, available: false, text: '', truncated: false, outputFile: null });
      return;
    }
    let text = outputOf(task);
    const maxChars = Number(url.searchParams.get('maxChars'));
    let truncated = false;
    if (Number.isInteger(maxChars) && maxChars > 0 && text.length > maxChars) {
      text = text.slice(text.length - maxChars);
      truncated = true;
    }
    sendJson(res, 200, { id: task.id, available: true, text, truncated, outputFile: null });
    return;
  }
  if (action === 'stop' && req.method === 'POST') {
    if (await ctx.fault('background.stop', req, res)) return;
    await jsonBody(req);
    if (task.status !== 'running' && task.status !== 'waiting') fail(409, 'conflict', 'The task already ended');
    if (task.kind === 'command') task.output = outputOf(task).split('\n');
    task.status = 'stopped';
    task.activity = null;
    task.endedAt = new Date().toISOString();
    sendJson(res, 200, { stopped: true });
    return;
  }
  fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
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
    if (typeof body.threadId !== 'string' || body.threadId === '') fail(400, 'invalid_request', 'threadId is required');
    if (Array.isArray(body.tasks)) {
      store.byThread.set(body.threadId, body.tasks.map((task) => validTask(body.threadId, task)));
    } else {
      const task = validTask(body.threadId, body.task);
      const list = (store.byThread.get(body.threadId) ?? []).filter((t) => t.id !== task.id);
      store.byThread.set(body.threadId, [...list, task]);
    }
    if (Number.isInteger(body.waiting) && body.waiting >= 0) store.waiting.set(body.threadId, body.waiting);
    sendJson(res, 200, { tasks: (store.byThread.get(body.threadId) ?? []).map(publicRecord) });
    return;
  }
  notFound('Route');
}

export async function handle(ctx, req, res, path, url) {
  const split = (prefix) => path.slice(prefix.length + 1).split('/').filter((part) => part !== '').map(decodeURIComponent);
  try {
    if (path.startsWith(`${THREADS}/`)) {
      const rest = split(THREADS);
      // Only the background routes of a thread; the thread itself is another module's.
      if (rest[1] !== 'tasks' && rest[1] !== 'background') return false;
      // A thread without background records here is left to the agent routes, which keep its runs' tasks.
      if (!storeFor(ctx.state).byThread.has(rest[0]) && !storeFor(ctx.state).waiting.has(rest[0])) return false;
      await userOf(req, ctx);
      await threadRoutes(ctx, req, res, rest, url, storeFor(ctx.state));
      return true;
    }
    if (path.startsWith(`${TEST}/`)) {
      await testControls(req, res, split(TEST), storeFor(ctx.state), ctx.state);
      return true;
    }
  } catch (err) {
    await sendHttpError(req, res, err);
    return true;
  }
  return false;
}
