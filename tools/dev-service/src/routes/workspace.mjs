// The cloud workspace of cloud tasks: the IDE session route of the API, and a
// stand-in for the cloud workspace bridge (tickets, the events socket with
// hello/resume and its close codes, file REST routes) with the task's changes
// and pull requests. Everything is in memory; /_test/ide/ steers it.

import { randomBytes, randomUUID } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { structuredPatch } from 'diff';
import { WebSocketServer } from 'ws';
import { API_PREFIX } from '../api.mjs';
import { bearerToken, readBody, sendJson } from '../http-util.mjs';
import { redeemTicket } from './terminals.mjs';

const THREAD_ROUTE = new RegExp(`^${API_PREFIX}/v1/threads/([^/]+)/(workspace/ide-session|changes|changes/file|pull-request)$`);
const BRIDGE_ROUTE = /^\/v1\/workspaces\/([^/]+)\/(ide\/files(?:\/(?:tree|content|raw|mkdir|rename))?)$/;
const TICKETS_ROUTE = /^\/v1\/workspaces\/([^/]+)\/ide\/tickets$/;
const ROOT = '/workspace';
const REPO = `${ROOT}/app`;
const MAX_TEXT = 5 * 1024 * 1024;
const MAX_RAW = 90 * 1024 * 1024;
const EVENT_LOG = 1000;
const HEAVY = new Set(['node_modules', '.venv', '.next', 'target', 'vendor', 'dist', 'build']);

const enc = (text) => Buffer.from(text, 'utf8');

/**
 * The bridge URL sessions name unless a test sets one: the staging bridge host, which the page's
 * content security policy admits (tests map it to this service with their browser's host rules).
 * Without the deployment file, the service's own HTTPS origin.
 */
