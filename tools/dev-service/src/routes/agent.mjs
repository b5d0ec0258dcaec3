// The agent API of the cloud: thread views, runs played from the scripted
// model gateway's scripts, the thread's event stream as server-sent events
// with fault injection, messages paging, approvals, changes, background tasks
// and attachments. Served under /vantorelle-api/v1 next to the task routes of
// service-api.mjs, whose thread records it shares.
//
// A run plays the script named in its text ("SCRIPT:<name>", the gateway's
// built-in scripts and those added through /_test/gateway/scripts): text steps
// stream as text deltas, tool steps as tool calls whose results are simulated
// (a "sleep N" command waits N seconds). A text step with `holdAfterText: N`
// holds once N characters of its text have streamed, until the run is
// cancelled (a Stop in the middle of a reply, without a race). A thread
// created with {approvals: "commands"} asks before every command. A cancelled
// run keeps the reply it had streamed, as the local runtime does: the part
// of the message that was sent (its text, and the calls whose arguments were
// complete) is stored. The frames, rows and records follow protocol/cloud-run/.
//
// Test control (not part of the product's API), under /_dev/agent:
//   POST /_dev/agent/threads/:id/faults   {stream: {...}, runs: {...}, messages: {...}} merged into the thread's faults
//   GET  /_dev/agent/threads/:id          the thread's runs, frames and stream connections
//   POST /_dev/agent/limits               {maxActiveRuns} for the 429 "limit_reached" answer
// Stream faults (each applies to every connection unless it has `times`):
//   closeAfter: N        end each connection after N frames
//   silentCloses: N      the next N connections end at once, sending nothing
//   stale: true          each connection first repeats up to 3 frames at or before its position
//   duplicate: true      every frame is sent twice
//   malformed: true      a frame that is not JSON and one without a position before every frame
//   foreignRuns: true    every frame of a run is followed by a frame of another run
//   status: N            connections are answered N (with {retryAfter})
//   times: N             how many connections the faults above apply to
// Run faults: {dropAnswer: N} (the next N starts run but drop the connection
// before answering), {status: N, code?, retryAfter?, times?} (starts answered
// with that status), {eventDelayMs: N} (a pause before every event).
// Messages faults: {status: N, times?} (the thread's messages pages answered N).

import { randomUUID } from 'node:crypto';
import { addedScripts, planTurn } from '../gateway.mjs';
import { API_PREFIX } from '../api.mjs';
import { bearerToken, readBody, sendJson, sleep, writeChunk } from '../http-util.mjs';
import { threadsOf } from './shell.mjs';
import { backgroundTaskEvent, customEvents } from './session.mjs';

const API_BASE = `${API_PREFIX}/v1`;
const CONTROL = '/_dev/agent';
const MAX_TURNS = 50;
const CHUNK = 12;
const KEEPALIVE_MS = 15_000;
const DEFAULT_EVENT_DELAY_MS = 2;
const ACTIVE = new Set(['pending', 'running', 'interrupted']);
const TERMINAL = new Set(['completed', 'failed', 'cancelled', 'timeout']);
const COMMAND_TOOLS = new Set(['run_command', 'bash', 'execute', 'execute_command']);
const EDIT_TOOLS = new Set(['write_file', 'edit_file', 'create_file', 'replace_string_in_file']);

class HttpError extends Error {
  constructor(status, code, message, extra = {}) {
    super(message);
    this.status = status;
    this.code = code;
    this.extra = extra;
  }
}

const fail = (status, code, message, extra) => { throw new HttpError(status, code, message, extra); };
const requestId = () => `req-${randomUUID().slice(0, 12)}`;
const now = () => new Date().toISOString();

// ---------------------------------------------------------------------------
// State per service instance

function createAgentState() {
  return { threads: new Map(), idempotency: new Map(), maxActiveRuns: 5 };
}

const states = new WeakMap();
function agentState(ctx) {
  let state = states.get(ctx.state);
  if (!state) {
    state = createAgentState();
    states.set(ctx.state, state);
  }
  return state;
}

/** The agent side of a thread: runs, frames, rows, tasks, attachments, faults. */
function threadState(agent, threadId) {
  let thread = agent.threads.get(threadId);
  if (!thread) {
    thread = {
      runs: new Map(),
      runOrder: [],
      frames: [],
      listeners: new Set(),
      rows: [],
      rowSeq: 0,
      tasks: new Map(),
      attachments: new Map(),
      changes: new Map(),
      faults: { stream: {}, runs: {}, messages: {} },
      connections: 0,
      approvals: null,
    };
    agent.threads.set(threadId, thread);
  }
  return thread;
}

function serviceRun(run) {
  return {
    id: run.id,
    threadId: run.threadId,
    status: run.status,
    model: run.model,
    createdAt: run.createdAt,
    updatedAt: run.updatedAt,
    completedAt: run.completedAt,
    errorMessage: run.errorMessage,
  };
}

