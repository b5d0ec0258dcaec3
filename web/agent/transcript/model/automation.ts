// The automation context an automation appends to the request it starts: a block between
// automation-context tags, optionally followed by an automation-event block, at the very end of
// the text. Read by a scanner that walks the text once from its end and each line of the block
// once, so a pasted text of any length costs time in proportion to it (no pattern that tries
// every start again).

export interface RequestOrigin {
  label: string;
  icon: string;
}

/** Counts the characters the scanner looks at (for tests of its cost). */
export interface ScanMeter {
  steps: number;
}

const CONTEXT_OPEN = '<automation-context>';
const CONTEXT_CLOSE = '</automation-context>';
const EVENT_OPEN = '<automation-event>';
const EVENT_CLOSE = '</automation-event>';
const LINE_PREFIX = 'Automation:';
const RUN_OPEN = '(run ';
const STARTED_BY = ', started by ';

const isBlank = (ch: string): boolean => ch.trim() === '';

class Scanner {
  constructor(
    private readonly text: string,
    private readonly meter: ScanMeter,
  ) {}

  /** The first index before `end` from which only blanks follow up to `end`, at least `floor`. */
  blanksBefore(end: number, floor = 0): number {
    let at = end;
    while (at > floor) {
      this.meter.steps += 1;
      if (!isBlank(this.text.charAt(at - 1))) break;
      at -= 1;
    }
    return at;
  }

  /** The first index at or after `start` that is not blank, at most `end`. */
  blanksAfter(start: number, end: number): number {
    let at = start;
    while (at < end) {
      this.meter.steps += 1;
      if (!isBlank(this.text.charAt(at))) break;
      at += 1;
    }
    return at;
  }

  /** Whether `tag` ends exactly at `end` (and starts at or after `floor`). */
  endsWith(tag: string, end: number, floor = 0): boolean {
    if (end - tag.length < floor) return false;
    return this.startsWith(tag, end - tag.length);
  }

  startsWith(tag: string, at: number): boolean {
    for (let i = 0; i < tag.length; i += 1) {
      this.meter.steps += 1;
      if (this.text.charAt(at + i) !== tag.charAt(i)) return false;
    }
    return true;
  }

  /** The last index at or after `floor` where `tag` starts and ends by `end`, else -1. */
  lastStart(tag: string, end: number, floor = 0): number {
    // Walks back one character at a time, comparing from the tag's last character: each step
    // either fails at once on most characters or confirms the tag, so the walk is linear.
    for (let at = end - tag.length; at >= floor; at -= 1) {
      this.meter.steps += 1;
      if (this.text.charAt(at + tag.length - 1) !== tag.charAt(tag.length - 1)) continue;
      if (this.startsWith(tag, at)) return at;
    }
    return -1;
  }

  /** The first index in [from, end) where `tag` starts, else -1. */
  firstStart(tag: string, from: number, end: number): number {
    for (let at = from; at + tag.length <= end; at += 1) {
      this.meter.steps += 1;
      if (this.text.charAt(at) !== tag.charAt(0)) continue;
      if (this.startsWith(tag, at)) return at;
    }
    return -1;
  }

  /** The first index in [from, end) holding `ch`, else -1. */
  find(ch: string, from: number, end: number): number {
    for (let at = from; at < end; at += 1) {
      this.meter.steps += 1;
      if (this.text.charAt(at) === ch) return at;
    }
    return -1;
  }
}

/**
 * "Started by {automation} · {event}" from the block's line
 * "Automation: {automation} (run {…}, started by {…}: {event})", the first line that reads so.
 */
function originLabel(scan: Scanner, text: string, start: number, end: number): string | undefined {
  let lineStart = start;
  while (lineStart <= end) {
    let lineEnd = scan.find('\n', lineStart, end);
    if (lineEnd < 0) lineEnd = end;
    const label = lineLabel(scan, text, lineStart, lineEnd);
    if (label !== undefined) return label;
    lineStart = lineEnd + 1;
  }
  return undefined;
}

function lineLabel(scan: Scanner, text: string, start: number, end: number): string | undefined {
  const from = scan.blanksAfter(start, end);
  const to = scan.blanksBefore(end, from);
  if (!scan.startsWith(LINE_PREFIX, from) || from + LINE_PREFIX.length > to) return undefined;
  // "… (run {id}, started by {who}: {event})": the run's part is a "(run " up to its first comma,
  // which must open ", started by "; the starter runs to the first colon after it, and the event
  // to the closing ")". A "(run " before a comma that opens something else belongs to the name;
  // each piece of the line is looked at once.
  if (text.charAt(to - 1) !== ')') return undefined;
  const nameStart = from + LINE_PREFIX.length;
  let runAt = scan.firstStart(RUN_OPEN, nameStart, to);
  let comma = -1;
  while (runAt >= 0) {
    comma = scan.find(',', runAt + RUN_OPEN.length, to);
    if (comma < 0) return undefined;
    if (scan.startsWith(STARTED_BY, comma)) break;
    runAt = scan.firstStart(RUN_OPEN, comma + 1, to);
  }
  if (runAt < 0) return undefined;
  const colon = scan.find(':', comma + STARTED_BY.length, to);
  if (colon < 0) return undefined;
  const automation = text.slice(scan.blanksAfter(nameStart, runAt), scan.blanksBefore(runAt, nameStart));
  const eventStart = scan.blanksAfter(colon + 1, to - 1);
  const event = text.slice(eventStart, to - 1);
  if (automation === '' || event === '') return undefined;
  return `Started by ${automation} · ${event}`;
}

/** The request text without a trailing automation context, and the origin it names. */
export function splitAutomation(text: string, meter: ScanMeter = { steps: 0 }): { text: string; origin?: RequestOrigin } {
  const scan = new Scanner(text, meter);
  let end = scan.blanksBefore(text.length);
  if (scan.endsWith(EVENT_CLOSE, end)) {
    const eventAt = scan.lastStart(EVENT_OPEN, end - EVENT_CLOSE.length);
    if (eventAt < 0) return { text };
    end = scan.blanksBefore(eventAt);
  }
  if (!scan.endsWith(CONTEXT_CLOSE, end)) return { text };
  const closeAt = end - CONTEXT_CLOSE.length;
  const openAt = scan.lastStart(CONTEXT_OPEN, closeAt);
  if (openAt < 0) return { text };
  const label = originLabel(scan, text, openAt + CONTEXT_OPEN.length, closeAt);
  return { text: text.slice(0, scan.blanksBefore(openAt)), origin: { label: label ?? 'Started by an automation', icon: 'refresh' } };
}
