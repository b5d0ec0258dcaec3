// Terminals of cloud workspaces, as the workspace bridge serves them: a real
// shell per terminal (on a pseudo-terminal through util-linux `script`), its
// REST routes and the terminal socket with the page's frames.
//
//   GET    /v1/workspaces/:ws/ide/terminals              {"terminals": [{name, alive, attached, cwd}]}
//   POST   /v1/workspaces/:ws/ide/terminals              {name?, cwd?, cols, rows} → {"name"}; a running name is reused;
//                                                        409 "too_many_terminals" past 6
//   DELETE /v1/workspaces/:ws/ide/terminals/:name        ends the shell; 404 when it is not running
//   POST   /v1/workspaces/:ws/ide/tickets                {"purpose", "name"?} → {"ticket"} (one use, 60 s); the
//                                                        workspace's own sockets redeem theirs with `redeemTicket`
//   WS     /v1/workspaces/:ws/ide/terminals/:name/attach?ticket=&cols=&rows=
//
// The socket: the backlog (at most 256 KiB) as one binary frame, then
// {"type":"ready","persistent":true,"readOnly"}, then output as binary frames.
// Page frames: binary input, {"type":"ack","bytes"} (a view more than 1 MiB
// behind holds the shell back), {"type":"resize"}, {"type":"ping"} → pong,
// {"type":"token.refresh"}. The shell's end sends {"type":"exit","code"} and
// closes 1000. A refused attach sends {"type":"error","code"} and closes 1008:
// "ticket_invalid", "not_found", "too_many_sockets" (4 views per terminal).
// REST calls need a bearer token (the workspace session's).
//
// The pseudo-terminal keeps the size it started with: `script` offers no way
// to resize it, so resize frames are only recorded.
//
// Test controls: POST /_test/terminals/readonly {"workspaceId", "value"} sends
// readonly frames to every view of the workspace; POST /_test/terminals/close
// {"workspaceId", "code"} closes every view's socket with that code.

import { spawn } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { WebSocketServer } from 'ws';
import { bearerToken, readBody, sendJson } from '../http-util.mjs';
import { fail, jsonBody, notFound, sendHttpError } from '../service-api.mjs';

const PREFIX = '/v1/workspaces/';
const TEST = '/_test/terminals';
const MAX_TERMINALS = 6;
const MAX_VIEWS = 4;
const BACKLOG_BYTES = 256 * 1024;
const WINDOW_BYTES = 1024 * 1024;
const TICKET_MS = 60_000;
const NAME = /^[a-z0-9-]{1,32}$/;

