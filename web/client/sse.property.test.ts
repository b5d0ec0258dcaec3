// @vitest-environment node
// The event stream comes from the service in pieces of any size: whatever the text and wherever it
// is cut, the reader must not throw and must read the same events.
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { SseParser, sseEvents, type SseEvent } from './sse';
import { propertyRuns } from './testing/properties';

function parseChunks(chunks: readonly string[]): SseEvent[] {
  const parser = new SseParser();
  const out: SseEvent[] = [];
  for (const chunk of chunks) out.push(...parser.push(chunk));
  out.push(...parser.end());
  return out;
}

/** `whole` cut at the given places (each taken modulo its length + 1). */
function cut<T extends string | Uint8Array>(whole: T, places: readonly number[]): T[] {
  const at = [...new Set(places.map((p) => p % (whole.length + 1)))].sort((a, b) => a - b);
  const pieces: T[] = [];
  let start = 0;
  for (const end of [...at, whole.length]) {
    pieces.push(whole.slice(start, end) as T);
    start = end;
  }
  return pieces;
}

async function readBody(pieces: readonly Uint8Array[]): Promise<SseEvent[]> {
  const body = new ReadableStream<Uint8Array>({
    start(controller) {
      for (const piece of pieces) controller.enqueue(piece);
      controller.close();
    },
  });
  const events: SseEvent[] = [];
  for await (const event of sseEvents(body)) events.push(event);
  return events;
}

// Characters of any kind, lone surrogates included, and those the reader looks at.
const anyChar = fc.oneof(
  fc.string({ unit: 'binary', minLength: 1, maxLength: 1 }),
  fc.integer({ min: 0, max: 0xffff }).map((code) => String.fromCharCode(code)),
  fc.constantFrom('\n', '\r', '\r\n', ':', ' ', '\0', '\uFEFF'),
);
const streamLine = fc.oneof(
  fc.constantFrom('', '\r', ':', ': comment', 'data', 'data:', 'data: ', 'event:', 'id:', 'retry: 5', 'event: x', 'id: 1'),
  fc.tuple(fc.constantFrom('data', 'event', 'id', 'retry', 'DATA', ''), fc.constantFrom(':', ': ', ':  '), fc.string({ unit: anyChar, maxLength: 12 })).map((parts) => parts.join('')),
  fc.string({ unit: anyChar, maxLength: 12 }),
);
/** Text shaped like an event stream, with every kind of line ending, or any text at all. */
const streamText = fc.oneof(
  fc.array(fc.tuple(streamLine, fc.constantFrom('\n', '\r\n', '\r', '')), { maxLength: 30, size: 'max' }).map((lines) => lines.flat().join('')),
  fc.string({ unit: anyChar, maxLength: 300, size: 'max' }),
);
const places = fc.array(fc.nat(), { maxLength: 20 });

describe('SseParser on any text', () => {
  it('never throws, and reads no more than the text holds', () => {
    fc.assert(
      fc.property(streamText, places, (text, at) => {
        const events = parseChunks(cut(text, at));
        // An event needs a "data" line, and its data is at most what the lines held.
        expect(events.length).toBeLessThanOrEqual(text.split('\n').length);
        const read = events.reduce((sum, e) => sum + e.data.length + (e.id?.length ?? 0) + (e.event === 'message' ? 0 : e.event.length), 0);
        expect(read).toBeLessThanOrEqual(text.length);
        for (const event of events) {
          expect(event.data).not.toBe('');
          expect(event.event).not.toBe('');
          expect(event.event).toBe(event.event.trim());
        }
      }),
      propertyRuns(300),
    );
  });

  it('reads the same events wherever the text is cut', () => {
    fc.assert(
      fc.property(streamText, places, (text, at) => {
        expect(parseChunks(cut(text, at))).toEqual(parseChunks([text]));
      }),
      propertyRuns(300),
    );
  });

  it('reads the same events when every "\\r" ends a piece', () => {
    fc.assert(
      fc.property(streamText, (text) => {
        expect(parseChunks(text.split(/(?<=\r)/))).toEqual(parseChunks([text]));
        expect(parseChunks([...text])).toEqual(parseChunks([text]));
      }),
      propertyRuns(200),
    );
  });

  it('reads the same events from the UTF-8 bytes, wherever they are cut', async () => {
    await fc.assert(
      fc.asyncProperty(streamText, places, async (text, at) => {
        const bytes = new TextEncoder().encode(text);
        // Encoding turns a lone surrogate into U+FFFD, and decoding drops a leading byte order mark.
        expect(await readBody(cut(bytes, at))).toEqual(parseChunks([new TextDecoder().decode(bytes)]));
      }),
      propertyRuns(200),
    );
  });

  it('reads long lines and many pieces in one pass', () => {
    const long = `data: ${'x'.repeat(1_000_000)}\n\n`;
    expect(parseChunks([...long.slice(0, 200_000)].concat(long.slice(200_000)))).toEqual([{ event: 'message', data: 'x'.repeat(1_000_000) }]);
    expect(parseChunks(['data: a\r\n\r\n'.repeat(100_000)])).toHaveLength(100_000);
    expect(parseChunks(['\r'.repeat(1_000_000), '\n'])).toEqual([]);
  });
});

