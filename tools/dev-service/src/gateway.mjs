// The model gateway: POST /v1/chat/completions in the OpenAI chat-completions
// form (streamed as server-sent events, or one JSON answer), answered from
// scripts instead of a model so that the local agent runtime can be driven end
// to end offline.
//
// The script is named in the last user message as "SCRIPT:<name>". A script is
// a list of steps; the step played is the number of assistant messages after
// that user message, so one run of the agent loop walks the script from the
// first step to the last and every request is answered the same way for the
// same conversation. Steps:
//   { tool: NAME, args: {...} }        one tool call
//   { tools: [{ name, args }, ...] }   several tool calls in one turn
//   { text: TEXT }                     a final answer
//   { status: N, message: TEXT }       an HTTP error answer
// A step may instead be a function (context) => step, for answers that depend
// on earlier tool results (see the built-in "edit-readme").
//
// The gateway answers the same path under any prefix ("/x/v1/chat/completions")
// as the host's gateway URL is an origin today but need not stay one.
//
// Requests that are not agent turns are told apart by their system message
// (see PURPOSES): a compaction request ("Summarize the conversation ...") is
// answered with a short summary of its own, whatever script the conversation
// names.
//
// Test control: GET /_test/gateway/requests (the recorded requests, without
// tokens: model, stream, purpose, messages with their content parts, tools,
// max_tokens, reasoning_effort, script, step), DELETE it to clear, POST
// /_test/gateway/scripts {name: steps, ...} to add scripts, GET
// /_test/gateway/scripts for their names. /_test/reset clears requests and
// added scripts.

import { API_SCOPE } from './identity.mjs';
import { bearerToken, readBody, sendJson, sleep, writeChunk } from './http-util.mjs';
import { isTitleRequest, titleCompletion } from './routes/session.mjs';

export const COMPLETIONS_SUFFIX = '/v1/chat/completions';
export const EDIT_MARK = 'Edited by the scripted model.';
const MAX_BODY = 16 * 1024 * 1024;
const MAX_RECORDED = 200;
const CHUNK = 12; // characters of text or argument per streamed delta

/** The text of a chat message's content (a string, or a list of parts whose texts are lines). */
export function contentText(content) {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content
      .map((part) => (typeof part === 'string' ? part : typeof part?.text === 'string' ? part.text : null))
      .filter((text) => text !== null)
      .join('\n');
  }
  return '';
}

/** The tool results after the last user message, oldest first: [{ name, args, content }]. */
function toolResults(messages, from) {
  const calls = new Map();
  const results = [];
  for (const message of messages.slice(from)) {
    if (message?.role === 'assistant' && Array.isArray(message.tool_calls)) {
      for (const call of message.tool_calls) {
        let args = {};
        try { args = JSON.parse(call?.function?.arguments ?? '{}'); } catch { /* kept empty */ }
        calls.set(call?.id, { name: call?.function?.name, args });
      }
    } else if (message?.role === 'tool') {
      const call = calls.get(message.tool_call_id) ?? {};
      results.push({ name: call.name, args: call.args, content: contentText(message.content) });
    }
  }
  return results;
}

const declined = (result) => /^The user declined this tool call/.test(result?.content ?? '');

/** The image parts of a chat message's content. */
export function imageParts(content) {
  return Array.isArray(content) ? content.filter((part) => part?.type === 'image_url') : [];
}

/** What a request is for, by its system message: 'turn' for an agent turn. */
export const PURPOSES = Object.freeze([
  { purpose: 'compaction', prefix: 'Summarize the conversation' },
]);

export function requestPurpose(messages) {
  const system = messages.find((m) => m?.role === 'system');
  const text = system ? contentText(system.content) : '';
  return PURPOSES.find((p) => text.startsWith(p.prefix))?.purpose ?? 'turn';
}