function activeRun(thread) {
  for (let i = thread.runOrder.length - 1; i >= 0; i -= 1) {
    const run = thread.runs.get(thread.runOrder[i]);
    if (run && ACTIVE.has(run.status)) return run;
  }
  return null;
}

function latestRun(thread) {
  const id = thread.runOrder.at(-1);
  return id === undefined ? null : thread.runs.get(id);
}

function threadStatus(thread) {
  const active = activeRun(thread);
  if (active) return active.status === 'interrupted' ? 'interrupted' : 'busy';
  return latestRun(thread)?.status === 'failed' ? 'error' : 'idle';
}

function repositoriesOf(record) {
  const list = Array.isArray(record.repos) ? record.repos : Array.isArray(record.repositories) ? record.repositories : [];
  return list.map((entry) => (typeof entry === 'string' ? { url: entry } : { url: entry.url ?? entry.path, ...(entry.branch ? { branch: entry.branch } : {}) }));
}

/** GET /threads/:id: the record with its view. */
function viewOf(record, thread) {
  const runStreams = {};
  for (const id of thread.runOrder) runStreams[id] = thread.runs.get(id).startPos;
  const active = activeRun(thread);
  const latest = latestRun(thread);
  const view = {
    ...record,
    id: record.id,
    sessionId: record.id,
    title: record.title ?? null,
    status: threadStatus(thread),
    repos: repositoriesOf(record),
    activeRun: active ? serviceRun(active) : null,
    latestRun: latest ? serviceRun(latest) : null,
    runStreams,
    lastPos: thread.frames.length,
    backgroundWaiting: [...thread.tasks.values()].filter((task) => task.status === 'waiting').length,
  };
  delete view.repositories;
  delete view.source;
  delete view.automation;
  delete view.environmentName;
  delete view.approvals;
  delete view.metadata;
  return view;
}

// ---------------------------------------------------------------------------
// Frames

function pushFrame(thread, frame) {
  const full = { pos: thread.frames.length + 1, ...frame };
  thread.frames.push(full);
  for (const listener of thread.listeners) listener();
  return full;
}

function emit(agent, run, method, data, namespace = []) {
  run.seq += 1;
  const envelope = { type: 'event', seq: run.seq, method, params: { namespace, data, timestamp: now() } };
  run.envelopes.push(envelope);
  pushFrame(run.thread, { run: run.id, type: 'event', event: envelope });
  if (run.thread.faults.stream.foreignRuns) {
    const other = { type: 'event', seq: run.seq, method: 'messages', params: { namespace: [], data: { event: 'message-start', id: `foreign-${run.seq}`, role: 'ai' }, timestamp: now() } };
    pushFrame(run.thread, { run: `run-foreign-${run.id}`, type: 'event', event: other });
  }
  return envelope;
}

function addRow(thread, row) {
  thread.rowSeq += 1;
  thread.rows.push({ seq: thread.rowSeq, ...row });
}

// ---------------------------------------------------------------------------
// Playing a run

class Cancelled extends Error {}

function pieces(text) {
  const out = [];
  for (let i = 0; i < text.length; i += CHUNK) out.push(text.slice(i, i + CHUNK));
  return out;
}

function describe(name, args) {
  if (COMMAND_TOOLS.has(name) && typeof args.command === 'string') return `Running ${args.command.trim().split(/\s+/)[0]}`;
  if (typeof args.path === 'string') return `${name === 'read_file' ? 'Reading' : 'Working on'} ${args.path}`;
  return undefined;
}

/** Waits between events; rejects with Cancelled once the run is cancelled. */
async function pause(run, ms) {
  if (run.cancelled) throw new Cancelled();
  if (ms <= 0) return;
  await new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    run.wakers.add(() => {
      clearTimeout(timer);
      resolve();
    });
  });
  if (run.cancelled) throw new Cancelled();
}

async function step(agent, run, method, data, namespace) {
  await pause(run, run.thread.faults.runs.eventDelayMs ?? run.delayMs ?? DEFAULT_EVENT_DELAY_MS);
  return emit(agent, run, method, data, namespace);
}

/** A simulated tool: its output, streamed in pieces. */
async function runTool(agent, run, call) {
  const { name, args } = call;
  if (COMMAND_TOOLS.has(name)) {
    const command = String(args.command ?? '');
    const slept = /^sleep (\d+(?:\.\d+)?)$/.exec(command.trim());
    if (args.background === true) {
      const task = {
        id: `task-${randomUUID().slice(0, 8)}`,
        kind: 'command',
        title: command,
        status: 'running',
        detail: null,
        outputFile: `/tmp/${call.id}.log`,
        startedAt: now(),
        endedAt: null,
        output: `$ ${command}\n`,
      };
      run.thread.tasks.set(task.id, task);
      await step(agent, run, 'custom', backgroundTaskEvent(task));
      const ms = slept ? Number(slept[1]) * 1000 : 50;
      task.timer = setTimeout(() => {
        if (task.status !== 'running') return;
        task.status = 'completed';
        task.detail = 'exit 0';
        task.endedAt = now();
        task.output += 'done\n';
      }, ms);
      return `Started background task ${task.id}`;
    }
    if (slept) await pause(run, Number(slept[1]) * 1000);
    const output = slept ? '' : `$ ${command}\nok\n`;
    for (const part of pieces(output)) await step(agent, run, 'tools', { event: 'tool-output-delta', toolCallId: call.id, delta: part });
    return output || `$ ${command}\n`;
  }
  if (EDIT_TOOLS.has(name) && typeof args.path === 'string') {
    const text = String(args.content ?? args.new_string ?? '');
    run.thread.changes.set(args.path, { insertions: Math.max(1, text.split('\n').length - 1), deletions: name === 'write_file' ? 0 : 1 });
    return `Wrote ${args.path}`;
  }
  if (name === 'read_file') return `contents of ${args.path ?? args.file_path ?? 'the file'}\n`;
  return JSON.stringify({ ok: true, tool: name, args });
}

