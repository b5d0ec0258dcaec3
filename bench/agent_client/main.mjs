#!/usr/bin/env node
// The agent client's speed: the assembler's cost per token delta against the
// transcript's length, the server-sent-event parser's throughput through big
// and one-byte chunks, and toUIMessages for a long stored transcript.
//
//   node --expose-gc bench/agent_client/main.mjs
//
// On a shared machine each figure is the best of several rounds (the least
// disturbed by other work); ratios compare figures taken in the same run.
//
// The library is bundled from web/client with the page's own bundler
// (rolldown, from web/node_modules) so the figures are those of the shipped code.

import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const web = join(here, '..', '..', 'web');
const require = createRequire(join(web, 'package.json'));
const { rolldown } = await import(pathToFileURL(require.resolve('rolldown')).href);

const out = mkdtempSync(join(tmpdir(), 'bench-agent-client-'));
const bundle = await rolldown({ input: join(here, 'entry.ts'), platform: 'node', resolve: { modules: [join(web, 'node_modules')] }, logLevel: 'silent' });
await bundle.write({ dir: out, format: 'esm', entryFileNames: 'client.mjs' });
const { MessageAssembler, SseParser, toUIMessages } = await import(pathToFileURL(join(out, 'client.mjs')).href);
rmSync(out, { recursive: true, force: true });

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
const now = () => performance.now();

// ---------------------------------------------------------------------------
// Assembler: cost of one text delta with N messages already in the transcript

function transcript(count) {
  const messages = [];
  for (let i = 0; i < count; i += 1) {
    if (i % 2 === 0) {
      messages.push({ id: `h${i}`, role: 'human', parts: [{ type: 'text', text: `Question ${i} about the parser and its chunks` }], createdAt: i, runId: `r${i}` });
    } else {
      messages.push({
        id: `a${i}`,
        role: 'ai',
        createdAt: i,
        runId: `r${i - 1}`,
        parts: [
          { type: 'reasoning', text: 'Thinking about it for a while. '.repeat(4) },
          { type: 'tool-invocation', toolCallId: `c${i}`, toolName: 'read_file', input: { path: `src/file${i}.ts` }, state: 'completed', output: 'x'.repeat(200) },
          { type: 'text', text: 'An answer of a few sentences. '.repeat(6) },
        ],
      });
    }
  }
  return messages;
}

/** An assembler holding `count` messages, ready for live runs. */
function assemblerWith(count) {
  const assembler = new MessageAssembler();
  assembler.setUIMessages(transcript(count));
  return assembler;
}

let liveRuns = 0;

/** Nanoseconds per text delta of a new live message, reading the list every `readEvery` deltas (0: never). */
function deltaCost(assembler, deltas, readEvery) {
  liveRuns += 1;
  const id = `live-${liveRuns}`;
  assembler.beginRun(id);
  assembler.handleMessagesEvent({ event: 'message-start', id, role: 'ai' });
  assembler.handleMessagesEvent({ event: 'content-block-start', index: 0, content: { type: 'text' } });
  const delta = { event: 'content-block-delta', index: 0, delta: { type: 'text-delta', text: 'tok ' } };
  let sink = 0;
  globalThis.gc?.();
  const start = now();
  for (let i = 0; i < deltas; i += 1) {
    assembler.handleMessagesEvent(delta);
    if (readEvery > 0 && i % readEvery === 0) sink += assembler.getMessages().length;
  }
  const elapsed = now() - start;
  assembler.handleMessagesEvent({ event: 'message-finish', id });
  if (assembler.getMessage(id).parts[0].text.length !== deltas * 4 || sink < 0) throw new Error('assembler lost deltas');
  return (elapsed * 1e6) / deltas;
}

function assemblerFigures(readEvery, label) {
  const deltas = 20_000;
  const small = assemblerWith(100);
  const large = assemblerWith(10_000);
  for (let i = 0; i < 3; i += 1) {
    deltaCost(small, deltas, readEvery);
    deltaCost(large, deltas, readEvery);
  }
  const rounds = { small: [], large: [] };
  for (let round = 0; round < 15; round += 1) {
    rounds.small.push(deltaCost(small, deltas, readEvery));
    rounds.large.push(deltaCost(large, deltas, readEvery));
  }
  if (process.env.BENCH_VERBOSE) console.log(rounds);
  // The best round is the one least disturbed by other work on the machine; the median is shown beside it.
  const best = (list) => Math.min(...list);
  const a = best(rounds.small);
  const b = best(rounds.large);
  console.log(
    `assembler ${label}: ${a.toFixed(0)} ns/delta at 100 messages, ${b.toFixed(0)} ns/delta at 10 000 messages, ratio ${(b / a).toFixed(2)} ` +
      `(best of 15; medians ${median(rounds.small).toFixed(0)} and ${median(rounds.large).toFixed(0)} ns)`,
  );
}

