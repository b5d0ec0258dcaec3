// @vitest-environment node
// The diff reader gets its text from git on the other side of the service: it must take any text
// without throwing, and read back exactly what a well-formed diff says.
import fc from 'fast-check';
import { describe, expect, it } from 'vitest';
import { propertyRuns } from '../../client/testing/properties';
import { fileSidesFromCurrent, fileSidesFromDiff, joinLines, parseUnifiedDiff, type DiffHunk } from './diffParse';

// Characters of any kind: whole code points, lone surrogates, and the few a diff reader looks at.
const anyChar = fc.oneof(
  fc.string({ unit: 'binary', minLength: 1, maxLength: 1 }),
  fc.integer({ min: 0, max: 0xffff }).map((code) => String.fromCharCode(code)),
  fc.constantFrom('\n', '\r', '\0', '\\', '@', '-', '+', ' ', ',', '9'),
);
const anyText = fc.string({ unit: anyChar, maxLength: 400, size: 'max' });

// Lines that mean something to the reader, to build text that looks like a diff.
const NASTY_LINES = [
  'diff --git a/f b/f',
  'diff --git ',
  '--- /dev/null',
  '+++ /dev/null',
  '--- a/f',
  '+++ b/f',
  'new file mode 100644',
  'deleted file mode 100644',
  'Binary files a/f and b/f differ',
  'GIT binary patch',
  '\\ No newline at end of file',
  '\\',
  '@@ -99999999999999999999 +1 @@',
  `@@ -1,${'9'.repeat(400)} +1,${'9'.repeat(400)} @@`,
  '@@ -0,0 +0,0 @@',
  '@@ -1 +1 @@',
  '@@ -1,2 +1,2 @@ heading',
  '@@ -1,-1 +1 @@',
  '@@',
  '',
  ' ',
  '\r',
  '\0',
  '\uD800',
  '\uDC00x',
];
const hunkHeader = fc
  .tuple(fc.nat(), fc.option(fc.nat(6)), fc.nat(), fc.option(fc.nat(6)))
  .map(([a, b, c, d]) => `@@ -${String(a)}${b === null ? '' : `,${String(b)}`} +${String(c)}${d === null ? '' : `,${String(d)}`} @@`);
const diffishLine = fc.oneof(
  fc.constantFrom(...NASTY_LINES),
  hunkHeader,
  fc.tuple(fc.constantFrom(' ', '-', '+', '\\', '@'), fc.string({ unit: anyChar, maxLength: 20 })).map(([op, text]) => op + text),
  fc.string({ unit: anyChar, maxLength: 20 }),
);
const diffishText = fc
  .tuple(fc.array(diffishLine, { maxLength: 40, size: 'max' }), fc.constantFrom('\n', '\r\n'), fc.boolean())
  .map(([lines, eol, final]) => lines.join(eol) + (final ? eol : ''));
const someText = fc.oneof(anyText, diffishText);

const lineCount = (text: string) => text.split('\n').length;

describe('the diff reader on any text', () => {
  it('never throws, and reads no more than the text holds', () => {
    fc.assert(
      fc.property(someText, someText, (diffText, current) => {
        const diff = parseUnifiedDiff(diffText);
        const lines = diff.hunks.flatMap((h) => h.lines);
        expect(diff.hunks.length).toBeLessThanOrEqual(lineCount(diffText));
        // Each hunk line comes from a line of its own after the header.
        expect(lines.length + diff.hunks.length).toBeLessThanOrEqual(lineCount(diffText));
        expect(lines.reduce((sum, l) => sum + l.text.length + 1, 0)).toBeLessThanOrEqual(diffText.length);
        for (const line of lines) expect([' ', '-', '+']).toContain(line.op);

        const sides = fileSidesFromDiff(diffText);
        if (sides?.kind === 'text') {
          expect(sides.original.length).toBeLessThanOrEqual(diffText.length);
          expect(sides.modified.length).toBeLessThanOrEqual(diffText.length);
        }
        const rebuilt = fileSidesFromCurrent(current, diffText);
        if (rebuilt?.kind === 'text') {
          expect(rebuilt.modified).toBe(current);
          expect(rebuilt.original.length).toBeLessThanOrEqual(current.length + diffText.length + 1);
        }
      }),
      propertyRuns(300),
    );
  });

  it('stops at the second "diff --git" line', () => {
    fc.assert(
      fc.property(diffishText, diffishText, (first, rest) => {
        const head = `diff --git a/f b/f\n${first}`;
        expect(parseUnifiedDiff(`${head}\ndiff --git a/g b/g\n${rest}`)).toEqual(parseUnifiedDiff(head));
      }),
      propertyRuns(200),
    );
  });

  it('reads huge texts in one pass', () => {
    const huge = [
      '@@ -99999999999999999999 +1 @@\n'.repeat(10_000),
      `@@ -1,${'9'.repeat(400)} +1,${'9'.repeat(400)} @@\n${'+x\n'.repeat(50_000)}`,
      '\\ No newline at end of file\n'.repeat(20_000),
      '\r\n'.repeat(100_000),
      '\0\uD800'.repeat(100_000),
      `diff --git a b\n@@ -1,100000 +1,100000 @@\n${' \\\n'.repeat(50_000)}`,
    ];
    for (const text of huge) {
      const diff = parseUnifiedDiff(text);
      expect(diff.hunks.length).toBeLessThanOrEqual(lineCount(text));
      fileSidesFromDiff(text);
      fileSidesFromCurrent(text, text);
    }
  });
});