function defaultBridgeUrl() {
  try {
    const deployment = JSON.parse(readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..', 'manifest', 'deployment.json'), 'utf8'));
    return typeof deployment.bridge_staging === 'string' ? `https://${deployment.bridge_staging}` : null;
  } catch {
    return null;
  }
}
const DEFAULT_BRIDGE_URL = defaultBridgeUrl();
const b64url = (value) => Buffer.from(JSON.stringify(value)).toString('base64url');

function seedFiles() {
  return {
    'README.md': '# Demo app\n\nA small app the agent works on.\n',
    'package.json': '{\n  "name": "demo-app",\n  "version": "1.0.0",\n  "type": "module"\n}\n',
    'src/main.ts': "import { greet } from './greet';\n\nconsole.log(greet('world'));\n",
    'src/greet.ts': "export function greet(name: string): string {\n  return `Hello, ${name}!`;\n}\n",
    'src/lib/util.ts': 'export const twice = (n: number) => n * 2;\n',
    'docs/notes.txt': 'first line\nsecond line\n',
  };
}

/** A file tree below "/workspace/app", with a base copy that the changes are measured against. */
class Workspace {
  constructor(threadId) {
    this.threadId = threadId;
    this.id = `ws-${threadId}`;
    this.files = new Map();
    this.folders = new Set([ROOT, REPO]);
    this.lock = { holder: null };
    this.seq = 0;
    this.log = [];
    this.sockets = new Set();
    for (const [rel, text] of Object.entries(seedFiles())) this.put(`${REPO}/${rel}`, enc(text));
    this.base = new Map([...this.files].map(([path, file]) => [path, file.bytes]));
  }

  put(path, bytes) {
    const parts = path.split('/');
    for (let i = 2; i < parts.length; i += 1) this.folders.add(parts.slice(0, i).join('/'));
    const previous = this.files.get(path);
    let mtime = BigInt(Date.now()) * 1_000_000n;
    if (previous && previous.mtime >= mtime) mtime = previous.mtime + 100n;
    this.files.set(path, { bytes, mtime });
  }

  etag(path) {
    const file = this.files.get(path);
    return file ? `"${file.mtime}-${file.bytes.length}"` : '';
  }

  /** Sends an event frame to every socket of the workspace and keeps it for resumes. */
  emit(frame) {
    this.seq += 1;
    const event = { ...frame, seq: this.seq };
    this.log.push(event);
    if (this.log.length > EVENT_LOG) this.log.shift();
    const text = JSON.stringify(event);
    for (const socket of this.sockets) if (socket.readyState === 1) socket.send(text);
  }

  changed(events) {
    this.emit({ type: 'files.changed', events });
    this.emit({ type: 'git.changed', repos: [REPO] });
  }
}

class HttpError extends Error {
  constructor(status, code, message, extra = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.extra = extra;
  }
}

const fail = (status, code, message, extra) => {
  throw new HttpError(status, code, message, extra);
};

function isHidden(path) {
  return path.split('/').includes('.git');
}

function naturalCompare(a, b) {
  return a.localeCompare(b, undefined, { numeric: true, sensitivity: 'base' }) || (a < b ? -1 : a > b ? 1 : 0);
}

function checkPath(path) {
  if (typeof path !== 'string' || !path.startsWith('/')) fail(400, 'bad_request', `${path} is not an absolute path`);
  if (path.split('/').includes('..')) fail(400, 'bad_request', `${path} contains ".."`);
  const clean = path.replace(/\/+$/, '') || '/';
  if (clean !== ROOT && !clean.startsWith(`${ROOT}/`)) fail(403, 'outside_root', `${path} is outside the folder`);
  return clean;
}

const looksBinary = (bytes) => bytes.subarray(0, 8192).includes(0);

function isUtf8(bytes) {
  try {
    new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    return true;
  } catch {
    return false;
  }
}

/** The unified diff of one file, as git writes it. */
function fileDiff(rel, before, after, context) {
  const header = [`diff --git a/${rel} b/${rel}`];
  if (!before) header.push('new file mode 100644');
  if (!after) header.push('deleted file mode 100644');
  const oldBytes = before ?? Buffer.alloc(0);
  const newBytes = after ?? Buffer.alloc(0);
  if (looksBinary(oldBytes) || looksBinary(newBytes) || !isUtf8(oldBytes) || !isUtf8(newBytes)) {
    header.push(`Binary files ${before ? `a/${rel}` : '/dev/null'} and ${after ? `b/${rel}` : '/dev/null'} differ`);
    return { text: `${header.join('\n')}\n`, insertions: null, deletions: null };
  }
  const patch = structuredPatch(`a/${rel}`, `b/${rel}`, oldBytes.toString('utf8'), newBytes.toString('utf8'), '', '', { context });
  const lines = [...header, before ? `--- a/${rel}` : '--- /dev/null', after ? `+++ b/${rel}` : '+++ /dev/null'];
  let insertions = 0;
  let deletions = 0;
  for (const hunk of patch.hunks) {
    const range = (start, count) => (count === 1 ? `${start}` : `${start},${count}`);
    lines.push(`@@ -${range(hunk.oldLines === 0 ? 0 : hunk.oldStart, hunk.oldLines)} +${range(hunk.newLines === 0 ? 0 : hunk.newStart, hunk.newLines)} @@`);
    for (const line of hunk.lines) {
      if (line.startsWith('+')) insertions += 1;
      else if (line.startsWith('-')) deletions += 1;
      lines.push(line);
    }
  }
  return { text: `${lines.join('\n')}\n`, insertions, deletions };
}

function changedFiles(ws) {
  const paths = [...new Set([...ws.base.keys(), ...ws.files.keys()])].filter((p) => p.startsWith(`${REPO}/`)).sort();
  const files = [];
  for (const path of paths) {
    const before = ws.base.get(path);
    const after = ws.files.get(path)?.bytes;
    if (before && after && before.equals(after)) continue;
    const rel = path.slice(REPO.length + 1);
    const diff = fileDiff(rel, before, after, 3);
    files.push({ path: rel, insertions: diff.insertions, deletions: diff.deletions, status: !before ? 'added' : !after ? 'deleted' : 'modified' });
  }
  return files;
}

export function createWorkspaceRoutes() {
  const services = new WeakMap();

  function service(ctx) {
    let s = services.get(ctx.state);
    if (s) return s;
    s = {
      workspaces: new Map(),
      sessions: new Map(),
      ticketTokens: new Map(),
      faults: new Map(),
      config: { bridgeUrl: null, tokenTtlMs: 3_600_000, refreshAfterMs: 3_000_000 },
      pullRequests: 0,
      requests: [],
    };
    ctx.state.onReset(() => {
      for (const ws of s.workspaces.values()) for (const socket of ws.sockets) socket.terminate();
      s.workspaces.clear();
      s.sessions.clear();
      s.faults.clear();
      s.config = { bridgeUrl: null, tokenTtlMs: 3_600_000, refreshAfterMs: 3_000_000 };
      s.requests = [];
      s.ticketTokens.clear();
    });
    services.set(ctx.state, s);
    return s;
  }

  function workspaceOf(s, threadId) {
    let ws = s.workspaces.get(threadId);
    if (!ws) {
      ws = new Workspace(threadId);
      s.workspaces.set(threadId, ws);
    }
    return ws;
  }

  function takeFault(s, target) {
    const fault = s.faults.get(target);
    if (!fault) return null;
    if (fault.times !== undefined) {
      fault.times -= 1;
      if (fault.times <= 0) s.faults.delete(target);
    }
    return fault;
  }

  function sendFault(res, fault) {
    if (fault.kind === 'drop') {
      res.socket?.destroy();
      return;
    }
    sendJson(res, fault.status ?? 500, fault.body ?? { error: { code: 'error', message: `injected fault (${fault.status ?? 500})` } });
  }

  function issueSession(s, threadId, info) {
    const ws = workspaceOf(s, threadId);
    const sid = `sid-${randomUUID()}`;
    const expiresAt = Date.now() + s.config.tokenTtlMs;
    const token = `${b64url({ alg: 'none', typ: 'JWT' })}.${b64url({ sid, ws: ws.id, exp: Math.floor(expiresAt / 1000) })}.${randomBytes(16).toString('base64url')}`;
    s.sessions.set(token, { sid, workspaceId: ws.id, expiresAt });
    const bridgeUrl = s.config.bridgeUrl ?? DEFAULT_BRIDGE_URL ?? info.tlsServerUrl.replace(/\/$/, '');
    return {
      bridge_url: bridgeUrl,
      workspace_id: ws.id,
      token,
      expires_at: new Date(expiresAt).toISOString(),
      refresh_after: new Date(Date.now() + Math.min(s.config.refreshAfterMs, s.config.tokenTtlMs)).toISOString(),
      scopes: ['files:read', 'files:write', 'terminal', 'terminal:write'],
      capabilities: { terminal: true, watch: true, git: true, ports: false },
      root: ROOT,
      repos: [{ path: REPO, slug: 'app', primary: true, base_branch: 'main' }],
      protocol: 1,
    };
  }

  function workspaceById(s, id) {
    for (const ws of s.workspaces.values()) if (ws.id === id) return ws;
    return null;
  }

  function authorise(s, req, wsId) {
    const token = bearerToken(req);
    const session = token ? s.sessions.get(token) : undefined;
    if (!session || session.expiresAt <= Date.now() || session.workspaceId !== wsId) fail(401, 'unauthorized', 'The IDE token is not valid');
    return session;
  }

  function listing(ws, folder, depth, cursor) {
    if (!ws.folders.has(folder)) {
      if (ws.files.has(folder)) fail(400, 'bad_request', `${folder} is not a folder`);
      fail(404, 'not_found', `${folder} not found`);
    }
    const level = Math.min(3, Math.max(1, depth || 1));
    const entries = [];
    let truncated = false;
    const queue = [[folder, 1]];
    while (queue.length > 0 && !truncated) {
      const [dir, d] = queue.shift();
      const children = [];
      for (const path of ws.folders) if (path.startsWith(`${dir}/`) && !path.slice(dir.length + 1).includes('/')) children.push({ path, dir: true });
      for (const path of ws.files.keys()) if (path.startsWith(`${dir}/`) && !path.slice(dir.length + 1).includes('/')) children.push({ path, dir: false });
      const named = children.filter((c) => !isHidden(c.path)).map((c) => ({ ...c, name: c.path.slice(c.path.lastIndexOf('/') + 1) }));
      named.sort((a, b) => (a.dir === b.dir ? naturalCompare(a.name, b.name) : a.dir ? -1 : 1));
      for (const child of named) {
        if (entries.length >= 20_000) {
          truncated = true;
          break;
        }
        const file = ws.files.get(child.path);
        const heavy = child.dir && HEAVY.has(child.name);
        entries.push({
          name: child.name,
          path: child.path,
          type: child.dir ? 'directory' : 'file',
          size: file ? file.bytes.length : 0,
          mtime: new Date(Number((file?.mtime ?? 0n) / 1_000_000n)).toISOString(),
          ...(heavy ? { heavy: true } : {}),
        });
        if (child.dir && !heavy && d < level) queue.push([child.path, d + 1]);
      }
    }
    const start = /^\+?\d+$/.test(cursor ?? '') ? Number(cursor) : 0;
    const end = Math.min(entries.length, start + 5000);
    return { path: folder, entries: entries.slice(start, end), ...(start + 5000 < entries.length ? { cursor: String(end) } : {}), truncated };
  }

  function checkLock(ws) {
    if (ws.lock.holder !== null) fail(423, 'workspace_locked', 'The agent is working in this workspace');
  }

  async function handleFiles(s, ws, req, res, route, url) {
    const fault = takeFault(s, 'files');
    if (fault) return sendFault(res, fault);
    const path = url.searchParams.get('path');
    switch (`${req.method} ${route}`) {
      case 'GET ide/files/tree':
        return sendJson(res, 200, listing(ws, checkPath(path), Number(url.searchParams.get('depth') ?? 1), url.searchParams.get('cursor')));
      case 'GET ide/files/content': {
        const target = checkPath(path);
        const file = ws.files.get(target);
        if (!file) fail(ws.folders.has(target) ? 409 : 404, ws.folders.has(target) ? 'conflict' : 'not_found', ws.folders.has(target) ? `${path} is a folder` : `${path} not found`);
        if (file.bytes.length > MAX_TEXT || looksBinary(file.bytes) || !isUtf8(file.bytes)) {
          const binary = file.bytes.length > MAX_TEXT ? looksBinary(file.bytes) : true;
          return sendJson(res, 413, { error: { code: 'too_large', message: `${path} is larger than 5 MB` }, size: file.bytes.length, binary });
        }
        return sendJson(res, 200, { text: file.bytes.toString('utf8'), etag: ws.etag(target), size: file.bytes.length }, { etag: ws.etag(target) });
      }
      case 'PUT ide/files/content': {
        const target = checkPath(path);
        checkLock(ws);
        const body = await readBody(req, MAX_TEXT + 1);
        if (body.length > MAX_TEXT) fail(413, 'too_large', `${path} is larger than 5 MB`, { size: body.length, binary: false });
        if (ws.folders.has(target)) fail(409, 'conflict', `${path} is a folder`);
        const exists = ws.files.has(target);
        const ifMatch = req.headers['if-match'];
        const ifNoneMatch = req.headers['if-none-match'];
        if (exists && (ifNoneMatch === '*' || ifMatch !== ws.etag(target))) fail(412, 'etag_mismatch', `${path} changed since it was read`, { etag: ws.etag(target) });
        if (!exists && ifMatch !== undefined) fail(412, 'etag_mismatch', `${path} changed since it was read`, { etag: '' });
        ws.put(target, body.bytes);
        ws.changed([{ kind: exists ? 'modify' : 'create', path: target, isDir: false }]);
        return sendJson(res, 200, { etag: ws.etag(target) });
      }
      case 'GET ide/files/raw': {
        const target = checkPath(path);
        const file = ws.files.get(target);
        if (!file) fail(404, 'not_found', `${path} not found`);
        if (file.bytes.length > MAX_RAW) fail(413, 'too_large', `${path} is larger than 90 MB`, { size: file.bytes.length, binary: false });
        res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-length': file.bytes.length });
        res.end(file.bytes);
        return undefined;
      }
      case 'PUT ide/files/raw': {
        const target = checkPath(path);
        checkLock(ws);
        const body = await readBody(req, MAX_RAW + 1);
        if (body.length > MAX_RAW) fail(413, 'too_large', `${path} is larger than 90 MB`, { size: body.length, binary: false });
        const exists = ws.files.has(target);
        ws.put(target, body.bytes);
        ws.changed([{ kind: exists ? 'modify' : 'create', path: target, isDir: false }]);
        return sendJson(res, 200, { etag: ws.etag(target) });
      }
      case 'POST ide/files/mkdir': {
        checkLock(ws);
        const request = JSON.parse((await readBody(req, 65536)).bytes.toString('utf8') || '{}');
        const target = checkPath(request.path);
        if (ws.files.has(target)) fail(409, 'conflict', `${request.path} is a file`);
        const existed = ws.folders.has(target);
        const parts = target.split('/');
        for (let i = 2; i <= parts.length; i += 1) ws.folders.add(parts.slice(0, i).join('/'));
        if (!existed) ws.changed([{ kind: 'create', path: target, isDir: true }]);
        return sendJson(res, 200, null);
      }
      case 'POST ide/files/rename': {
        checkLock(ws);
        const request = JSON.parse((await readBody(req, 65536)).bytes.toString('utf8') || '{}');
        const from = checkPath(request.from);
        const to = checkPath(request.to);
        if (from === ROOT || from === REPO) fail(400, 'bad_request', "The folder itself can't be changed");
        const isDir = ws.folders.has(from);
        if (!isDir && !ws.files.has(from)) fail(404, 'not_found', `${request.from} not found`);
        if (from === to) return sendJson(res, 200, null);
        if (to.startsWith(`${from}/`)) fail(400, 'bad_request', `${request.to} is inside ${request.from}`);
        if ((ws.files.has(to) || ws.folders.has(to)) && request.overwrite !== true) fail(409, 'conflict', `${request.to} already exists`);
        const move = (p) => (p === from || p.startsWith(`${from}/`) ? to + p.slice(from.length) : p);
        ws.files = new Map([...ws.files].map(([p, f]) => [move(p), f]));
        ws.folders = new Set([...ws.folders].map(move));
        const parts = to.split('/');
        for (let i = 2; i < parts.length; i += 1) ws.folders.add(parts.slice(0, i).join('/'));
        ws.changed([{ kind: 'move', from, path: to, isDir }]);
        return sendJson(res, 200, null);
      }
      case 'DELETE ide/files': {
        checkLock(ws);
        const target = checkPath(path);
        if (target === ROOT || target === REPO) fail(400, 'bad_request', "The folder itself can't be changed");
        const isDir = ws.folders.has(target);
        if (!isDir && !ws.files.has(target)) fail(404, 'not_found', `${path} not found`);
        const inside = (p) => p === target || p.startsWith(`${target}/`);
        if (isDir && url.searchParams.get('recursive') !== '1' && [...ws.files.keys(), ...ws.folders].some((p) => p !== target && inside(p))) {
          fail(409, 'conflict', `${path} is not empty`);
        }
        for (const p of [...ws.files.keys()]) if (inside(p)) ws.files.delete(p);
        for (const p of [...ws.folders]) if (inside(p)) ws.folders.delete(p);
        ws.changed([{ kind: 'delete', path: target, isDir }]);
        return sendJson(res, 200, null);
      }
      default:
        return sendJson(res, 405, { error: { code: 'method_not_allowed', message: `${req.method} ${route}` } });
    }
  }

  async function handleBridge(ctx, req, res, wsId, route, url) {
    const s = service(ctx);
    s.requests.push({ method: req.method, path: url.pathname, route, at: Date.now() });
    if (s.requests.length > 500) s.requests.shift();
    const ws = workspaceById(s, decodeURIComponent(wsId));
    if (!ws) fail(404, 'not_found', 'No such workspace');
    authorise(s, req, ws.id);
    return handleFiles(s, ws, req, res, route, url);
  }

  async function handleThread(ctx, req, res, threadId, route, url) {
    const s = service(ctx);
    if (threadId.startsWith('local-')) return false;
    if (route === 'workspace/ide-session' && req.method === 'POST') {
      await readBody(req, 65536);
      const fault = takeFault(s, 'ideSession');
      if (fault) return sendFault(res, fault);
      return sendJson(res, 200, issueSession(s, threadId, ctx.info));
    }
    // A task whose workspace was never opened here keeps the agent routes' own answers.
    const ws = s.workspaces.get(threadId);
    if (!ws) return false;
    if (route === 'changes' && req.method === 'GET') {
      const files = changedFiles(ws);
      const sum = (key) => files.reduce((total, f) => total + (f[key] ?? 0), 0);
      return sendJson(res, 200, {
        totals: { filesChanged: files.length, insertions: sum('insertions'), deletions: sum('deletions') },
        repositories: [
          {
            repo: 'merrowfeld/demo-app',
            repoDir: 'app',
            workBranch: `vantorelle/${threadId}`,
            baseBranch: 'main',
            checkpoint: { files, fileCount: files.length, insertions: sum('insertions'), deletions: sum('deletions') },
            insertions: sum('insertions'),
            deletions: sum('deletions'),
          },
        ],
      });
    }
    if (route === 'changes/file' && req.method === 'GET') {
      if (url.searchParams.get('repo') !== 'app') fail(404, 'not_found', 'No such repository');
      const rel = url.searchParams.get('path') ?? '';
      const path = `${REPO}/${rel}`;
      const full = url.searchParams.get('full_context') === 'true';
      const diff = fileDiff(rel, ws.base.get(path), ws.files.get(path)?.bytes, full ? 1_000_000 : 3);
      const limit = 1024 * 1024;
      return sendJson(res, 200, { diff: diff.text.slice(0, limit), truncated: diff.text.length > limit });
    }
    if (route === 'pull-request' && req.method === 'POST') {
      await readBody(req, 1024 * 1024);
      const fault = takeFault(s, 'pullRequest');
      if (fault) return sendFault(res, fault);
      s.pullRequests += 1;
      const files = changedFiles(ws);
      const result = files.length === 0
        ? { repo: 'app', status: 'failed', code: 'no_changes' }
        : { repo: 'app', status: s.pullRequests === 1 ? 'created' : 'updated', url: `https://git.example/merrowfeld/demo-app/pull/7`, number: 7 };
      return sendJson(res, 200, { results: [result] });
    }
    return sendJson(res, 405, { error: { code: 'method_not_allowed', message: `${req.method} ${route}` } });
  }

  async function readJson(req) {
    const body = await readBody(req, 1024 * 1024);
    return body.length === 0 ? {} : JSON.parse(body.bytes.toString('utf8'));
  }

  /** Test control under /_test/ide/. */
  async function handleTest(ctx, req, res, sub) {
    const s = service(ctx);
    const body = req.method === 'POST' ? await readJson(req) : {};
    const ws = () => workspaceOf(s, body.threadId ?? fail(400, 'bad_request', 'threadId is needed'));
    switch (`${req.method} ${sub}`) {
      case 'POST config':
        Object.assign(s.config, body);
        return sendJson(res, 200, s.config);
      case 'POST faults':
        for (const [target, fault] of Object.entries(body)) {
          if (fault === null) s.faults.delete(target);
          else s.faults.set(target, typeof fault === 'object' ? { ...fault } : { status: Number(fault) });
        }
        return sendJson(res, 200, Object.fromEntries(s.faults));
      case 'POST write': {
        const w = ws();
        const path = checkPath(body.path);
        const existed = w.files.has(path);
        w.put(path, enc(body.text ?? ''));
        w.changed([{ kind: existed ? 'modify' : 'create', path, isDir: false }]);
        return sendJson(res, 200, { etag: w.etag(path) });
      }
      case 'POST delete': {
        const w = ws();
        const path = checkPath(body.path);
        w.files.delete(path);
        w.changed([{ kind: 'delete', path, isDir: false }]);
        return sendJson(res, 200, {});
      }
      case 'POST lock': {
        const w = ws();
        w.lock = body.holder === 'agent' ? { holder: 'agent', ...(body.runId ? { runId: body.runId } : {}) } : { holder: null };
        w.emit({ type: 'lock.changed', lock: w.lock });
        return sendJson(res, 200, w.lock);
      }
      case 'POST frame': {
        ws().emit(body.frame ?? {});
        return sendJson(res, 200, {});
      }
      case 'POST drop': {
        for (const socket of ws().sockets) socket.terminate();
        return sendJson(res, 200, {});
      }
      case 'POST close': {
        for (const socket of ws().sockets) socket.close(body.code ?? 1000, body.reason ?? '');
        return sendJson(res, 200, {});
      }
      case 'POST seq': {
        const w = ws();
        w.seq = body.seq ?? 0;
        w.log = w.log.filter((event) => event.seq <= w.seq);
        return sendJson(res, 200, { seq: w.seq });
      }
      case 'POST expire': {
        for (const session of s.sessions.values()) session.expiresAt = Date.now() - 1;
        return sendJson(res, 200, {});
      }
      case 'POST files': {
        const w = ws();
        for (const [rel, text] of Object.entries(body.files ?? {})) w.put(`${REPO}/${rel}`, enc(text));
        if (body.base) w.base = new Map([...w.files].map(([path, file]) => [path, file.bytes]));
        return sendJson(res, 200, { files: w.files.size });
      }
      case 'GET state': {
        const workspaces = [...s.workspaces.values()].map((w) => ({
          threadId: w.threadId,
          id: w.id,
          seq: w.seq,
          lock: w.lock,
          sockets: w.sockets.size,
          watched: [...w.sockets].map((socket) => socket.watched ?? []),
          files: Object.fromEntries([...w.files].filter(([, f]) => f.bytes.length < 65536).map(([p, f]) => [p, f.bytes.toString('utf8')])),
        }));
        return sendJson(res, 200, { workspaces, sessions: s.sessions.size, requests: s.requests });
      }
      default:
        return sendJson(res, 404, { error: 'not_found' });
    }
  }

  const wss = new WebSocketServer({ noServer: true, maxPayload: 1024 * 1024 });

  function attachEvents(s, ws, socket, token) {
    ws.sockets.add(socket);
    socket.token = token;
    let expiry;
    const armExpiry = () => {
      clearTimeout(expiry);
      const session = s.sessions.get(socket.token);
      const left = (session?.expiresAt ?? 0) - Date.now();
      expiry = setTimeout(() => socket.close(4401, 'token expired'), Math.max(0, Math.min(left, 2 ** 31 - 1)));
    };
    armExpiry();
    socket.on('close', () => {
      clearTimeout(expiry);
      ws.sockets.delete(socket);
    });
    socket.on('message', (data, isBinary) => {
      if (isBinary) return;
      let frame;
      try {
        frame = JSON.parse(String(data));
      } catch {
        return;
      }
      switch (frame.type) {
        case 'ping':
          socket.send(JSON.stringify({ type: 'pong' }));
          return;
        case 'resume': {
          const lastSeq = Number(frame.lastSeq ?? 0);
          const first = ws.log[0]?.seq ?? ws.seq + 1;
          if (lastSeq < first - 1) {
            socket.send(JSON.stringify({ type: 'error', code: 'resync', seq: ws.seq }));
            return;
          }
          for (const event of ws.log) if (event.seq > lastSeq) socket.send(JSON.stringify(event));
          return;
        }
        case 'watch.paths':
          socket.watched = Array.isArray(frame.paths) ? frame.paths : [];
          return;
        case 'token.refresh':
          if (typeof frame.token === 'string' && s.sessions.has(frame.token)) {
            socket.token = frame.token;
            armExpiry();
          }
          return;
        default:
          return;
      }
    });
    socket.send(JSON.stringify({ type: 'hello', seq: ws.seq, lock: ws.lock }));
  }

  return {
    async handle(ctx, req, res, path, url) {
      let match = THREAD_ROUTE.exec(path);
      const run = async (work) => {
        try {
          await work();
        } catch (error) {
          if (error instanceof HttpError) sendJson(res, error.status, { error: { code: error.code, message: error.message }, ...error.extra });
          else if (error instanceof SyntaxError) sendJson(res, 400, { error: { code: 'invalid_json', message: error.message } });
          else throw error;
        }
      };
      if (match) {
        let handled = true;
        await run(async () => {
          handled = (await handleThread(ctx, req, res, decodeURIComponent(match[1]), match[2], url)) !== false;
        });
        return handled;
      }
      if (path.startsWith('/v1/workspaces/')) {
        // The page calls the bridge from its own origin.
        const origin = req.headers.origin;
        if (origin) {
          res.setHeader('access-control-allow-origin', origin);
          res.setHeader('vary', 'origin');
          res.setHeader('access-control-expose-headers', 'etag');
        }
        if (req.method === 'OPTIONS') {
          await readBody(req, 0).catch(() => {});
          res.writeHead(204, {
            'access-control-allow-methods': 'GET, PUT, POST, DELETE',
            'access-control-allow-headers': 'authorization, content-type, if-match, if-none-match',
            'access-control-max-age': '600',
          });
          res.end();
          return true;
        }
      }
      match = TICKETS_ROUTE.exec(path);
      if (match && req.method === 'POST') {
        // The terminals module issues the tickets; a session of this workspace must ask for them.
        const s = service(ctx);
        const ws = workspaceById(s, decodeURIComponent(match[1]));
        let answered = false;
        await run(async () => {
          const fault = takeFault(s, 'ticket');
          if (fault) {
            await readBody(req, 0).catch(() => {});
            sendFault(res, fault);
            answered = true;
            return;
          }
          if (ws) {
            authorise(s, req, ws.id);
            s.ticketTokens.set(ws.id, bearerToken(req));
          }
        });
        return answered || res.headersSent;
      }
      match = BRIDGE_ROUTE.exec(path);
      if (match) {
        await run(() => handleBridge(ctx, req, res, match[1], match[2], url));
        return true;
      }
      if (path.startsWith('/_test/ide/')) {
        await run(() => handleTest(ctx, req, res, path.slice('/_test/ide/'.length)));
        return true;
      }
      return false;
    },

    /** WebSocket upgrades of the events socket; true when the request was one. */
    upgrade(ctx, req, socket, head, path, url) {
      const match = /^\/v1\/workspaces\/([^/]+)\/ide\/events$/.exec(path);
      if (!match) return false;
      const s = service(ctx);
      const ws = workspaceById(s, decodeURIComponent(match[1]));
      const valid = ws !== null && redeemTicket(ctx.state, url.searchParams.get('ticket'), { workspaceId: ws.id, purpose: 'events' });
      if (!valid) {
        socket.end('HTTP/1.1 403 Forbidden\r\ncontent-length: 0\r\n\r\n');
        return true;
      }
      wss.handleUpgrade(req, socket, head, (client) => attachEvents(s, ws, client, s.ticketTokens.get(ws.id)));
      return true;
    },
  };
}

export const workspaceRoutes = createWorkspaceRoutes();