function needsApproval(run, call) {
  return run.approvals === 'commands' && COMMAND_TOOLS.has(call.name);
}

async function waitForDecision(run, interruptId) {
  return new Promise((resolve) => {
    run.pending = { interruptId, resolve };
    run.wakers.add(() => resolve(null));
  });
}

/** Holds a run until it is cancelled (the step's `holdAfterText`). */
async function hold(run) {
  await new Promise((resolve) => {
    if (run.cancelled) resolve();
    else run.wakers.add(resolve);
  });
  throw new Cancelled();
}

function storedAi(id, text, calls, usage) {
  const stored = { id, role: 'ai', content: text, createdAt: Date.now() };
  if (usage) stored.usage = { inputTokens: usage.inputTokens, outputTokens: usage.outputTokens };
  if (calls.length > 0) stored.tool_calls = calls.map((c) => ({ id: c.id, name: c.name, args: c.args }));
  return stored;
}

async function aiMessage(agent, run, turn, next, text, calls, usage) {
  const id = `msg-${run.id}-${turn}`;
  // What has been sent of the message: a Stop keeps it, as the local runtime keeps its streamed part.
  let streamed = '';
  const sent = [];
  try {
    await step(agent, run, 'messages', { event: 'message-start', id, role: 'ai' });
    let index = 0;
    if (text) {
      const holdAt = Number.isInteger(next.holdAfterText) && next.holdAfterText > 0 ? next.holdAfterText : null;
      await step(agent, run, 'messages', { event: 'content-block-start', index, content: { type: 'text' } });
      for (const part of pieces(text)) {
        await step(agent, run, 'messages', { event: 'content-block-delta', index, delta: { type: 'text-delta', text: part } });
        streamed += part;
        if (holdAt !== null && streamed.length >= holdAt && streamed.length - part.length < holdAt) await hold(run);
      }
      await step(agent, run, 'messages', { event: 'content-block-finish', index });
      index += 1;
    }
    for (const call of calls) {
      await step(agent, run, 'messages', { event: 'content-block-start', index, content: { type: 'tool_call', id: call.id, name: call.name } });
      for (const part of pieces(JSON.stringify(call.args))) {
        await step(agent, run, 'messages', {
          event: 'content-block-delta',
          index,
          delta: { type: 'block-delta', fields: { type: 'tool_call_chunk', id: call.id, name: call.name, partial_json: part } },
        });
      }
      await step(agent, run, 'messages', { event: 'content-block-finish', index, content: { type: 'tool_call', id: call.id, name: call.name, args: call.args } });
      sent.push(call);
      index += 1;
    }
    await step(agent, run, 'messages', { event: 'message-finish', id, usage });
  } catch (error) {
    if (error instanceof Cancelled && (streamed !== '' || sent.length > 0)) {
      addRow(run.thread, { kind: 'message', runId: run.id, message: storedAi(id, streamed, sent, null) });
    }
    throw error;
  }
  addRow(run.thread, { kind: 'message', runId: run.id, message: storedAi(id, text, calls, usage) });
}

function finish(agent, run, status, error) {
  run.status = status;
  run.updatedAt = now();
  run.completedAt = run.updatedAt;
  if (error) run.errorMessage = error.message;
  run.pending = null;
}

