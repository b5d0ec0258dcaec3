#!/usr/bin/env node
// A small MCP server of the older event-stream transport on 127.0.0.1, for tests. Prints its port
// on the first line.
//   GET  /sse             the event stream; messages go to the address its first event names
//   GET  /sse/private     the same, 401 unless "Authorization: Bearer dev-mcp-token"
//   GET  /sse/stall       the same, but tool calls are never answered
//   GET  /sse/elsewhere   names an address on another site for its messages
//   GET  /sse/redirect    names an address whose POSTs are answered 307 (to /messages)
//   GET  /sse/ping-first  pings before it names its address; answers wait for the pong
//   GET  /sse/slow-pong   pings when initialize is posted, answers once the pong came, and never
//                         answers the POST that brought the pong
//   POST /messages?sessionId=…
//   GET  /_stats          { sessions, open, pongs, cancelled } (see sse.mjs)
import { createServer } from 'node:http';
import { createSseTransport } from './sse.mjs';

const port = Number(process.argv[2] ?? 0);
const sse = createSseTransport({ serverName: 'dev-sse', messagesPath: '/messages' });

const server = createServer((req, res) => {
  const url = new URL(req.url ?? '/', 'http://127.0.0.1');
  const path = url.pathname;
  if (req.method === 'GET' && path === '/_stats') {
    return void res.writeHead(200, { 'Content-Type': 'application/json' }).end(JSON.stringify(sse.stats));
  }
  if (req.method === 'POST' && path === '/messages') return void sse.post(req, res, url);
  if (req.method === 'POST' && path === '/messages/redirect') {
    return void res.writeHead(307, { Location: `/messages${url.search}` }).end();
  }
  if (req.method !== 'GET') return void res.writeHead(405).end();
  switch (path) {
    case '/sse':
      return sse.open(req, res);
    case '/sse/private':
      if (req.headers.authorization !== 'Bearer dev-mcp-token') return void res.writeHead(401, { 'WWW-Authenticate': 'Bearer' }).end();
      return sse.open(req, res);
    case '/sse/stall':
      return sse.open(req, res, { stallCalls: true });
    case '/sse/redirect':
      return sse.open(req, res, { endpoint: '/messages/redirect' });
    case '/sse/ping-first':
      return sse.open(req, res, { pingFirst: true });
    case '/sse/slow-pong':
      return sse.open(req, res, { pingOnInitialize: true, holdPongs: true });
    case '/sse/elsewhere':
      return sse.open(req, res, { endpoint: `http://localhost:${String(server.address().port)}/messages` });
    default:
      return void res.writeHead(404).end();
  }
});
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`${String(server.address().port)}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
