export type DiffLineType = 'added' | 'removed' | 'unchanged';

export interface DiffLine {
  type: DiffLineType;
  text: string;
}

export function splitLines(text: string): string[] {
  if (text === '') return [];
  const lines = text.split(/\r?\n/);
  if (lines[lines.length - 1] === '') lines.pop();
  return lines;
}

/**
 * A greedy line diff: equal lines pass; at a difference the shorter way to
 * the next match is taken (lines added up to where the original line comes
 * back, or removed up to where the modified line does); lines found nowhere
 * later count as one removed and one added. The walk stops once the output
 * is more than three times the longer input, so hostile inputs stay cheap.
 */
export function lineDiff(original: string, modified: string): DiffLine[] {
  const a = splitLines(original);
  const b = splitLines(modified);
  const limit = 3 * Math.max(a.length, b.length);
  const out: DiffLine[] = [];
  let i = 0;
  let j = 0;
  while (i < a.length && j < b.length && out.length <= limit) {
    const left = a[i] as string;
    const right = b[j] as string;
    if (left === right) {
      out.push({ type: 'unchanged', text: left });
      i += 1;
      j += 1;
      continue;
    }
    const inModified = b.indexOf(left, j + 1);
    const inOriginal = a.indexOf(right, i + 1);
    const toAdd = inModified < 0 ? -1 : inModified - j;
    const toRemove = inOriginal < 0 ? -1 : inOriginal - i;
    if (toAdd >= 0 && (toRemove < 0 || toAdd < toRemove)) {
      for (; j < inModified; j += 1) out.push({ type: 'added', text: b[j] as string });
    } else if (toRemove >= 0) {
      for (; i < inOriginal; i += 1) out.push({ type: 'removed', text: a[i] as string });
    } else {
      out.push({ type: 'removed', text: left });
      out.push({ type: 'added', text: right });
      i += 1;
      j += 1;
    }
  }
  if (out.length <= limit) {
    for (; i < a.length; i += 1) out.push({ type: 'removed', text: a[i] as string });
    for (; j < b.length; j += 1) out.push({ type: 'added', text: b[j] as string });
  }
  return out;
}

export function diffCounts(lines: DiffLine[]): { added: number; removed: number } {
  let added = 0;
  let removed = 0;
  for (const line of lines) {
    if (line.type === 'added') added += 1;
    else if (line.type === 'removed') removed += 1;
  }
  return { added, removed };
}