export const BUILTIN_SCRIPTS = Object.freeze({
  // A plain answer, streamed in several chunks.
  hello: [{ text: 'Hello from the scripted model gateway. Nothing to do here.' }],

  // Read README.md, add a line, show the result, answer.
  'edit-readme': [
    { tool: 'read_file', args: { path: 'README.md' } },
    (ctx) => {
      const read = ctx.results[0];
      const text = read && read.name === 'read_file' ? read.content : '';
      if (!text) {
        return { tool: 'write_file', args: { path: 'README.md', content: `${EDIT_MARK}\n` } };
      }
      const ending = text.endsWith('\n') ? '' : '\n';
      return { tool: 'edit_file', args: { path: 'README.md', old_string: text, new_string: `${text}${ending}${EDIT_MARK}\n` } };
    },
    { tool: 'run_command', args: { command: 'cat README.md' } },
    (ctx) => {
      const edit = ctx.results[1];
      if (declined(edit)) return { text: 'The edit was declined, so README.md is unchanged.' };
      return { text: `README.md now ends with the line "${EDIT_MARK}"; cat README.md shows the new text.` };
    },
  ],

  // Two tool calls in one turn, then an answer.
  'list-and-read': [
    { tools: [{ name: 'ls', args: { path: '.' } }, { name: 'read_file', args: { path: 'README.md' } }] },
    { text: 'Listed the folder and read README.md.' },
  ],

  // A command that runs for a while, for cancellation tests: longer than any test waits, so a
  // cancel that does not stop it is caught by the test's guard, however slow the machine.
  'slow-command': [
    { tool: 'run_command', args: { command: 'sleep 600' } },
    { text: 'The command finished.' },
  ],

  // The gateway fails the first turn.
  'server-error': [{ status: 500, message: 'scripted gateway failure' }],

  // Says how many images the user's message carries (as image_url parts).
  'count-images': [
    (ctx) => {
      const user = ctx.messages.filter((m) => m?.role === 'user').at(-1);
      const images = imageParts(user?.content);
      const kinds = images.map((part) => String(part.image_url?.url ?? '').split(';')[0]);
      return { text: `The message holds ${images.length} image(s): ${kinds.join(', ') || 'none'}.` };
    },
  ],

  // Starts a command in the background, then answers.
  'background-sleep': [
    { tool: 'run_command', args: { command: 'echo started; sleep 30', background: true } },
    { text: 'The command runs in the background.' },
  ],
});

const SCRIPT_NAME = /SCRIPT:([A-Za-z0-9_.-]+)/g;

/** The script name in the text (the last SCRIPT:<name> it holds), or null. */
export function scriptName(text) {
  let name = null;
  for (const match of text.matchAll(SCRIPT_NAME)) name = match[1];
  return name;
}

/**
 * The step for a conversation: { name, step, index, turn } or { error } when
 * the conversation names no known script. `scripts` adds to the built-in ones.
 */
export function planTurn(messages, scripts = {}) {
  if (requestPurpose(messages) === 'compaction') {
    const chars = messages.map((m) => contentText(m?.content)).join('').length;
    return { name: null, index: 0, turn: 0, step: { text: `Summary of ${chars} characters of conversation.` } };
  }
  let lastUser = -1;
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    if (messages[i]?.role === 'user') { lastUser = i; break; }
  }
  if (lastUser < 0) return { error: 'no user message' };
  const name = scriptName(contentText(messages[lastUser].content));
  const assistants = messages.filter((m) => m?.role === 'assistant').length;
  const index = messages.slice(lastUser + 1).filter((m) => m?.role === 'assistant').length;
  if (!name) {
    return { name: null, index, turn: assistants, step: { text: 'This is the scripted model gateway: name a script with SCRIPT:<name> in your message.' } };
  }
  const steps = Object.hasOwn(scripts, name) ? scripts[name] : Object.hasOwn(BUILTIN_SCRIPTS, name) ? BUILTIN_SCRIPTS[name] : null;
  if (!steps) return { error: `unknown script "${name}"` };
  let step = index < steps.length ? steps[index] : { text: `Script "${name}" has no more steps.` };
  if (typeof step === 'function') step = step({ messages, results: toolResults(messages, lastUser + 1), index });
  return { name, index, turn: assistants, step };
}

/** Tool calls of a step as [{ id, name, arguments }], ids unique within the conversation. */
function stepCalls(step, turn) {
  const list = step.tools ?? (step.tool ? [{ name: step.tool, args: step.args ?? {} }] : []);
  return list.map((call, i) => ({
    id: `call-${turn + 1}-${i + 1}`,
    name: call.name,
    arguments: JSON.stringify(call.args ?? {}),
  }));
}

const estimateTokens = (text) => Math.max(1, Math.ceil(text.length / 4));

function pieces(text) {
  const out = [];
  for (let i = 0; i < text.length; i += CHUNK) out.push(text.slice(i, i + CHUNK));
  return out;
}

