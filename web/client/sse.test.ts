import { describe, expect, it } from 'vitest';
import { SseParser, sseEvents, type SseEvent } from './sse';

function parseAll(chunks: string[]): SseEvent[] {
  const parser = new SseParser();
  const out: SseEvent[] = [];
  for (const chunk of chunks) out.push(...parser.push(chunk));
  out.push(...parser.end());
  return out;
}

const stream = [
  ': a comment, ignored\n',
  'event:  update \n',
  'id: 7 \n',
  'data: {"pos":1}\n',
  '\n',
  'data:no space\r\n',
  'data:  two spaces\r\n',
  '\r\n',
  'data: first\n',
  'data\n',
  'data: \n',
  'data: third\n',
  'retry: 100\n',
  'unknown: x\n',
  '\n',
  'event: lonely\n',
  'id: 9\n',
  '\n',
  'data: {"text":"snowman \u2603 and emoji 😀"}\n',
  '\n',
  'data: tail without a blank line',
].join('');

const expected: SseEvent[] = [
  { event: 'update', data: '{"pos":1}', id: '7' },
  { event: 'message', data: 'no space\n two spaces' },
  { event: 'message', data: 'first\n\nthird' },
  { event: 'message', data: '{"text":"snowman \u2603 and emoji 😀"}' },
  { event: 'message', data: 'tail without a blank line' },
];

/** A deterministic pseudo-random source, so a failing split can be reproduced. */
function seeded(seed: number) {
  let state = seed;
  return () => {
    state = (state * 1103515245 + 12345) % 2 ** 31;
    return state / 2 ** 31;
  };
}

function randomChunks(text: string, random: () => number): string[] {
  const chunks: string[] = [];
  let at = 0;
  while (at < text.length) {
    const size = 1 + Math.floor(random() * 9);
    chunks.push(text.slice(at, at + size));
    at += size;
  }
  return chunks;
}

describe('SseParser', () => {
  it('gives the same events for whole, 1-character and random chunks', () => {
    expect(parseAll([stream])).toEqual(expected);
    expect(parseAll([...stream])).toEqual(expected);
    for (let seed = 1; seed <= 20; seed += 1) expect(parseAll(randomChunks(stream, seeded(seed)))).toEqual(expected);
  });

  it('an empty line without data forgets the event name and id', () => {
    expect(parseAll(['event: x\nid: 1\n\ndata: y\n\n'])).toEqual([{ event: 'message', data: 'y' }]);
  });

  it('a "\\r" split from its "\\n" across chunks still ends the line', () => {
    expect(parseAll(['data: a\r', '\n\r', '\n'])).toEqual([{ event: 'message', data: 'a' }]);
  });

  it('decodes UTF-8 split inside a character, byte by byte', async () => {
    const bytes = new TextEncoder().encode(stream);
    const body = new ReadableStream<Uint8Array>({
      start(controller) {
        for (const byte of bytes) controller.enqueue(new Uint8Array([byte]));
        controller.close();
      },
    });
    const events: SseEvent[] = [];
    for await (const event of sseEvents(body)) events.push(event);
    expect(events).toEqual(expected);
  });
});