// Well-formed diffs, made here from two texts as git makes them.

interface Entry {
  op: ' ' | '-' | '+';
  text: string;
  /** The line is the last of its side, and that side has no final newline. */
  noNewline: boolean;
}

interface Line {
  text: string;
  noNewline: boolean;
}

function linesOf(text: string): Line[] {
  if (text === '') return [];
  const noNewline = !text.endsWith('\n');
  const lines = (noNewline ? text : text.slice(0, -1)).split('\n');
  return lines.map((line, i) => ({ text: line, noNewline: noNewline && i === lines.length - 1 }));
}

/** The edit script from `before` to `after` along a longest common subsequence of lines. */
function editScript(before: Line[], after: Line[]): Entry[] {
  const same = (a: Line, b: Line) => a.text === b.text && a.noNewline === b.noNewline;
  // common[i][j]: the longest common subsequence of before[i..] and after[j..].
  const common = Array.from({ length: before.length + 1 }, () => new Array<number>(after.length + 1).fill(0));
  for (let i = before.length - 1; i >= 0; i -= 1) {
    for (let j = after.length - 1; j >= 0; j -= 1) {
      common[i]![j] = same(before[i]!, after[j]!) ? common[i + 1]![j + 1]! + 1 : Math.max(common[i + 1]![j]!, common[i]![j + 1]!);
    }
  }
  const script: Entry[] = [];
  let i = 0;
  let j = 0;
  while (i < before.length || j < after.length) {
    if (i < before.length && j < after.length && same(before[i]!, after[j]!)) {
      script.push({ op: ' ', ...before[i++]! });
      j += 1;
    } else if (j >= after.length || (i < before.length && common[i + 1]![j]! >= common[i]![j + 1]!)) {
      script.push({ op: '-', ...before[i++]! });
    } else {
      script.push({ op: '+', ...after[j++]! });
    }
  }
  return script;
}

/** One file's unified diff from `before` to `after` with `context` lines around each change, and its hunks as the reader should see them. */
function unifiedDiff(before: string, after: string, context: number, fileAdded: boolean): { text: string; hunks: DiffHunk[] } {
  const script = editScript(linesOf(before), linesOf(after));
  const header = ['diff --git a/f b/f'];
  if (fileAdded) header.push('new file mode 100644', '--- /dev/null', '+++ b/f');
  else if (after === '' && before !== '') header.push('deleted file mode 100644', '--- a/f', '+++ /dev/null');
  else header.push('index 1111111..2222222 100644', '--- a/f', '+++ b/f');

  const ranges: [number, number][] = [];
  script.forEach((entry, k) => {
    if (entry.op === ' ') return;
    const start = Math.max(0, k - context);
    const end = Math.min(script.length - 1, k + context);
    const last = ranges.at(-1);
    if (last && start <= last[1] + 1) last[1] = Math.max(last[1], end);
    else ranges.push([start, end]);
  });
  // Git writes nothing for an unchanged file, and only the header for a new empty one.
  if (ranges.length === 0) return { text: fileAdded ? `${header.slice(0, 2).join('\n')}\n` : '', hunks: [] };

  const out = [...header];
  const hunks: DiffHunk[] = [];
  const count = (entries: Entry[], side: '-' | '+') => entries.filter((e) => e.op !== (side === '-' ? '+' : '-')).length;
  // A side without lines in the hunk names the line before it (0 at the top).
  const start = (before: number, lines: number) => (lines === 0 ? before : before + 1);
  const position = (at: number, lines: number) => `${String(at)}${lines === 1 ? '' : `,${String(lines)}`}`;
  for (const [from, to] of ranges) {
    const entries = script.slice(from, to + 1);
    const [oldLines, newLines] = [count(entries, '-'), count(entries, '+')];
    const hunk: DiffHunk = {
      oldStart: start(count(script.slice(0, from), '-'), oldLines),
      newStart: start(count(script.slice(0, from), '+'), newLines),
      lines: entries.map(({ op, text }) => ({ op, text })),
      oldNoNewline: entries.some((e) => e.noNewline && e.op !== '+'),
      newNoNewline: entries.some((e) => e.noNewline && e.op !== '-'),
    };
    hunks.push(hunk);
    out.push(`@@ -${position(hunk.oldStart, oldLines)} +${position(hunk.newStart, newLines)} @@`);
    for (const entry of entries) {
      out.push(entry.op + entry.text);
      if (entry.noNewline) out.push('\\ No newline at end of file');
    }
  }
  return { text: `${out.join('\n')}\n`, hunks };
}