async function play(agent, run) {
  try {
    await step(agent, run, 'lifecycle', { event: 'started', runId: run.id, threadId: run.threadId });
    run.status = 'running';
    run.updatedAt = now();
    const humanId = `msg-${run.id}-h`;
    await step(agent, run, 'messages', { event: 'message-start', id: humanId, role: 'human' });
    await step(agent, run, 'messages', { event: 'content-block-start', index: 0, content: { type: 'text' } });
    await step(agent, run, 'messages', { event: 'content-block-delta', index: 0, delta: { type: 'text-delta', text: run.text } });
    await step(agent, run, 'messages', { event: 'content-block-finish', index: 0 });
    await step(agent, run, 'messages', { event: 'message-finish', id: humanId });
    addRow(run.thread, { kind: 'message', runId: run.id, message: { id: humanId, role: 'human', content: run.text, createdAt: Date.now(), ...(run.attachmentIds.length ? { attachmentIds: run.attachmentIds } : {}) } });
    await step(agent, run, 'lifecycle', { event: 'running', runId: run.id });

    const conversation = [{ role: 'user', content: run.text }];
    for (let turn = 0; turn < MAX_TURNS; turn += 1) {
      const plan = planTurn(conversation, addedScripts(run.ctx.state));
      if (plan.error) throw Object.assign(new Error(plan.error), { code: 'unknown_script', retryable: false });
      const next = plan.step;
      for (const data of customEvents(next)) await step(agent, run, 'custom', data);
      if (Number.isInteger(next.delayMs) && next.delayMs > 0) run.delayMs = next.delayMs;
      if (next.status) throw Object.assign(new Error(next.message ?? `scripted status ${next.status}`), { code: 'gateway_error', retryable: next.status >= 500 });
      const text = typeof next.text === 'string' ? next.text : '';
      const list = next.tools ?? (next.tool ? [{ name: next.tool, args: next.args ?? {} }] : []);
      const stepCalls = list.map((call, i) => ({ id: `call-${run.short}-${turn + 1}-${i + 1}`, name: call.name, args: call.args ?? {} }));
      const usage = { inputTokens: 10 + turn * 5, outputTokens: Math.max(1, Math.ceil((text.length + JSON.stringify(list).length) / 4)) };
      usage.totalTokens = usage.inputTokens + usage.outputTokens;
      await aiMessage(agent, run, turn + 1, next, text, stepCalls, usage);
      conversation.push({ role: 'assistant', content: text, tool_calls: stepCalls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: JSON.stringify(c.args) } })) });
      if (stepCalls.length === 0) {
        await step(agent, run, 'lifecycle', { event: 'completed', runId: run.id });
        finish(agent, run, 'completed');
        pushFrame(run.thread, { run: run.id, type: 'terminal', status: 'completed' });
        return;
      }
      for (const call of stepCalls) {
        const description = describe(call.name, call.args);
        let output;
        if (needsApproval(run, call)) {
          const interruptId = `int-${call.id}`;
          const payload = { toolCallId: call.id, toolName: call.name, input: call.args, ...(description ? { description } : {}) };
          await step(agent, run, 'input', { event: 'input.requested', interruptId, interruptType: 'hitl_approval', payload });
          await step(agent, run, 'lifecycle', { event: 'interrupted', runId: run.id, interruptId });
          run.status = 'interrupted';
          run.updatedAt = now();
          const decision = await waitForDecision(run, interruptId);
          if (run.cancelled || !decision) throw new Cancelled();
          run.status = 'running';
          run.updatedAt = now();
          await step(agent, run, 'input', { event: 'input.resolved', interruptId, decision: decision.decision, ...(decision.reason ? { reason: decision.reason } : {}) });
          await step(agent, run, 'lifecycle', { event: 'running', runId: run.id });
          if (decision.decision === 'reject') output = `User rejected the tool call for ${call.name}${decision.reason ? `: ${decision.reason}` : ''}`;
        }
        if (output === undefined) {
          await step(agent, run, 'tools', { event: 'tool-started', toolCallId: call.id, toolName: call.name, input: call.args, ...(description ? { description } : {}) });
          output = await runTool(agent, run, call);
        }
        await step(agent, run, 'tools', { event: 'tool-finished', toolCallId: call.id, output });
        addRow(run.thread, { kind: 'message', runId: run.id, message: { id: `msg-${call.id}-result`, role: 'tool', tool_call_id: call.id, name: call.name, content: output, createdAt: Date.now() } });
        conversation.push({ role: 'tool', tool_call_id: call.id, content: output });
      }
    }
    throw Object.assign(new Error(`The run stopped after ${MAX_TURNS} turns`), { code: 'turn_limit', retryable: false });
  } catch (error) {
    if (error instanceof Cancelled || run.cancelled) {
      emit(agent, run, 'lifecycle', { event: 'cancelled', runId: run.id });
      finish(agent, run, 'cancelled');
      pushFrame(run.thread, { run: run.id, type: 'terminal', status: 'cancelled' });
      return;
    }
    const retryable = error.retryable === true;
    const code = error.code ?? 'internal_error';
    emit(agent, run, 'errors', { event: 'run.error', category: code === 'internal_error' ? 'internal' : 'agent', message: error.message, code, retryable });
    emit(agent, run, 'lifecycle', { event: 'failed', runId: run.id, error: { message: error.message, retryable } });
    addRow(run.thread, { kind: 'run_error', runId: run.id, error: { message: error.message, code, retryable } });
    finish(agent, run, 'failed', error);
    pushFrame(run.thread, { run: run.id, type: 'terminal', status: 'failed' });
  } finally {
    run.wakers.clear();
  }
}

function wake(run) {
  for (const waker of [...run.wakers]) waker();
  run.wakers.clear();
}

