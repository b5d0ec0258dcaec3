// Finds TeX in message text before Markdown reads it: display math between
// "$$" and "$$" or "\[" and "\]", inline math between "\(" and "\)" or single
// dollars. Markdown would drop the backslashes of "\(" and "\[" (they escape
// punctuation) and read "_" and "*" inside formulas as emphasis, so each
// formula is swapped for a placeholder that Markdown passes through untouched,
// and put back as a math node after parsing (remarkMath).
//
// A single "$" opens only when it is not followed by white space, and closes
// only when it is not preceded by white space nor followed by a digit, so
// "$5 and $10" stays text. Code spans and fenced code are left alone, as is
// anything after a backslash escape ("\$" is a dollar). No formula crosses a
// blank line.

export interface Formula {
  /** The TeX between the delimiters. */
  tex: string;
  display: boolean;
  /** The formula as written, delimiters included: what is shown until (or unless) it renders. */
  source: string;
}

export interface FoundMath {
  /** The text with every formula replaced by its placeholder. */
  text: string;
  formulas: Formula[];
}

const OPEN = '\uE000';
const CLOSE = '\uE001';
/** Placeholders in text that Markdown has parsed. */
export const PLACEHOLDER = /\uE000(\d+)\uE001/g;

export function placeholder(index: number): string {
  return `${OPEN}${String(index)}${CLOSE}`;
}

const isSpace = (c: string | undefined) => c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\f' || c === '\v';
const isDigit = (c: string | undefined) => c !== undefined && c >= '0' && c <= '9';

/** Whether a blank line starts at `i` (just after a line break). */
function blankLineAt(text: string, i: number): boolean {
  for (let j = i; j < text.length; j += 1) {
    const c = text[j];
    if (c === '\n') return true;
    if (c !== ' ' && c !== '\t' && c !== '\r') return false;
  }
  return true;
}

