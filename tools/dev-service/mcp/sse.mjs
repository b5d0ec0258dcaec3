// The older MCP transport over HTTP (before streamable HTTP), for tests: a GET opens an event
// stream whose first event, "endpoint", names the address to POST messages to; each POST is
// answered 202 and its JSON-RPC answer comes on the stream as a "message" event. Right after the
// endpoint the server pings the client (a request of its own), as servers do to keep a session.
//
// `createSseTransport({ serverName, messagesPath })` gives:
//   open(req, res, { stallCalls, endpoint })  the stream (stallCalls: tools/call never answered;
//                                             endpoint: announce this address instead)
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

  function open(req, res, { stallCalls = false, endpoint } = {}) {
    const id = randomUUID();
    const session = { res, stallCalls };
    sessions.set(id, session);
    stats.sessions += 1;
    stats.open += 1;
    res.writeHead(200, { 'Content-Type': 'text/event-stream', 'Cache-Control': 'no-cache' });
    res.write(`event: endpoint\ndata: ${endpoint ?? `${messagesPath}?sessionId=${id}`}\n\n`);
    send(session, { jsonrpc: '2.0', id: `server-ping-${id}`, method: 'ping' });
    req.on('close', () => {
      if (sessions.delete(id)) stats.open -= 1;
    });
  }

  async function post(req, res, url) {
    const session = sessions.get(url.searchParams.get('sessionId') ?? '');
    const message = await readJson(req);
    if (!session) return void res.writeHead(404).end();
    if (message === undefined || message === null || typeof message !== 'object') return void res.writeHead(400).end();
    res.writeHead(202).end('Accepted');
    if (message.method === 'notifications/cancelled') stats.cancelled.push(message.params?.requestId);
    if (message.method === undefined && String(message.id).startsWith('server-ping-') && message.result) stats.pongs += 1;
    if (session.stallCalls && message.method === 'tools/call') return;
    const reply = answer(message, serverName, tools ? { tools } : {});
    if (reply !== null && message.method !== undefined) send(session, reply);
  }

  return { open, post, stats };
}