function startRun(ctx, agent, record, thread, input) {
  const active = activeRun(thread);
  if (active) fail(409, 'busy', 'Thread already has an active run', { reason: 'agent_busy', active_run_id: active.id });
  let running = 0;
  for (const other of agent.threads.values()) if (activeRun(other)) running += 1;
  if (running >= agent.maxActiveRuns) {
    fail(429, 'limit_reached', 'The most tasks allowed at once are running', { scope: 'user', active: running, max: agent.maxActiveRuns });
  }
  const id = `run-${randomUUID()}`;
  const run = {
    id,
    short: id.slice(4, 12),
    threadId: record.id,
    thread,
    ctx,
    status: 'pending',
    model: typeof input.model === 'string' ? input.model : 'dev-model',
    text: input.text,
    attachmentIds: Array.isArray(input.attachmentIds) ? input.attachmentIds.filter((a) => typeof a === 'string') : [],
    approvals: record.approvals ?? null,
    createdAt: now(),
    updatedAt: now(),
    completedAt: null,
    errorMessage: null,
    seq: 0,
    envelopes: [],
    startPos: thread.frames.length,
    cancelled: false,
    wakers: new Set(),
    pending: null,
    delayMs: null,
  };
  thread.runs.set(id, run);
  thread.runOrder.push(id);
  record.updatedAt = run.createdAt;
  record.status = 'running';
  play(agent, run).finally(() => {
    record.status = run.status;
    record.updatedAt = now();
  });
  return { run: serviceRun(run), lastPos: run.startPos };
}

// ---------------------------------------------------------------------------
// The event stream

async function stream(req, res, thread, url, headers) {
  const after = Number(url.searchParams.get('after') ?? 0);
  if (!Number.isInteger(after) || after < 0) fail(400, 'invalid_request', 'after must be a position');
  await readBody(req, 0).catch(() => {});
  thread.connections += 1;
  const faults = thread.faults.stream;
  const active = faults.times === undefined || faults.times > 0;
  if (faults.times !== undefined && faults.times > 0) faults.times -= 1;
  if (active && faults.status) {
    sendJson(res, faults.status, { error: { code: faults.status === 410 ? 'stream_expired' : 'unavailable', message: `injected stream status ${faults.status}` } }, {
      ...headers,
      ...(faults.retryAfter ? { 'retry-after': String(faults.retryAfter) } : {}),
    });
    return;
  }
  res.writeHead(200, { 'content-type': 'text/event-stream; charset=utf-8', 'cache-control': 'no-store', ...headers });
  if (faults.silentCloses > 0) {
    faults.silentCloses -= 1;
    res.end();
    return;
  }
  const write = (text) => writeChunk(res, text);
  const frameText = (frame) => `data: ${JSON.stringify(frame)}\n\n`;
  let sent = 0;
  let position = after;
  if (active && faults.stale) {
    for (const frame of thread.frames.slice(Math.max(0, after - 3), after)) {
      if (!(await write(frameText(frame)))) return;
    }
  }
  let keepalive;
  let wakeUp = null;
  const listener = () => wakeUp?.();
  thread.listeners.add(listener);
  res.once('close', listener);
  try {
    keepalive = setInterval(() => { void write(': keepalive\n\n'); }, KEEPALIVE_MS);
    while (!res.destroyed && !res.writableEnded) {
      while (position < thread.frames.length) {
        const frame = thread.frames[position];
        position += 1;
        if (active && faults.malformed) {
          if (!(await write('data: {"pos": \n\n'))) return;
          if (!(await write(`data: ${JSON.stringify({ run: frame.run, type: 'event' })}\n\n`))) return;
        }
        // Multi-line data: the parser joins the lines.
        const text = JSON.stringify(frame, null, frame.pos % 5 === 0 ? 1 : 0).split('\n').map((line) => `data: ${line}`).join('\n');
        if (!(await write(`${text}\n\n`))) return;
        if (active && faults.duplicate && !(await write(frameText(frame)))) return;
        sent += 1;
        if (active && faults.closeAfter && sent >= faults.closeAfter) {
          res.end();
          return;
        }
      }
      await new Promise((resolve) => { wakeUp = resolve; });
      wakeUp = null;
    }
  } finally {
    clearInterval(keepalive);
    thread.listeners.delete(listener);
  }
}

// ---------------------------------------------------------------------------
// Routes

async function jsonBody(req) {
  const body = await readBody(req, 1024 * 1024);
  if (body.length === 0) return {};
  try {
    const value = JSON.parse(body.bytes.toString('utf8'));
    return value && typeof value === 'object' && !Array.isArray(value) ? value : fail(400, 'invalid_request', 'the body must be a JSON object');
  } catch (error) {
    if (error instanceof HttpError) throw error;
    return fail(400, 'invalid_json', 'the body is not JSON');
  }
}

async function authorize(req, ctx) {
  const token = bearerToken(req);
  if (token === undefined) return;
  const record = await ctx.identity.findAccessToken(token);
  if (!record) fail(401, 'InvalidToken', 'The access token is invalid or has expired');
}