// ---------------------------------------------------------------------------
// SSE parser throughput

function sseText(bytes) {
  const frames = [];
  let size = 0;
  for (let pos = 1; size < bytes; pos += 1) {
    const frame = `data: ${JSON.stringify({ pos, run: 'run-0123456789abcdef', type: 'event', event: { type: 'event', seq: pos, method: 'messages', params: { namespace: [], data: { event: 'content-block-delta', index: 0, delta: { type: 'text-delta', text: `token number ${pos} ` } }, timestamp: '2026-01-01T00:00:00.000Z' } } })}\n\n`;
    frames.push(frame);
    size += frame.length;
    if (pos % 50 === 0) {
      frames.push(': keepalive\n\n');
      size += 13;
    }
  }
  return frames.join('');
}

function parseRate(text, chunkSize) {
  const parser = new SseParser();
  let events = 0;
  const start = now();
  if (chunkSize === 1) {
    for (let i = 0; i < text.length; i += 1) events += parser.push(text[i]).length;
  } else {
    for (let i = 0; i < text.length; i += chunkSize) events += parser.push(text.slice(i, i + chunkSize)).length;
  }
  events += parser.end().length;
  const seconds = (now() - start) / 1000;
  return { mbps: text.length / 1e6 / seconds, events };
}

function scanRate(text, chunkSize) {
  let lines = 0;
  const start = now();
  for (let i = 0; i < text.length; i += chunkSize) {
    const chunk = text.slice(i, i + chunkSize);
    for (let at = chunk.indexOf('\n'); at >= 0; at = chunk.indexOf('\n', at + 1)) lines += 1;
  }
  const seconds = (now() - start) / 1000;
  if (lines < 0) throw new Error('unreachable');
  return text.length / 1e6 / seconds;
}

function sseFigures() {
  const big = sseText(32 * 1024 * 1024);
  const small = big.slice(0, 4 * 1024 * 1024);
  parseRate(small, 65536);
  parseRate(small.slice(0, 256 * 1024), 1);
  const best = (list) => Math.max(...list);
  const chunked = best([0, 1, 2, 3, 4].map(() => parseRate(big, 65536).mbps));
  const single = best([0, 1, 2].map(() => parseRate(small, 1).mbps));
  const baseline = best([0, 1, 2, 3, 4].map(() => scanRate(big, 65536)));
  const { events } = parseRate(big, 65536);
  console.log(`sse parser (best of 5): ${chunked.toFixed(0)} MB/s in 64 KiB chunks (${events} events in ${(big.length / 1e6).toFixed(1)} MB), ${single.toFixed(1)} MB/s in 1-byte chunks; baseline newline scan ${baseline.toFixed(0)} MB/s`);
}

// ---------------------------------------------------------------------------
// toUIMessages

function stored(count) {
  const messages = [];
  let seq = 0;
  while (messages.length < count) {
    const turn = messages.length;
    messages.push({ id: `h${turn}`, role: 'human', content: 'Please change the parser so that it keeps the id', run_id: `r${turn}`, seq: (seq += 1), createdAt: 1 });
    messages.push({
      id: `a${turn}`,
      role: 'ai',
      content: 'Reading the file first.',
      tool_calls: [{ id: `c${turn}`, name: 'read_file', args: { path: 'web/client/sse.ts' } }],
      usage: { inputTokens: 100, outputTokens: 20 },
      run_id: `r${turn}`,
      seq: (seq += 1),
    });
    messages.push({ id: `t${turn}`, role: 'tool', tool_call_id: `c${turn}`, name: 'read_file', content: 'export class SseParser {}\n'.repeat(10), status: 'success', run_id: `r${turn}`, seq: (seq += 1) });
    messages.push({ id: `b${turn}`, role: 'ai', content: 'Done: the parser keeps the id now.', run_id: `r${turn}`, seq: (seq += 1) });
  }
  return messages.slice(0, count);
}

function toUIFigures() {
  const list = stored(2000);
  for (let i = 0; i < 5; i += 1) toUIMessages(list, { settled: true });
  const times = [];
  for (let i = 0; i < 21; i += 1) {
    const start = now();
    const ui = toUIMessages(list, { settled: true });
    times.push(now() - start);
    if (ui.length !== 1500) throw new Error(`expected 1500 messages, got ${ui.length}`);
  }
  console.log(`toUIMessages: ${median(times).toFixed(2)} ms for 2 000 stored messages (1 500 transcript messages), median of 21`);
}

console.log(`agent client benchmark (Node ${process.version})`);
assemblerFigures(0, 'per delta');
assemblerFigures(16, 'per delta, list read every 16 deltas');
sseFigures();
toUIFigures();
