#!/usr/bin/env node
// A small streamable-HTTP MCP server on 127.0.0.1, for tests. Prints its port on the first line.
//   POST /mcp          answers with JSON
//   POST /mcp/stream   answers with an event stream
//   POST /mcp/private  401 unless "Authorization: Bearer dev-mcp-token"
//   POST /mcp/slow     never answers
//   POST /mcp/redirect answered 307 (to /mcp)
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { answer } from './tools.mjs';

const port = Number(process.argv[2] ?? 0);
const server = createServer((req, res) => {
  const path = new URL(req.url ?? '/', 'http://127.0.0.1').pathname;
  if (req.method === 'DELETE') return void res.writeHead(204).end();
  if (req.method !== 'POST' || !['/mcp', '/mcp/stream', '/mcp/private', '/mcp/slow', '/mcp/redirect'].includes(path)) return void res.writeHead(404).end();
  if (path === '/mcp/redirect') return void res.writeHead(307, { Location: '/mcp' }).end();
  if (path === '/mcp/private' && req.headers.authorization !== 'Bearer dev-mcp-token') {
    return void res.writeHead(401, { 'WWW-Authenticate': 'Bearer' }).end();
  }
  if (path === '/mcp/slow') return;
  const chunks = [];
  req.on('data', (c) => chunks.push(c));
  req.on('end', () => {
    let message;
    try {
      message = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      return void res.writeHead(400).end();
    }
    const reply = answer(message, 'dev-http');
    const headers = message.method === 'initialize' ? { 'Mcp-Session-Id': randomUUID() } : {};
    if (reply === null) return void res.writeHead(202, headers).end();
    if (path === '/mcp/stream') {
      res.writeHead(200, { ...headers, 'Content-Type': 'text/event-stream' });
      res.end(`event: message\ndata: ${JSON.stringify(reply)}\n\n`);
      return;
    }
    res.writeHead(200, { ...headers, 'Content-Type': 'application/json' }).end(JSON.stringify(reply));
  });
});
server.listen(port, '127.0.0.1', () => {
  process.stdout.write(`${String(server.address().port)}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
