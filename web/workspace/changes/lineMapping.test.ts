import { describe, expect, it } from 'vitest';
import { correspondingLine, draftTarget, type LineChange } from './lineMapping';

// Original 1..10; line 3 replaced by two lines, lines 6-7 deleted, one line inserted after 9.
const changes: LineChange[] = [
  { originalStartLineNumber: 3, originalEndLineNumber: 3, modifiedStartLineNumber: 3, modifiedEndLineNumber: 4 },
  { originalStartLineNumber: 6, originalEndLineNumber: 7, modifiedStartLineNumber: 6, modifiedEndLineNumber: 0 },
  { originalStartLineNumber: 9, originalEndLineNumber: 0, modifiedStartLineNumber: 9, modifiedEndLineNumber: 9 },
];

describe('corresponding lines', () => {
  it.each([
    ['original', 1, 1],
    ['original', 3, 4],
    ['original', 5, 6],
    ['original', 6, 6],
    ['original', 8, 7],
    ['original', 10, 10],
    ['modified', 4, 3],
    ['modified', 9, 9],
    ['modified', 10, 10],
  ] as const)('%s line %i → %i', (side, line, expected) => {
    expect(correspondingLine(changes, side, line)).toBe(expected);
  });

  it('a click on an unchanged original line opens the draft on the modified side', () => {
    expect(draftTarget(changes, 'original', 8)).toEqual({ side: 'modified', lineNumber: 7, lineType: 'context' });
    expect(draftTarget(changes, 'original', 6)).toEqual({ side: 'original', lineNumber: 6, lineType: 'removed' });
    expect(draftTarget(changes, 'modified', 4)).toEqual({ side: 'modified', lineNumber: 4, lineType: 'added' });
    expect(draftTarget(changes, 'modified', 5)).toEqual({ side: 'modified', lineNumber: 5, lineType: 'context' });
  });
});