function findRecord(ctx, id) {
  const record = threadsOf(ctx.state).find((t) => t.id === id);
  if (!record) fail(404, 'not_found', 'Thread not found');
  return record;
}

function findRun(thread, runId) {
  const run = thread.runs.get(runId);
  if (!run) fail(404, 'not_found', 'Run not found');
  return run;
}

function messagesPage(thread, params) {
  const limit = Number(params.get('limit') ?? 100);
  if (!Number.isInteger(limit) || limit < 1 || limit > 500) fail(400, 'invalid_request', 'limit must be an integer from 1 to 500');
  if (params.has('fromSeq')) {
    const from = Number(params.get('fromSeq'));
    const rows = thread.rows.filter((row) => row.seq >= from);
    const page = rows.slice(0, limit);
    return { rows: page, hasMore: rows.length > page.length, nextBeforeSeq: null, nextFromSeq: rows.length > page.length ? rows[page.length].seq : null };
  }
  const before = params.has('beforeSeq') ? Number(params.get('beforeSeq')) : Infinity;
  const rows = thread.rows.filter((row) => row.seq < before);
  let start = Math.max(0, rows.length - limit);
  // A page never begins with tool results without the message that called them.
  while (start > 0 && rows[start].message?.role === 'tool') start -= 1;
  const page = rows.slice(start);
  const hasMore = rows.length > page.length;
  return { rows: page, hasMore, nextBeforeSeq: hasMore ? page[0].seq : null };
}

function mimeOf(name) {
  const ext = name.toLowerCase().split('.').pop();
  return { png: 'image/png', jpg: 'image/jpeg', jpeg: 'image/jpeg', gif: 'image/gif', txt: 'text/plain', md: 'text/markdown', json: 'application/json' }[ext] ?? 'application/octet-stream';
}

/** A status fault ({status, times?}) that still applies, counted off. */
function takeStatusFault(fault) {
  if (!fault.status || (fault.times !== undefined && fault.times <= 0)) return null;
  if (fault.times !== undefined) fault.times -= 1;
  return fault;
}

function takeRunFault(thread) {
  const fault = takeStatusFault(thread.faults.runs);
  return fault && { status: fault.status, code: fault.code, retryAfter: fault.retryAfter };
}

