/** One change between the two sides, as the diff editor reports it (an end of 0: no lines on that side). */
export interface LineChange {
  originalStartLineNumber: number;
  originalEndLineNumber: number;
  modifiedStartLineNumber: number;
  modifiedEndLineNumber: number;
}

type Side = 'original' | 'modified';

const span = (start: number, end: number) => (end === 0 ? 0 : end - start + 1);

function range(change: LineChange, side: Side): [number, number] {
  return side === 'original'
    ? [change.originalStartLineNumber, change.originalEndLineNumber]
    : [change.modifiedStartLineNumber, change.modifiedEndLineNumber];
}

/** The change that holds `line` on `side`, if any. */
export function changeAt(changes: readonly LineChange[], side: Side, line: number): LineChange | undefined {
  return changes.find((change) => {
    const [start, end] = range(change, side);
    return end !== 0 && line >= start && line <= end;
  });
}

/** The line on the other side that corresponds to `line` on `side`. */
export function correspondingLine(changes: readonly LineChange[], side: Side, line: number): number {
  const other: Side = side === 'original' ? 'modified' : 'original';
  const inside = changeAt(changes, side, line);
  if (inside) {
    const [start, end] = range(inside, other);
    return end === 0 ? start : end;
  }
  let shift = 0;
  for (const change of changes) {
    const [start, end] = range(change, side);
    const [otherStart, otherEnd] = range(change, other);
    // A change with no lines on this side sits after its start line.
    const before = end === 0 ? start < line : end < line;
    if (before) shift += span(otherStart, otherEnd) - span(start, end);
  }
  return Math.max(0, line + shift);
}

/** Where a click on a line puts a new comment. */
export function draftTarget(changes: readonly LineChange[], side: Side, line: number): { side: Side; lineNumber: number; lineType: 'added' | 'removed' | 'context' } {
  if (side === 'original') {
    if (changeAt(changes, 'original', line)) return { side, lineNumber: line, lineType: 'removed' };
    return { side: 'modified', lineNumber: correspondingLine(changes, 'original', line), lineType: 'context' };
  }
  return { side, lineNumber: line, lineType: changeAt(changes, 'modified', line) ? 'added' : 'context' };
}
