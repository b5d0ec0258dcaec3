// Server-sent events: the parser, and the events of a response body.

export interface SseEvent {
  event: string;
  data: string;
  id?: string;
}

const NONE: readonly SseEvent[] = Object.freeze([]);

/**
 * Splits the text of an event stream into events. Lines end at "\n" (a "\r"
 * before it is dropped); lines beginning ":" are comments; "field: value"
 * lines set the event name, append data (several data lines are joined by
 * "\n") or set the id; an empty line dispatches the event when it has data.
 * Chunks may end anywhere, a line split over many chunks included.
 */
export class SseParser {
  private buffer = '';
  private eventName = '';
  private data: string[] = [];
  private id: string | undefined;

  push(chunk: string): readonly SseEvent[] {
    let newline = chunk.indexOf('\n');
    if (newline < 0) {
      this.buffer += chunk;
      return NONE;
    }
    const out: SseEvent[] = [];
    this.line(this.buffer + chunk.slice(0, newline), out);
    let start = newline + 1;
    while ((newline = chunk.indexOf('\n', start)) >= 0) {
      this.line(chunk.slice(start, newline), out);
      start = newline + 1;
    }
    this.buffer = chunk.slice(start);
    return out;
  }

  /** The end of the stream: the rest of the buffer is a last line, and pending data is dispatched. */
  end(): readonly SseEvent[] {
    const out: SseEvent[] = [];
    if (this.buffer !== '') {
      const rest = this.buffer;
      this.buffer = '';
      this.line(rest, out);
    }
    this.dispatch(out);
    return out;
  }

  private line(raw: string, out: SseEvent[]): void {
    const line = raw.endsWith('\r') ? raw.slice(0, -1) : raw;
    if (line === '') {
      this.dispatch(out);
      return;
    }
    if (line.startsWith(':')) return;
    const colon = line.indexOf(':');
    if (colon < 0) return;
    const field = line.slice(0, colon);
    let value = line.slice(colon + 1);
    if (value.startsWith(' ')) value = value.slice(1);
    if (field === 'data') this.data.push(value);
    else if (field === 'event') this.eventName = value.trim();
    else if (field === 'id') this.id = value.trim();
  }

  private dispatch(out: SseEvent[]): void {
    const data = this.data.join('\n');
    if (data !== '') {
      const event: SseEvent = { event: this.eventName || 'message', data };
      if (this.id !== undefined) event.id = this.id;
      out.push(event);
    }
    this.eventName = '';
    this.data = [];
    this.id = undefined;
  }
}

/** The events of an event-stream body, decoded as UTF-8 across chunk boundaries. */
export async function* sseEvents(body: ReadableStream<Uint8Array>): AsyncGenerator<SseEvent> {
  const reader = body.getReader();
  const decoder = new TextDecoder();
  const parser = new SseParser();
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) break;
      yield* parser.push(decoder.decode(value, { stream: true }));
    }
    yield* parser.push(decoder.decode());
    yield* parser.end();
  } finally {
    // Leaving early (or failing) stops the body.
    reader.cancel().catch(() => {});
    reader.releaseLock();
  }
}
