#!/usr/bin/env node
// A small MCP server on standard streams, for tests: JSON-RPC messages, one per line.
//   node stdio-server.mjs            answers initialize, tools/list (two pages) and tools/call
//   node stdio-server.mjs --hang     reads everything and never answers
//   node stdio-server.mjs --crash    exits with status 3 at once
//   node stdio-server.mjs --log      writes a line that is not JSON before each answer
//   node stdio-server.mjs --expect-env NAME=VALUE
//                                    refuses initialize unless the variable holds that value
//   node stdio-server.mjs --stall-calls   answers everything but tools/call
//   node stdio-server.mjs --picture  offers the picture tool too (an answer with an image)
//   node stdio-server.mjs --screenshots  offers the screenshots tool too (large and mislabelled images)
import { createInterface } from 'node:readline';
import { PICTURE_TOOL, SCREENSHOTS_TOOL, TOOLS, answer } from './tools.mjs';

const mode = process.argv[2] ?? '';
if (mode === '--crash') process.exit(3);

const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  if (mode === '--hang') return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    return;
  }
  if (mode === '--expect-env' && message.method === 'initialize') {
    const [name, ...value] = (process.argv[3] ?? '').split('=');
    if (process.env[name] !== value.join('=')) {
      process.stdout.write(`${JSON.stringify({ jsonrpc: '2.0', id: message.id, error: { code: -32000, message: `${name} is not as expected` } })}\n`);
      return;
    }
  }
  if (mode === '--stall-calls' && message?.method === 'tools/call') return;
  const tools = mode === '--picture' ? [...TOOLS, PICTURE_TOOL] : mode === '--screenshots' ? [...TOOLS, SCREENSHOTS_TOOL] : TOOLS;
  const reply = answer(message, process.env.MCP_SERVER_NAME ?? 'dev-stdio', { tools });
  if (reply === null) return;
  if (mode === '--log') process.stdout.write('starting up...\n');
  process.stdout.write(`${JSON.stringify(reply)}\n`);
});
lines.on('close', () => process.exit(0));
