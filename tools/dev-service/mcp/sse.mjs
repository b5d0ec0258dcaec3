// The older MCP transport over HTTP (before streamable HTTP), for tests: a GET opens an event
// stream whose first event, "endpoint", names the address to POST messages to; each POST is
// answered 202 and its JSON-RPC answer comes on the stream as a "message" event. Right after the
// endpoint the server pings the client (a request of its own), as servers do to keep a session.
//
// `createSseTransport({ serverName, messagesPath })` gives:
//   open(req, res, { stallCalls, endpoint, pingFirst, pingOnInitialize, holdPongs })
//                                             the stream (stallCalls: tools/call never answered;
//                                             endpoint: announce this address instead;
//                                             pingFirst: the ping comes before the endpoint;
//                                             pingOnInitialize: the ping comes when initialize is
//                                             posted, not at once; with either, answers wait for
//                                             the pong; holdPongs: the POST carrying a pong is
//                                             never answered while the stream lasts)
//   post(req, res, url)                       a message for the session named by ?sessionId=
//   stats                                     { sessions (streams opened), open, pongs,
//                                               cancelled (request ids the client gave up) }

import { randomUUID } from 'node:crypto';
import { answer } from './tools.mjs';

const MAX_BODY = 1024 * 1024;

function readJson(req) {
  return new Promise((resolve) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size <= MAX_BODY) chunks.push(chunk);
    });
    req.on('end', () => {
      try {
        resolve(size <= MAX_BODY ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined);
      } catch {
        resolve(undefined);
      }
    });
    req.on('error', () => resolve(undefined));
  });
}

export function createSseTransport({ serverName = 'dev-sse', messagesPath = '/messages', tools } = {}) {
  const sessions = new Map();
  const stats = { sessions: 0, open: 0, pongs: 0, cancelled: [] };

  function send(session, message) {
    session.res.write(`event: message\ndata: ${JSON.stringify(message)}\n\n`);
  }

  function ping(session, id) {
    send(session, { jsonrpc: '2.0', id: `server-ping-${id}`, method: 'ping' });
  }

  function open(req, res, { stallCalls = false, endpoint, pingFirst = false, pingOnInitialize = false, holdPongs = false } = {}) {
    const id = randomUUID();
    // held: answers waiting for the pong; heldPongs: the unanswered POSTs of held pongs.
    const session = { id, res, stallCalls, pingOnInitialize, holdPongs, waitForPong: pingFirst || pingOnInitialize, ponged: false, held: [], heldPongs: [] };
    sessions.set(id, session);
    stats.sessions += 1;
    stats.open += 1;
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    if (pingFirst) ping(session, id);
    res.write(`event: endpoint\ndata: ${endpoint ?? `${messagesPath}?sessionId=${id}`}\n\n`);
    if (!pingFirst && !pingOnInitialize) ping(session, id);
    req.on('close', () => {
      if (sessions.delete(id)) stats.open -= 1;
      for (const held of session.heldPongs) held.end();
    });
  }

  async function post(req, res, url) {
    const session = sessions.get(url.searchParams.get('sessionId') ?? '');
    const message = await readJson(req);
    if (!session) return void res.writeHead(404).end();
    if (message === undefined || message === null || typeof message !== 'object') return void res.writeHead(400).end();
    const pong = message.method === undefined && String(message.id).startsWith('server-ping-') && message.result;
    if (pong && session.holdPongs) session.heldPongs.push(res);
    else res.writeHead(202).end('Accepted');
    if (message.method === 'notifications/cancelled') stats.cancelled.push(message.params?.requestId);
    if (pong) {
      stats.pongs += 1;
      session.ponged = true;
      for (const reply of session.held.splice(0)) send(session, reply);
    }
    if (message.method === 'initialize' && session.pingOnInitialize) ping(session, session.id);
    if (session.stallCalls && message.method === 'tools/call') return;
    const reply = answer(message, serverName, tools ? { tools } : {});
    if (reply === null || message.method === undefined) return;
    if (session.waitForPong && !session.ponged) session.held.push(reply);
    else send(session, reply);
  }

  return { open, post, stats };
}