class Terminal {
  constructor(name, folder) {
    this.name = name;
    this.cwd = folder;
    this.views = new Set();
    this.backlog = [];
    this.backlogBytes = 0;
    this.exit = undefined;
    const shell = process.env.SHELL || '/bin/sh';
    this.child = spawn('script', ['-qfec', `${shell} -i`, '/dev/null'], {
      cwd: folder,
      env: { ...process.env, TERM: 'xterm-256color', COLORTERM: 'truecolor', TERM_PROGRAM: 'Vantorelle' },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.child.stdout.on('data', (chunk) => this.output(chunk));
    this.child.stderr.on('data', (chunk) => this.output(chunk));
    this.child.stdin.on('error', () => {});
    this.child.on('error', () => this.finish(null));
    this.child.on('exit', (code) => this.finish(code));
  }

  get alive() {
    return this.exit === undefined;
  }

  output(chunk) {
    this.backlog.push(chunk);
    this.backlogBytes += chunk.length;
    while (this.backlogBytes > BACKLOG_BYTES && this.backlog.length > 1) this.backlogBytes -= this.backlog.shift().length;
    for (const view of this.views) {
      view.sent += chunk.length;
      view.socket.send(chunk, { binary: true });
    }
    this.flow();
  }

  /** Holds the shell back while some view is more than the window behind. */
  flow() {
    const behind = [...this.views].some((view) => view.sent - view.acked > WINDOW_BYTES);
    if (behind) this.child.stdout.pause();
    else this.child.stdout.resume();
  }

  attach(socket) {
    const view = { socket, sent: 0, acked: 0 };
    if (this.backlogBytes > 0) {
      const backlog = Buffer.concat(this.backlog);
      view.sent = backlog.length;
      socket.send(backlog, { binary: true });
    }
    this.views.add(view);
    return view;
  }

  detach(view) {
    this.views.delete(view);
    this.flow();
  }

  input(bytes) {
    if (this.alive) this.child.stdin.write(bytes);
  }

  kill() {
    if (this.alive) this.child.kill('SIGKILL');
  }

  finish(code) {
    if (!this.alive) return;
    this.exit = code;
    for (const view of this.views) {
      view.socket.send(JSON.stringify({ type: 'exit', code }));
      view.socket.close(1000, 'exit');
    }
    this.views.clear();
  }
}

class Workspace {
  constructor(id) {
    this.id = id;
    this.folder = mkdtempSync(join(tmpdir(), 'vantorelle-cloud-ws-'));
    this.terminals = [];
    this.readOnly = false;
  }

  running() {
    this.terminals = this.terminals.filter((t) => t.alive);
    return this.terminals;
  }

  find(name) {
    return this.running().find((t) => t.name === name);
  }

  open(name) {
    const running = this.running();
    if (name !== undefined && name !== null) {
      if (typeof name !== 'string' || !NAME.test(name)) fail(400, 'bad_request', `A terminal's name is 1-32 of a-z, 0-9 and -: ${String(name)}`);
      const found = this.find(name);
      if (found) return found;
    }
    if (running.length >= MAX_TERMINALS) fail(409, 'too_many_terminals', `At most ${MAX_TERMINALS} terminals (too_many_terminals)`);
    let chosen = name;
    if (chosen === undefined || chosen === null) {
      let n = 1;
      while (running.some((t) => t.name === String(n))) n += 1;
      chosen = String(n);
    }
    const terminal = new Terminal(chosen, this.folder);
    this.terminals.push(terminal);
    return terminal;
  }

  dispose() {
    for (const terminal of this.terminals) terminal.kill();
    rmSync(this.folder, { recursive: true, force: true });
  }
}

const stores = new WeakMap();
// Shells of every store still open, ended when the service exits.
const liveWorkspaces = new Set();
process.once('exit', () => {
  for (const workspace of liveWorkspaces) workspace.dispose();
});

function storeFor(state) {
  let store = stores.get(state);
  if (!store) {
    store = { workspaces: new Map(), tickets: new Map(), sockets: new WebSocketServer({ noServer: true }) };
    stores.set(state, store);
    state.onReset(() => {
      for (const workspace of store.workspaces.values()) {
        workspace.dispose();
        liveWorkspaces.delete(workspace);
      }
      stores.delete(state);
    });
  }
  return store;
}

function workspaceOf(store, id) {
  let workspace = store.workspaces.get(id);
  if (!workspace) {
    workspace = new Workspace(id);
    store.workspaces.set(id, workspace);
    liveWorkspaces.add(workspace);
  }
  return workspace;
}

function parts(path) {
  return path.slice(PREFIX.length).split('/').filter((p) => p !== '').map(decodeURIComponent);
}

const info = (t) => ({ name: t.name, alive: t.alive, attached: t.views.size, cwd: '/workspace' });

async function rest(req, res, segments, store) {
  const [ws, , what, name, extra] = segments;
  if (!bearerToken(req)) fail(401, 'unauthorized', 'A bearer token is required');
  const workspace = workspaceOf(store, ws);
  if (what === 'tickets' && name === undefined && req.method === 'POST') {
    const body = await jsonBody(req);
    if (typeof body.purpose !== 'string' || body.purpose === '') fail(400, 'bad_request', 'purpose is required');
    if (body.purpose === 'terminal' && typeof body.name !== 'string') fail(400, 'bad_request', 'name is required');
    const ticket = randomUUID();
    store.tickets.set(ticket, { ws, purpose: body.purpose, name: body.name ?? null, expires: Date.now() + TICKET_MS });
    sendJson(res, 200, { ticket });
    return true;
  }
  if (what !== 'terminals' || extra !== undefined) return false;
  if (name === undefined && req.method === 'GET') {
    sendJson(res, 200, { terminals: workspace.running().map(info) });
    return true;
  }
  if (name === undefined && req.method === 'POST') {
    const body = await jsonBody(req);
    const terminal = workspace.open(body.name);
    sendJson(res, 200, { name: terminal.name });
    return true;
  }
  if (name !== undefined && req.method === 'DELETE') {
    const terminal = workspace.find(name);
    if (!terminal) notFound(`terminal ${name}`);
    terminal.kill();
    await readBody(req, 0).catch(() => {});
    res.writeHead(204);
    res.end();
    return true;
  }
  fail(405, 'method_not_allowed', `${req.method} is not allowed here`);
  return true;
}

function refuse(socket, code) {
  socket.send(JSON.stringify({ type: 'error', code }));
  socket.close(1008, code);
}

/**
 * Takes a one-use ticket made by POST …/ide/tickets: true when it was issued
 * for this workspace, purpose and (for terminals) name, and has not expired.
 */
export function redeemTicket(state, ticket, { workspaceId, purpose, name = null }) {
  const store = storeFor(state);
  const found = store.tickets.get(ticket ?? '');
  store.tickets.delete(ticket ?? '');
  return Boolean(found && found.ws === workspaceId && found.purpose === purpose && found.name === name && found.expires >= Date.now());
}

function onSocket(state, store, socket, ws, name, url) {
  if (!redeemTicket(state, url.searchParams.get('ticket'), { workspaceId: ws, purpose: 'terminal', name })) return refuse(socket, 'ticket_invalid');
  const workspace = workspaceOf(store, ws);
  const terminal = workspace.find(name);
  if (!terminal) return refuse(socket, 'not_found');
  if (terminal.views.size >= MAX_VIEWS) return refuse(socket, 'too_many_sockets');
  const view = terminal.attach(socket);
  view.workspace = workspace;
  socket.send(JSON.stringify({ type: 'ready', persistent: true, readOnly: workspace.readOnly }));
  socket.on('message', (data, isBinary) => {
    if (isBinary) {
      if (!workspace.readOnly) terminal.input(data);
      return;
    }
    let frame;
    try {
      frame = JSON.parse(String(data));
    } catch {
      return;
    }
    if (frame?.type === 'ack' && Number.isFinite(frame.bytes)) {
      view.acked = Math.max(view.acked, frame.bytes);
      terminal.flow();
    } else if (frame?.type === 'ping') {
      socket.send(JSON.stringify({ type: 'pong' }));
    } else if (frame?.type === 'resize') {
      view.size = { cols: frame.cols, rows: frame.rows };
    }
  });
  socket.on('close', () => terminal.detach(view));
  socket.on('error', () => terminal.detach(view));
  return undefined;
}

/** Takes the socket upgrade of a terminal attach; false when the path is not one. */
export function upgrade(ctx, req, socket, head, path, url) {
  if (!path.startsWith(PREFIX)) return false;
  const segments = parts(path);
  const [ws, ide, what, name, attach] = segments;
  if (segments.length !== 5 || ide !== 'ide' || what !== 'terminals' || attach !== 'attach') return false;
  const store = storeFor(ctx.state);
  store.sockets.handleUpgrade(req, socket, head, (client) => onSocket(ctx.state, store, client, ws, name, url));
  return true;
}

function eachView(store, workspaceId, action) {
  const workspace = store.workspaces.get(workspaceId);
  for (const terminal of workspace?.running() ?? []) for (const view of terminal.views) action(view, workspace);
}

async function testControls(req, res, route, store) {
  if (route === 'readonly' && req.method === 'POST') {
    const body = await jsonBody(req);
    const workspace = workspaceOf(store, String(body.workspaceId));
    workspace.readOnly = body.value === true;
    eachView(store, workspace.id, (view) => view.socket.send(JSON.stringify({ type: 'readonly', value: workspace.readOnly })));
    sendJson(res, 200, { readOnly: workspace.readOnly });
    return;
  }
  if (route === 'close' && req.method === 'POST') {
    const body = await jsonBody(req);
    const code = Number(body.code);
    let closed = 0;
    eachView(store, String(body.workspaceId), (view) => {
      closed += 1;
      if (code === 1006) view.socket.terminate();
      else view.socket.close(code);
    });
    sendJson(res, 200, { closed });
    return;
  }
  notFound('Route');
}

export async function handle(ctx, req, res, path) {
  try {
    if (path.startsWith(PREFIX)) {
      const segments = parts(path);
      if (segments[1] !== 'ide' || (segments[2] !== 'terminals' && segments[2] !== 'tickets')) return false;
      return await rest(req, res, segments, storeFor(ctx.state));
    }
    if (path.startsWith(`${TEST}/`)) {
      await testControls(req, res, path.slice(TEST.length + 1), storeFor(ctx.state));
      return true;
    }
  } catch (err) {
    await sendHttpError(req, res, err);
    return true;
  }
  return false;
}
