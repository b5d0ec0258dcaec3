import type { FileSides } from './types';

export type DiffOp = ' ' | '-' | '+';

export interface DiffLine {
  op: DiffOp;
  text: string;
}

export interface DiffHunk {
  oldStart: number;
  newStart: number;
  lines: DiffLine[];
  oldNoNewline: boolean;
  newNoNewline: boolean;
}

export interface ParsedDiff {
  binary: boolean;
  added: boolean;
  deleted: boolean;
  hunks: DiffHunk[];
}

const HUNK_HEADER = /^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@/;

/** Parses the unified diff of one file (parsing stops at a second "diff --git" line). */
export function parseUnifiedDiff(text: string): ParsedDiff {
  const result: ParsedDiff = { binary: false, added: false, deleted: false, hunks: [] };
  let hunk: DiffHunk | null = null;
  let oldLeft = 0;
  let newLeft = 0;
  let lastOp: DiffOp | null = null;
  let seenFile = false;

  for (const line of text.split('\n')) {
    if (hunk && lastOp !== null && line.startsWith('\\')) {
      if (lastOp !== '+') hunk.oldNoNewline = true;
      if (lastOp !== '-') hunk.newNoNewline = true;
      lastOp = null;
      continue;
    }
    lastOp = null;
    if (hunk && (oldLeft > 0 || newLeft > 0)) {
      const op = line === '' ? ' ' : line[0];
      if (op === ' ' || op === '-' || op === '+') {
        if (op !== '+') oldLeft -= 1;
        if (op !== '-') newLeft -= 1;
        hunk.lines.push({ op, text: line.slice(1) });
        lastOp = op;
        continue;
      }
      hunk = null;
    }
    if (line.startsWith('diff --git ')) {
      if (seenFile) break;
      seenFile = true;
      continue;
    }
    const header = HUNK_HEADER.exec(line);
    if (header) {
      hunk = { oldStart: Number(header[1]), newStart: Number(header[3]), lines: [], oldNoNewline: false, newNoNewline: false };
      oldLeft = header[2] === undefined ? 1 : Number(header[2]);
      newLeft = header[4] === undefined ? 1 : Number(header[4]);
      result.hunks.push(hunk);
      continue;
    }
    if (line.startsWith('Binary files ') || line.startsWith('GIT binary patch')) result.binary = true;
    else if (line.startsWith('new file mode') || line === '--- /dev/null') result.added = true;
    else if (line.startsWith('deleted file mode') || line === '+++ /dev/null') result.deleted = true;
  }
  return result;
}

/** Lines joined by "\n", with a final "\n" unless the side has none. */
export function joinLines(lines: readonly string[], noNewline: boolean): string {
  if (lines.length === 0) return '';
  return lines.join('\n') + (noNewline ? '' : '\n');
}

/** Both sides of a file from a diff with the whole file as context; null when the diff does not hold the whole file. */
export function fileSidesFromDiff(diffText: string): FileSides | null {
  const diff = parseUnifiedDiff(diffText);
  if (diff.binary) return { kind: 'binary' };
  if (diff.hunks.length === 0) return diff.added || diff.deleted ? { kind: 'text', original: '', modified: '' } : { kind: 'empty' };
  const hunk = diff.hunks[0];
  // A side without lines starts at 0 (an added or emptied file).
  if (diff.hunks.length > 1 || !hunk || hunk.oldStart > 1 || hunk.newStart > 1) return null;
  const original = diff.added ? [] : hunk.lines.filter((l) => l.op !== '+').map((l) => l.text);
  const modified = diff.deleted ? [] : hunk.lines.filter((l) => l.op !== '-').map((l) => l.text);
  return { kind: 'text', original: joinLines(original, hunk.oldNoNewline), modified: joinLines(modified, hunk.newNoNewline) };
}

/** The original side rebuilt from the current text and a diff; null when the current text no longer matches the diff. */
export function fileSidesFromCurrent(current: string, diffText: string): FileSides | null {
  const diff = parseUnifiedDiff(diffText);
  if (diff.binary) return { kind: 'binary' };
  if (diff.added) return { kind: 'text', original: '', modified: current };
  const lines = current === '' ? [] : (current.endsWith('\n') ? current.slice(0, -1) : current).split('\n');
  const original: string[] = [];
  let originalNoNewline = current !== '' && !current.endsWith('\n');
  let cursor = 0;
  for (const hunk of diff.hunks) {
    // A hunk without new lines (a deletion without context) names the line before it, not its own.
    const position = hunk.lines.some((l) => l.op !== '-') ? Math.max(0, hunk.newStart - 1) : hunk.newStart;
    if (position < cursor) return null;
    while (cursor < position && cursor < lines.length) original.push(lines[cursor++] as string);
    if (cursor < position) return null;
    for (const line of hunk.lines) {
      if (line.op === '-') {
        original.push(line.text);
        continue;
      }
      if (lines[cursor] !== line.text) return null;
      if (line.op === ' ') original.push(line.text);
      cursor += 1;
    }
    if (hunk.oldNoNewline || hunk.newNoNewline) originalNoNewline = hunk.oldNoNewline;
  }
  while (cursor < lines.length) original.push(lines[cursor++] as string);
  return { kind: 'text', original: joinLines(original, originalNoNewline), modified: current };
}