async function threadRoutes(ctx, req, res, rest, url, headers) {
  const agent = agentState(ctx);
  const [id, sub, subId, action] = rest;

  if (id === undefined) {
    if (req.method !== 'POST') return false;
    const body = await jsonBody(req);
    const repos = Array.isArray(body.repos) ? body.repos : Array.isArray(body.repositories) ? body.repositories : [];
    const stamp = now();
    const record = {
      id: `th-${randomUUID().slice(0, 8)}`,
      title: typeof body.title === 'string' && body.title.trim() ? body.title.trim() : 'New session',
      status: 'pending',
      createdAt: stamp,
      updatedAt: stamp,
      repositories: repos.map((r) => (typeof r === 'string' ? r : { url: r.url ?? r.path, ...(r.branch ? { branch: r.branch } : {}) })),
      ...(typeof body.environmentId === 'string' ? { environmentId: body.environmentId } : {}),
      ...(body.approvals === 'commands' ? { approvals: 'commands' } : {}),
      source: 'user',
    };
    threadsOf(ctx.state).push(record);
    sendJson(res, 201, viewOf(record, threadState(agent, record.id)), headers);
    return true;
  }
  if (id === 'status') return false;

  const record = findRecord(ctx, id);
  const thread = threadState(agent, id);

  if (sub === undefined) {
    if (req.method !== 'GET') return false;
    sendJson(res, 200, viewOf(record, thread), headers);
    return true;
  }
  if (sub === 'messages' && subId === undefined && req.method === 'GET') {
    const fault = takeStatusFault(thread.faults.messages);
    if (fault) {
      sendJson(res, fault.status, { error: { code: 'unavailable', message: `injected ${fault.status}` } }, headers);
      return true;
    }
    sendJson(res, 200, messagesPage(thread, url.searchParams), headers);
    return true;
  }
  if (sub === 'stream' && subId === undefined && req.method === 'GET') {
    await stream(req, res, thread, url, headers);
    return true;
  }
  if (sub === 'runs' && subId === undefined && req.method === 'POST') {
    const key = req.headers['idempotency-key'];
    const body = await jsonBody(req);
    if (typeof body.text !== 'string' || body.text.trim() === '') fail(400, 'invalid_input', 'A run needs a text', { field: 'text' });
    const remembered = typeof key === 'string' ? agent.idempotency.get(`${id}|${key}`) : undefined;
    let answer;
    if (remembered) {
      const run = thread.runs.get(remembered.runId);
      answer = { run: serviceRun(run), lastPos: run.startPos };
    } else {
      const fault = takeRunFault(thread);
      if (fault) {
        const extra = fault.retryAfter ? { 'retry-after': String(fault.retryAfter) } : {};
        const errorBody = fault.code ? { error: { code: fault.code, message: `injected ${fault.status}`, details: fault.code === 'limit_reached' ? { scope: 'org', active: 3, max: 3 } : {} } } : { message: `injected ${fault.status}` };
        sendJson(res, fault.status, errorBody, { ...headers, ...extra });
        return true;
      }
      answer = startRun(ctx, agent, record, thread, body);
      if (typeof key === 'string') agent.idempotency.set(`${id}|${key}`, { runId: answer.run.id });
    }
    if (thread.faults.runs.dropAnswer > 0) {
      thread.faults.runs.dropAnswer -= 1;
      if (req.stream) req.stream.close(2);
      else req.socket.destroy();
      return true;
    }
    sendJson(res, 201, answer, headers);
    return true;
  }
  if (sub === 'runs' && subId !== undefined && req.method === 'POST') {
    const run = findRun(thread, subId);
    const body = await jsonBody(req);
    switch (action) {
      case 'cancel':
        if (TERMINAL.has(run.status)) {
          sendJson(res, 200, { run: serviceRun(run) }, headers);
          return true;
        }
        run.cancelled = true;
        wake(run);
        sendJson(res, 202, { run: serviceRun(run) }, headers);
        return true;
      case 'resume': {
        if (run.status !== 'interrupted' || !run.pending) fail(409, 'conflict', 'The run is not waiting for an answer');
        if (body.decision !== 'approve' && body.decision !== 'reject') fail(400, 'invalid_input', 'decision must be "approve" or "reject"', { field: 'decision' });
        const { resolve } = run.pending;
        run.pending = null;
        run.wakers.clear();
        resolve({ decision: body.decision, ...(typeof body.reason === 'string' ? { reason: body.reason } : {}) });
        sendJson(res, 202, { run: serviceRun(run) }, headers);
        return true;
      }
      case 'try-again': {
        if (!TERMINAL.has(run.status)) fail(409, 'busy', 'Thread already has an active run', { reason: 'agent_busy', active_run_id: run.id });
        const answer = startRun(ctx, agent, record, thread, { text: run.text, model: typeof body.model === 'string' ? body.model : run.model, attachmentIds: run.attachmentIds });
        sendJson(res, 201, answer, headers);
        return true;
      }
      case 'prepare-rerun': {
        if (activeRun(thread)) fail(409, 'busy', 'Thread already has an active run', { reason: 'agent_busy', active_run_id: activeRun(thread).id });
        const first = thread.rows.findIndex((row) => row.runId === run.id);
        if (first >= 0) thread.rows.splice(first);
        sendJson(res, 200, { runId: run.id, text: run.text, model: run.model, attachmentIds: run.attachmentIds }, headers);
        return true;
      }
      default:
        return false;
    }
  }
  if (sub === 'changes' && subId === undefined && req.method === 'GET') {
    const repos = repositoriesOf(record);
    let insertions = 0;
    let deletions = 0;
    for (const change of thread.changes.values()) {
      insertions += change.insertions;
      deletions += change.deletions;
    }
    const repositories = repos.map((repo, index) => ({
      repo: repo.url,
      repoDir: repo.url.split('/').pop(),
      workBranch: `vantorelle/${id}`,
      baseBranch: repo.branch ?? 'main',
      checkpoint: { fileCount: index === 0 ? thread.changes.size : 0 },
      insertions: index === 0 ? insertions : 0,
      deletions: index === 0 ? deletions : 0,
    }));
    sendJson(res, 200, { repositories, totals: { filesChanged: thread.changes.size, insertions, deletions } }, headers);
    return true;
  }
  if (sub === 'tasks') {
    const publicTask = ({ output, timer, ...task }) => task;
    if (subId === undefined && req.method === 'GET') {
      sendJson(res, 200, { tasks: [...thread.tasks.values()].map(publicTask) }, headers);
      return true;
    }
    const task = thread.tasks.get(subId);
    if (!task) fail(404, 'not_found', 'Task not found');
    if (action === 'output' && req.method === 'GET') {
      sendJson(res, 200, { text: task.output, available: true, truncated: false }, headers);
      return true;
    }
    if (action === 'stop' && req.method === 'POST') {
      await jsonBody(req);
      if (task.status !== 'running' && task.status !== 'waiting') fail(409, 'conflict', 'The task is not running');
      clearTimeout(task.timer);
      task.status = 'stopped';
      task.endedAt = now();
      sendJson(res, 200, publicTask(task), headers);
      return true;
    }
    return false;
  }
  if (sub === 'background' && subId === 'continue' && req.method === 'POST') {
    await jsonBody(req);
    const waiting = [...thread.tasks.values()].filter((task) => task.status === 'waiting');
    if (waiting.length === 0) fail(409, 'conflict', 'No background task is waiting');
    for (const task of waiting) task.status = 'running';
    sendJson(res, 200, { continued: waiting.length }, headers);
    return true;
  }
  if (sub === 'attachments') {
    if (subId === undefined && req.method === 'POST') {
      const name = url.searchParams.get('name') ?? 'attachment';
      const body = await readBody(req, 20 * 1024 * 1024);
      if (body.truncated) fail(413, 'too_large', 'Attachments are at most 20 MiB');
      const mimeType = mimeOf(name);
      const attachment = {
        id: `att-${randomUUID().slice(0, 8)}`,
        filename: name,
        mimeType,
        kind: mimeType.startsWith('image/') ? 'image' : mimeType.startsWith('text/') || mimeType === 'application/json' ? 'text' : 'file',
        sizeBytes: body.length,
      };
      thread.attachments.set(attachment.id, { attachment, bytes: body.bytes });
      sendJson(res, 201, attachment, headers);
      return true;
    }
    const stored = thread.attachments.get(subId);
    if (!stored) fail(404, 'not_found', 'Attachment not found');
    if (req.method === 'GET') {
      await readBody(req, 0).catch(() => {});
      res.writeHead(200, {
        'content-type': stored.attachment.mimeType,
        'content-length': String(stored.bytes.length),
        'x-attachment': encodeURIComponent(JSON.stringify(stored.attachment)),
        ...headers,
      });
      res.end(stored.bytes);
      return true;
    }
    if (req.method === 'DELETE') {
      await readBody(req, 0).catch(() => {});
      thread.attachments.delete(subId);
      res.writeHead(204, headers);
      res.end();
      return true;
    }
  }
  return false;
}

