// A rendezvous between a page script in the real host and the driver that
// photographs the screen (scripts/screenshots.sh, bench/startup). The page
// reaches these routes through the host's fetch proxy, like any API call.
//
//   page   POST /_test/screens/events {type, ...}   a "shot" (or any event with "hold": true)
//                                                   waits until the driver acks it
//   driver GET  /_test/screens/events?wait=<ms>     the next event, or 204 when none came
//   driver POST /_test/screens/ack {id}             releases the page's "shot"
//   driver POST /_test/screens/plan {...}           what the page script is to do
//   page   GET  /_test/screens/plan                 that plan ({} until set)

import { readBody, sendJson } from '../http-util.mjs';
import { fail, jsonBody, sendHttpError } from '../service-api.mjs';

const BASE = '/_test/screens';
const MAX_WAIT_MS = 120_000;

const sessions = new WeakMap();
function sessionOf(state) {
  let session = sessions.get(state);
  if (!session) {
    session = { plan: {}, queue: [], readers: [], held: new Map(), nextId: 1 };
    sessions.set(state, session);
    state.onReset(() => {
      for (const res of session.held.values()) sendJson(res, 409, { error: 'reset' });
      sessions.delete(state);
    });
  }
  return session;
}

function hand(session, event) {
  const reader = session.readers.shift();
  if (reader) {
    clearTimeout(reader.timer);
    sendJson(reader.res, 200, event);
  } else {
    session.queue.push(event);
  }
}

export async function handle(ctx, req, res, path, url) {
  if (path !== BASE && !path.startsWith(`${BASE}/`)) return false;
  const session = sessionOf(ctx.state);
  const route = path.slice(BASE.length + 1);
  try {
    if (route === 'plan' && req.method === 'GET') {
      sendJson(res, 200, session.plan);
    } else if (route === 'plan' && req.method === 'POST') {
      session.plan = await jsonBody(req);
      sendJson(res, 200, session.plan);
    } else if (route === 'events' && req.method === 'POST') {
      const body = await jsonBody(req);
      if (typeof body.type !== 'string') fail(400, 'invalid_request', 'an event needs a type');
      const event = { ...body, id: session.nextId++, at: Date.now() };
      if (event.type === 'shot' || event.hold === true) {
        session.held.set(event.id, res);
        res.on('close', () => session.held.delete(event.id));
      } else {
        sendJson(res, 200, { id: event.id });
      }
      hand(session, event);
    } else if (route === 'events' && req.method === 'GET') {
      await readBody(req, 0);
      const next = session.queue.shift();
      if (next) {
        sendJson(res, 200, next);
      } else {
        const wait = Math.min(Number(url.searchParams.get('wait') ?? 0) || 0, MAX_WAIT_MS);
        const reader = { res, timer: null };
        reader.timer = setTimeout(() => {
          session.readers = session.readers.filter((r) => r !== reader);
          res.writeHead(204);
          res.end();
        }, wait);
        res.on('close', () => {
          clearTimeout(reader.timer);
          session.readers = session.readers.filter((r) => r !== reader);
        });
        session.readers.push(reader);
      }
    } else if (route === 'ack' && req.method === 'POST') {
      const { id } = await jsonBody(req);
      const held = session.held.get(id);
      if (!held) fail(404, 'not_found', `no event ${id} is waiting`);
      session.held.delete(id);
      sendJson(held, 200, { ok: true });
      sendJson(res, 200, { ok: true });
    } else {
      fail(404, 'not_found', 'Route not found');
    }
  } catch (err) {
    await sendHttpError(req, res, err);
  }
  return true;
}