// Streams written from events, as the service writes them.

interface ModelEvent {
  event?: string;
  id?: string;
  /** Without data lines the event is only fields, and nothing is dispatched. */
  data: string[];
}

// Text of a field value: no line break, and no "\r" at the end (a line's last "\r" is its ending).
const valueChar = fc.oneof(fc.string({ unit: 'binary', minLength: 1, maxLength: 1 }), fc.constantFrom(':', ' ', '\t', '\r', '\0', '\u00A0', 'é', '😀'));
const value = fc.string({ unit: valueChar.filter((c) => c !== '\n'), maxLength: 16 }).filter((v) => !v.endsWith('\r'));
/** Names and ids are read trimmed. */
const trimmed = value.filter((v) => v === v.trim());
const modelEvent: fc.Arbitrary<ModelEvent> = fc.record(
  {
    event: trimmed.filter((v) => v !== ''),
    id: trimmed,
    data: fc.array(value, { maxLength: 4 }),
  },
  { requiredKeys: ['data'] },
);
const spaces = fc.constantFrom('', ' ', '  ', '\t', ' \t ');
const ending = fc.constantFrom('\n', '\r\n');
// Lines the reader passes over: comments, other fields, and lines without a colon.
const ignoredLine = fc.oneof(
  value.map((v) => `:${v}`),
  fc.tuple(fc.constantFrom('retry', 'Data', 'EVENT', 'data ', 'x'), value).map(([field, v]) => `${field}:${v}`),
  value.filter((v) => v.trim() !== '' && !v.includes(':') && !v.startsWith('\uFEFF')),
);

interface Written {
  text: string;
  events: SseEvent[];
}

/** A stream holding `events` in that order, with the fields of each in a random order among ignored lines. */
const writtenStream: fc.Arbitrary<Written> = fc
  .tuple(
    fc.array(
      fc.record({
        model: modelEvent,
        ignored: fc.array(ignoredLine, { maxLength: 3 }),
        spaces: fc.tuple(spaces, spaces, spaces, spaces),
        spacedData: fc.boolean(),
        order: fc.array(fc.nat(), { maxLength: 8 }),
        endings: fc.array(ending, { minLength: 12, maxLength: 12 }),
        blanks: fc.integer({ min: 1, max: 3 }),
      }),
      { maxLength: 6 },
    ),
    fc.boolean(),
  )
  .map(([written, openEnd]) => {
    const events: SseEvent[] = [];
    let text = '';
    written.forEach(({ model, ignored, spaces: [s1, s2, s3, s4], spacedData, order, endings, blanks }, index) => {
      const fields: string[] = [];
      if (model.event !== undefined) fields.push(`event:${s1}${model.event}${s2}`);
      if (model.id !== undefined) fields.push(`id:${s3}${model.id}${s4}`);
      // Data lines keep their order; one space after the colon is dropped, and only one.
      const data = model.data.map((v) => (spacedData || v.startsWith(' ') ? `data: ${v}` : `data:${v}`));
      const lines = [...data];
      for (const [k, line] of [...fields, ...ignored].entries()) lines.splice((order[k] ?? 0) % (lines.length + 1), 0, line);
      text += lines.map((line, k) => line + (endings[k % endings.length] as string)).join('');
      const last = index === written.length - 1;
      // The last event may end with the stream instead of a blank line.
      if (!(last && openEnd)) text += (endings.slice(0, blanks) as string[]).join('');
      const joined = model.data.join('\n');
      if (joined !== '') events.push({ event: model.event ?? 'message', data: joined, ...(model.id === undefined ? {} : { id: model.id }) });
    });
    return { text, events };
  });

describe('SseParser on streams written from events', () => {
  it('reads back the events written, wherever the stream is cut', () => {
    fc.assert(
      fc.property(writtenStream, places, ({ text, events }, at) => {
        expect(parseChunks([text])).toEqual(events);
        expect(parseChunks(cut(text, at))).toEqual(events);
      }),
      propertyRuns(300),
    );
  });

  it('reads back the events written from the UTF-8 bytes, wherever they are cut', async () => {
    await fc.assert(
      fc.asyncProperty(writtenStream, places, async ({ text, events }, at) => {
        expect(await readBody(cut(new TextEncoder().encode(text), at))).toEqual(events);
      }),
      propertyRuns(200),
    );
  });
});