/** The streamed chunks of one answer (without the "data: " framing). */
export function completionChunks({ id, created, model, text, calls, usage, includeUsage }) {
  const base = { id, object: 'chat.completion.chunk', created, model };
  const chunk = (delta, finish = null) => ({ ...base, choices: [{ index: 0, delta, finish_reason: finish }] });
  const out = [chunk({ role: 'assistant', content: '' })];
  for (const part of pieces(text)) out.push(chunk({ content: part }));
  calls.forEach((call, index) => {
    out.push(chunk({ tool_calls: [{ index, id: call.id, type: 'function', function: { name: call.name, arguments: '' } }] }));
    for (const part of pieces(call.arguments)) out.push(chunk({ tool_calls: [{ index, function: { arguments: part } }] }));
  });
  out.push(chunk({}, calls.length > 0 ? 'tool_calls' : 'stop'));
  if (includeUsage) out.push({ ...base, choices: [], usage });
  return out;
}

function openAiError(res, status, message, type, code, headers = {}) {
  sendJson(res, status, { error: { message, type, code, param: null } }, headers);
}

/**
 * Creates the gateway for one service instance. `open`: any non-empty bearer
 * token is accepted (else only access tokens /oidc issued with the API scope).
 */
export function createGateway({ state, identity, open = false }) {
  let requests = [];
  let scripts = {};
  let completions = 0;

  function record(entry) {
    requests.push(entry);
    if (requests.length > MAX_RECORDED) requests = requests.slice(-MAX_RECORDED);
  }

  async function authorize(req, res) {
    const token = bearerToken(req);
    if (!token) {
      openAiError(res, 401, 'missing bearer token', 'invalid_request_error', 'invalid_api_key',
        { 'www-authenticate': 'Bearer realm="vantorelle-gateway"' });
      return false;
    }
    if (open) return true;
    const record = await identity.findAccessToken(token);
    if (!record) {
      openAiError(res, 401, 'unknown, expired or revoked access token', 'invalid_request_error', 'invalid_api_key',
        { 'www-authenticate': 'Bearer realm="vantorelle-gateway", error="invalid_token"' });
      return false;
    }
    if (!String(record.scope ?? '').split(' ').includes(API_SCOPE)) {
      openAiError(res, 403, `the token lacks the ${API_SCOPE} scope`, 'invalid_request_error', 'insufficient_scope');
      return false;
    }
    return true;
  }

  async function completion(req, res) {
    if (req.method !== 'POST') {
      await readBody(req, 0).catch(() => {});
      openAiError(res, 405, 'use POST', 'invalid_request_error', 'method_not_allowed', { allow: 'POST' });
      return;
    }
    const body = await readBody(req, MAX_BODY);
    if (!(await authorize(req, res))) return;
    let request;
    try {
      request = JSON.parse(body.bytes.toString('utf8'));
    } catch {
      openAiError(res, 400, 'the body is not JSON', 'invalid_request_error', 'invalid_json');
      return;
    }
    if (body.truncated || !request || typeof request !== 'object' || !Array.isArray(request.messages)) {
      openAiError(res, 400, 'messages must be a list', 'invalid_request_error', 'invalid_messages');
      return;
    }
    if (isTitleRequest(request)) {
      const title = titleCompletion(state, request, req.headers);
      sendJson(res, title.status, title.body);
      return;
    }
    completions += 1;
    if (state?.stats) state.stats.gatewayCompletions = (state.stats.gatewayCompletions ?? 0) + 1;
    const plan = planTurn(request.messages, scripts);
    record({
      at: Date.now(),
      model: request.model ?? null,
      stream: request.stream === true,
      purpose: requestPurpose(request.messages),
      messages: request.messages,
      tools: Array.isArray(request.tools) ? request.tools.map((t) => t?.function?.name ?? null) : [],
      max_tokens: request.max_tokens ?? null,
      reasoning_effort: request.reasoning_effort ?? null,
      script: plan.name ?? null,
      step: plan.index ?? null,
    });
    if (plan.error) {
      openAiError(res, 400, plan.error, 'invalid_request_error', 'unknown_script');
      return;
    }
    const { step } = plan;
    if (step.status) {
      openAiError(res, step.status, step.message ?? `scripted status ${step.status}`, 'server_error', 'scripted');
      return;
    }
    const text = typeof step.text === 'string' ? step.text : '';
    const calls = stepCalls(step, plan.turn);
    const model = typeof request.model === 'string' && request.model ? request.model : 'scripted';
    const id = `chatcmpl-scripted-${completions}`;
    const created = Math.floor(Date.now() / 1000);
    const promptText = JSON.stringify(request.messages);
    const outputText = text + calls.map((c) => c.name + c.arguments).join('');
    const usage = {
      prompt_tokens: estimateTokens(promptText),
      completion_tokens: estimateTokens(outputText),
      total_tokens: estimateTokens(promptText) + estimateTokens(outputText),
    };

    if (request.stream !== true) {
      const message = { role: 'assistant', content: calls.length > 0 && !text ? null : text };
      if (calls.length > 0) {
        message.tool_calls = calls.map((c) => ({ id: c.id, type: 'function', function: { name: c.name, arguments: c.arguments } }));
      }
      sendJson(res, 200, {
        id, object: 'chat.completion', created, model,
        choices: [{ index: 0, message, finish_reason: calls.length > 0 ? 'tool_calls' : 'stop' }],
        usage,
      });
      return;
    }

    res.writeHead(200, {
      'content-type': 'text/event-stream; charset=utf-8',
      'cache-control': 'no-store',
      ...(req.httpVersionMajor === 1 ? { connection: 'keep-alive' } : {}),
    });
    const includeUsage = request.stream_options?.include_usage === true;
    const delayMs = Number.isInteger(step.delayMs) && step.delayMs > 0 ? step.delayMs : 0;
    for (const chunk of completionChunks({ id, created, model, text, calls, usage, includeUsage })) {
      if (delayMs && !(await sleep(delayMs, res))) return;
      if (!(await writeChunk(res, `data: ${JSON.stringify(chunk)}\n\n`))) return;
    }
    if (await writeChunk(res, 'data: [DONE]\n\n')) res.end();
  }

  async function control(req, res, sub) {
    if (sub === '/requests' && req.method === 'GET') {
      sendJson(res, 200, { requests });
    } else if (sub === '/requests' && req.method === 'DELETE') {
      requests = [];
      sendJson(res, 200, { requests });
    } else if (sub === '/scripts' && req.method === 'GET') {
      sendJson(res, 200, { builtin: Object.keys(BUILTIN_SCRIPTS), added: Object.keys(scripts) });
    } else if (sub === '/scripts' && req.method === 'POST') {
      const body = await readBody(req, 1024 * 1024);
      let value;
      try { value = JSON.parse(body.bytes.toString('utf8') || '{}'); } catch { value = null; }
      const valid = value && typeof value === 'object' && !Array.isArray(value)
        && Object.values(value).every((steps) => Array.isArray(steps) && steps.every((s) => s && typeof s === 'object'));
      if (!valid) {
        sendJson(res, 400, { error: 'expected {name: [steps], ...}' });
        return;
      }
      scripts = { ...scripts, ...value };
      sendJson(res, 200, { added: Object.keys(scripts) });
    } else if (sub === '/scripts' && req.method === 'DELETE') {
      scripts = {};
      sendJson(res, 200, { added: [] });
    } else {
      await readBody(req, 0).catch(() => {});
      sendJson(res, 404, { error: 'not_found' });
    }
  }

  /** Answers the request when it is the gateway's; false otherwise. */
  async function handle(req, res, path) {
    if (path.endsWith(COMPLETIONS_SUFFIX)) {
      await completion(req, res);
      return true;
    }
    if (path === '/_test/gateway' || path.startsWith('/_test/gateway/')) {
      await control(req, res, path.slice('/_test/gateway'.length));
      return true;
    }
    if (path === '/_test/reset' && req.method === 'POST') {
      requests = [];
      scripts = {};
    }
    return false;
  }

  return { handle, get requests() { return requests; }, get scripts() { return scripts; } };
}

const gateways = new WeakMap();

/** The scripts added through /_test/gateway/scripts to the service that owns `state` (for its cloud runs). */
export function addedScripts(state) {
  return gateways.get(state)?.scripts ?? {};
}

/** The router's entry: the gateway of the service that owns `ctx.state`. */
export function handleGateway(ctx, req, res, path) {
  let gateway = gateways.get(ctx.state);
  if (!gateway) {
    gateway = createGateway(ctx);
    gateways.set(ctx.state, gateway);
  }
  return gateway.handle(req, res, path);
}