async function control(ctx, req, res, rest) {
  const agent = agentState(ctx);
  if (rest[0] === 'threads' && rest[1] && rest[2] === 'faults' && req.method === 'POST') {
    const body = await jsonBody(req);
    const thread = threadState(agent, rest[1]);
    thread.faults = {
      stream: { ...thread.faults.stream, ...(body.stream ?? {}) },
      runs: { ...thread.faults.runs, ...(body.runs ?? {}) },
      messages: { ...thread.faults.messages, ...(body.messages ?? {}) },
    };
    sendJson(res, 200, thread.faults);
    return;
  }
  if (rest[0] === 'threads' && rest[1] && rest.length === 2 && req.method === 'GET') {
    const thread = threadState(agent, rest[1]);
    sendJson(res, 200, {
      connections: thread.connections,
      frames: thread.frames.length,
      runs: thread.runOrder.map((id) => ({ ...serviceRun(thread.runs.get(id)), events: thread.runs.get(id).envelopes.length })),
    });
    return;
  }
  if (rest[0] === 'threads' && rest[1] && rest[2] === 'envelopes' && req.method === 'GET') {
    const thread = threadState(agent, rest[1]);
    sendJson(res, 200, { runs: Object.fromEntries(thread.runOrder.map((id) => [id, thread.runs.get(id).envelopes])), frames: thread.frames });
    return;
  }
  if (rest[0] === 'limits' && req.method === 'POST') {
    const body = await jsonBody(req);
    if (Number.isInteger(body.maxActiveRuns) && body.maxActiveRuns > 0) agent.maxActiveRuns = body.maxActiveRuns;
    sendJson(res, 200, { maxActiveRuns: agent.maxActiveRuns });
    return;
  }
  await readBody(req, 0).catch(() => {});
  sendJson(res, 404, { error: 'not_found' });
}

/** The path's segments after `prefix`, decoded; null when one is not valid percent-encoding. */
function segments(path, prefix) {
  try {
    return path.slice(prefix.length).split('/').filter(Boolean).map(decodeURIComponent);
  } catch {
    return null;
  }
}

export async function handle(ctx, req, res, path) {
  const url = new URL(req.url, 'http://127.0.0.1');
  const isControl = path === CONTROL || path.startsWith(`${CONTROL}/`);
  if (!isControl && path !== `${API_BASE}/threads` && !path.startsWith(`${API_BASE}/threads/`)) return false;
  const rest = segments(path, isControl ? CONTROL : `${API_BASE}/threads`);
  if (rest === null) {
    await readBody(req, 0).catch(() => {});
    sendJson(res, 400, { error: { code: 'invalid_request', message: 'the path is not valid percent-encoding' } });
    return true;
  }
  if (isControl) {
    await control(ctx, req, res, rest);
    return true;
  }
  // Plain thread routes (list, update, delete, status) stay with service-api.mjs.
  if (rest.length === 0 && req.method !== 'POST') return false;
  if (rest.length === 1 && req.method !== 'GET') return false;
  const headers = { 'x-request-id': requestId() };
  try {
    await authorize(req, ctx);
    return await threadRoutes(ctx, req, res, rest, url, headers);
  } catch (error) {
    if (!(error instanceof HttpError)) throw error;
    await readBody(req, 0).catch(() => {});
    const body = error.status === 401
      ? { error: error.code, message: error.message }
      : { error: { code: error.code, message: error.message, ...(Object.keys(error.extra).length ? { details: error.extra } : {}) } };
    sendJson(res, error.status, body, headers);
    return true;
  }
}