/** The end of the code fence that opens at the line starting at `i`, or -1 when none opens there. */
function fenceEnd(text: string, i: number): number {
  const open = /^ {0,3}(`{3,}|~{3,})/.exec(text.slice(i, i + 200));
  if (!open) return -1;
  const marker = open[1] as string;
  // A backtick fence's info string holds no backtick.
  const firstLineEnd = text.indexOf('\n', i);
  const info = text.slice(i + open[0].length, firstLineEnd < 0 ? text.length : firstLineEnd);
  if (marker[0] === '`' && info.includes('`')) return -1;
  const closing = new RegExp(`^ {0,3}${marker[0] === '`' ? '`' : '~'}{${String(marker.length)},}[ \\t]*\\r?$`);
  let line = firstLineEnd < 0 ? text.length : firstLineEnd + 1;
  while (line < text.length) {
    const next = text.indexOf('\n', line);
    const end = next < 0 ? text.length : next;
    if (closing.test(text.slice(line, end))) return next < 0 ? text.length : next + 1;
    line = end + 1;
  }
  // An unclosed fence runs to the end of the text.
  return text.length;
}

/** What the last search for a code span's closer saw when it found none: where it stopped, and where each length of backtick run last started. */
interface Unclosed {
  until: number;
  lastRun: Map<number, number>;
}

/** The end of a code span whose backtick run starts at `i`, or -1 when the run stays text. */
function codeSpanEnd(text: string, i: number, unclosed: Unclosed): number {
  let run = 0;
  while (text[i + run] === '`') run += 1;
  // The last search without a closer passed every run up to where it stopped: with no run of this
  // length after `i`, this one has none either. Otherwise runs of many lengths each rescan the paragraph.
  if (i < unclosed.until && (unclosed.lastRun.get(run) ?? -1) <= i) return -1;
  const lastRun = new Map<number, number>();
  let j = i + run;
  while (j < text.length) {
    const c = text[j];
    if (c === '\n' && blankLineAt(text, j + 1)) break;
    if (c !== '`') {
      j += 1;
      continue;
    }
    let n = 0;
    while (text[j + n] === '`') n += 1;
    if (n === run) return j + n;
    lastRun.set(n, j);
    j += n;
  }
  unclosed.until = j;
  unclosed.lastRun = lastRun;
  return -1;
}

/**
 * A search for one kind of closer in `text`: where the next closer after `from` starts, skipping
 * backslash pairs, or -1 (also at a blank line). Each search remembers where it ended for every
 * position it passed, and a later search that reaches one of them ends there too: otherwise every
 * opener without a closer ("\(" many times over) would scan the rest of the paragraph again.
 */
function closerSearch(text: string, isCloser: (j: number) => boolean): (from: number) => number {
  let ends: Int32Array | undefined;
  return (from) => {
    // 0 is not searched yet; otherwise the end plus 2.
    ends ??= new Int32Array(text.length);
    const passed: number[] = [];
    let end = -1;
    for (let j = from; j < text.length; j += 1) {
      const known = ends[j] as number;
      if (known !== 0) {
        end = known - 2;
        break;
      }
      passed.push(j);
      if (text[j] === '\n' && blankLineAt(text, j + 1)) break;
      if (isCloser(j)) {
        end = j;
        break;
      }
      // A backslash escapes the next character, but not a line break: a blank line after it still ends the search.
      if (text[j] === '\\' && text[j + 1] !== '\n') j += 1;
    }
    for (const j of passed) ends[j] = end + 2;
    return end;
  };
}

/** The text's formulas and the text with placeholders for them, or null when it holds none. */
export function findMath(text: string): FoundMath | null {
  if (!text.includes('$') && !text.includes('\\(') && !text.includes('\\[')) return null;
  // Text that already holds the placeholder characters is left as it is.
  if (text.includes(OPEN) || text.includes(CLOSE)) return null;
  const formulas: Formula[] = [];
  let out = '';
  let copied = 0;
  const take = (start: number, end: number, tex: string, display: boolean) => {
    out += text.slice(copied, start) + placeholder(formulas.length);
    formulas.push({ tex, display, source: text.slice(start, end) });
    copied = end;
  };

  const unclosed: Unclosed = { until: -1, lastRun: new Map() };
  const closers = {
    '\\)': closerSearch(text, (j) => text.startsWith('\\)', j)),
    '\\]': closerSearch(text, (j) => text.startsWith('\\]', j)),
    $$: closerSearch(text, (j) => text.startsWith('$$', j)),
    // The closing "$" of inline math: not after white space, nor before a digit.
    $: closerSearch(text, (j) => text[j] === '$' && !isSpace(text[j - 1]) && !isDigit(text[j + 1])),
  };

  let i = 0;
  while (i < text.length) {
    if (i === 0 || text[i - 1] === '\n') {
      const end = fenceEnd(text, i);
      if (end >= 0) {
        i = end;
        continue;
      }
    }
    const c = text[i];
    if (c === '`') {
      const end = codeSpanEnd(text, i, unclosed);
      if (end >= 0) {
        i = end;
        continue;
      }
      while (text[i] === '`') i += 1;
      continue;
    }
    if (c === '\\') {
      const next = text[i + 1];
      if (next === '(' || next === '[') {
        const closer = next === '(' ? '\\)' : '\\]';
        const end = closers[closer](i + 2);
        if (end >= 0 && text.slice(i + 2, end).trim() !== '') {
          take(i, end + 2, text.slice(i + 2, end), next === '[');
          i = end + 2;
          continue;
        }
      }
      // An escape: the next character is text.
      i += 2;
      continue;
    }
    if (c === '$') {
      if (text[i + 1] === '$') {
        const end = closers.$$(i + 2);
        if (end >= 0 && text.slice(i + 2, end).trim() !== '') {
          take(i, end + 2, text.slice(i + 2, end), true);
          i = end + 2;
        } else {
          i += 2;
        }
        continue;
      }
      if (i + 1 < text.length && !isSpace(text[i + 1])) {
        const end = closers.$(i + 1);
        if (end >= 0) {
          take(i, end + 1, text.slice(i + 1, end), false);
          i = end + 1;
          continue;
        }
      }
    }
    i += 1;
  }
  if (formulas.length === 0) return null;
  return { text: out + text.slice(copied), formulas };
}