// Lines from a small set, so that the two texts share many, and from anywhere.
const lineText = fc.oneof(
  { weight: 3, arbitrary: fc.constantFrom('a', 'b', 'c', '', ' ', '\r', '\t', '-', '+', ' x', '\\ No newline at end of file', '@@ -1 +1 @@', 'diff --git a/f b/f', '--- /dev/null', '+++ /dev/null', 'Binary files a and b differ') },
  { weight: 1, arbitrary: fc.string({ unit: anyChar.filter((c) => c !== '\n'), maxLength: 12 }) },
);
const fileText = fc
  .tuple(fc.array(lineText, { maxLength: 24, size: 'max' }), fc.boolean())
  .map(([lines, newline]) => (lines.length === 0 ? '' : lines.join('\n') + (newline ? '\n' : '')));
/** Two versions of a file, the second often an edit of the first. */
const twoTexts = fc.oneof(
  fc.tuple(fileText, fileText),
  fc.tuple(fileText, fc.array(fc.tuple(fc.nat(), fc.nat(3), fileText), { maxLength: 3 })).map(([before, edits]): [string, string] => {
    const lines = before.split('\n');
    for (const [at, removed, text] of edits) lines.splice(at % (lines.length + 1), removed, ...(text === '' ? [] : text.split('\n')));
    return [before, lines.join('\n')];
  }),
);

describe('the diff reader on diffs made from two texts', () => {
  it('gives both texts back from a diff with the whole file as context', () => {
    fc.assert(
      fc.property(twoTexts, fc.boolean(), ([before, after], added) => {
        const fileAdded = added && before === '';
        const sides = fileSidesFromDiff(unifiedDiff(before, after, Infinity, fileAdded).text);
        if (before === after && !fileAdded) expect(sides).toEqual({ kind: 'empty' });
        else expect(sides).toEqual({ kind: 'text', original: before, modified: after });
      }),
      propertyRuns(300),
    );
  });

  it('rebuilds the original from the current text and a diff with a few lines of context', () => {
    fc.assert(
      fc.property(twoTexts, fc.integer({ min: 0, max: 4 }), ([before, after], context) => {
        expect(fileSidesFromCurrent(after, unifiedDiff(before, after, context, false).text)).toEqual({ kind: 'text', original: before, modified: after });
      }),
      propertyRuns(300),
    );
  });

  it('reads every hunk with its lines, positions and final newline marks', () => {
    fc.assert(
      fc.property(twoTexts, fc.integer({ min: 0, max: 4 }), fc.boolean(), ([before, after], context, added) => {
        const diff = unifiedDiff(before, after, context, added && before === '');
        expect(parseUnifiedDiff(diff.text).hunks).toEqual(diff.hunks);
      }),
      propertyRuns(300),
    );
  });
});

// Cases the properties found, kept as they were. A hunk without new lines (a deletion in a diff
// without context: -U0, or git's diff.context set to 0) names the line before it, and the
// deleted lines went back in one line too early.
describe('the original from the current text and a diff without context', () => {
  it.each([
    ['a deletion at the end, the old text without a final newline', ' \n', '@@ -2 +1,0 @@\n-a\n\\ No newline at end of file\n', ' \na'],
    ['a deletion in the middle', '1\n2\n3\n4\n7\n', '@@ -5,2 +4,0 @@\n-5\n-6\n', '1\n2\n3\n4\n5\n6\n7\n'],
    ['a deletion at the top', '2\n3\n', '@@ -1 +0,0 @@\n-1\n', '1\n2\n3\n'],
    ['two deletions', 'b\nd\n', '@@ -1 +0,0 @@\n-a\n@@ -3 +1,0 @@\n-c\n', 'a\nb\nc\nd\n'],
  ])('%s', (_, current, diff, original) => {
    expect(fileSidesFromCurrent(current, `diff --git a/f b/f\n--- a/f\n+++ b/f\n${diff}`)).toEqual({ kind: 'text', original, modified: current });
  });
});

describe('joinLines', () => {
  it('is the inverse of splitting a text into its lines', () => {
    fc.assert(
      fc.property(fileText, (text) => {
        const lines = linesOf(text);
        expect(joinLines(lines.map((l) => l.text), lines.at(-1)?.noNewline ?? false)).toBe(text);
      }),
      propertyRuns(300),
    );
  });
});
