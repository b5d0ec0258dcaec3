// What the chat session needs of the service beyond runs: titles for new
// local tasks and the session-title record, and custom events that scripted
// runs play (background tasks, plugin sync, progress).
//
// Titles: the model gateway (gateway.mjs) hands a request whose system prompt
// is the title generator's to `titleCompletion`, which answers a short title
// made from the request's text: its first six words, without punctuation,
// capitalised. POST /_test/session/title-answer {content, status?, times?}
// makes the next answers that content (or that HTTP status) instead, to try
// answers the page must refuse.
//
//   POST /v1/organizations/session-title {sessionId, title}   recorded; 204
//   GET  /_test/session/titles                                 the recorded titles and title requests
//
// Custom events: a script step may carry `custom: [{name, payload}]`; the
// cloud runs play each as a "custom" envelope {event: name, payload} before
// the step's message (`customEvents`). A background command a run starts is
// announced with a "background.task" event (`backgroundTaskEvent`).

import { readBody, sendJson } from '../http-util.mjs';
import { fail, jsonBody, sendHttpError, userOf } from '../service-api.mjs';

export const TITLE_PROMPT_START = 'You are a title generator for chat sessions.';
const TITLE_REQUEST_LEAD = 'Generate a title for this user request:';
const SESSION_TITLE = '/v1/organizations/session-title';
const TEST = '/_test/session';
const MAX_WORDS = 6;

const stores = new WeakMap();
const loose = {};
function storeOf(state = loose) {
  let store = stores.get(state);
  if (!store) {
    store = { titles: [], requests: [], answer: null };
    stores.set(state, store);
    state.onReset?.(() => stores.delete(state));
  }
  return store;
}

const textOf = (content) =>
  typeof content === 'string' ? content : Array.isArray(content) ? content.map((part) => (typeof part?.text === 'string' ? part.text : '')).join('') : '';

/** Whether a chat completion request asks for a session title. */
export function isTitleRequest(request) {
  const system = request?.messages?.[0];
  return system?.role === 'system' && textOf(system.content).startsWith(TITLE_PROMPT_START);
}

/** The title the scripted gateway gives for the text of a title request. */
export function titleFor(text) {
  const words = text
    .replace(/[^\p{L}\p{N}\s'-]/gu, ' ')
    .split(/\s+/)
    .filter((word) => word !== '' && !/^SCRIPT$/i.test(word))
    .slice(0, MAX_WORDS);
  if (words.length === 0) return 'New task';
  const title = words.join(' ');
  return title.charAt(0).toUpperCase() + title.slice(1);
}

/**
 * The gateway's answer to a title request: {status, body}. The request's user
 * text follows the lead line; "SCRIPT:<name>" marks are left out of the title.
 */
export function titleCompletion(state, request, headers) {
  const store = storeOf(state);
  const user = textOf(request.messages?.[1]?.content ?? '');
  const text = user.startsWith(TITLE_REQUEST_LEAD) ? user.slice(TITLE_REQUEST_LEAD.length).trim() : user.trim();
  store.requests.push({ at: Date.now(), model: request.model ?? null, sessionId: headers['x-session-id'] ?? null, platform: headers['x-platform'] ?? null, text });
  const forced = store.answer;
  if (forced) {
    if (forced.times !== undefined) {
      forced.times -= 1;
      if (forced.times <= 0) store.answer = null;
    }
    if (forced.status) return { status: forced.status, body: { error: { message: 'scripted title failure', type: 'server_error' } } };
  }
  const content = forced ? forced.content : titleFor(text.replace(/SCRIPT:[A-Za-z0-9_.-]+/g, ' '));
  return {
    status: 200,
    body: {
      id: `chatcmpl-title-${store.requests.length}`,
      object: 'chat.completion',
      created: Math.floor(Date.now() / 1000),
      model: typeof request.model === 'string' ? request.model : 'scripted',
      choices: [{ index: 0, message: { role: 'assistant', content }, finish_reason: 'stop' }],
      usage: { prompt_tokens: 1, completion_tokens: 1, total_tokens: 2 },
    },
  };
}

/** The custom envelopes' data of a script step: [{event, payload}]. */
export function customEvents(step) {
  if (!Array.isArray(step?.custom)) return [];
  return step.custom
    .filter((entry) => entry && typeof entry === 'object' && typeof entry.name === 'string')
    .map((entry) => ({ event: entry.name, payload: entry.payload ?? {} }));
}

/** The "background.task" event data of a cloud background task record. */
export function backgroundTaskEvent(task) {
  return {
    event: 'background.task',
    payload: {
      task: {
        kind: task.kind === 'subagent' ? 'subagent' : 'command',
        taskId: task.id,
        title: task.title,
        status: task.status,
        detail: task.detail ?? null,
        startedAt: task.startedAt,
        endedAt: task.endedAt ?? null,
        ...(task.outputFile ? { outputFile: task.outputFile } : {}),
      },
    },
  };
}

export async function handle(ctx, req, res, path) {
  try {
    if (path === SESSION_TITLE) {
      if (req.method !== 'POST') return false;
      await userOf(req, ctx);
      const body = await jsonBody(req);
      if (typeof body.sessionId !== 'string' || typeof body.title !== 'string' || body.title.trim() === '') {
        fail(400, 'invalid_request', 'sessionId and a non-blank title are required');
      }
      storeOf(ctx.state).titles.push({ sessionId: body.sessionId, title: body.title, platform: req.headers['x-platform'] ?? null });
      res.writeHead(204);
      res.end();
      return true;
    }
    if (path === `${TEST}/titles` && req.method === 'GET') {
      const { titles, requests } = storeOf(ctx.state);
      sendJson(res, 200, { titles, requests });
      return true;
    }
    if (path === `${TEST}/title-answer` && req.method === 'POST') {
      const body = await jsonBody(req);
      const store = storeOf(ctx.state);
      store.answer = body.content === undefined && body.status === undefined ? null : {
        content: typeof body.content === 'string' ? body.content : '',
        ...(Number.isInteger(body.status) ? { status: body.status } : {}),
        ...(Number.isInteger(body.times) && body.times > 0 ? { times: body.times } : {}),
      };
      sendJson(res, 200, { answer: store.answer });
      return true;
    }
    if (path === TEST || path.startsWith(`${TEST}/`)) {
      await readBody(req, 0).catch(() => {});
      sendJson(res, 404, { error: 'not_found' });
      return true;
    }
    return false;
  } catch (error) {
    await sendHttpError(req, res, error);
    return true;
  }
}
