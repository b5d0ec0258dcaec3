import { describe, expect, it } from 'vitest';
import { reviewPromptText } from './pullRequest';

describe('reviewPromptText', () => {
  it('groups comments by file in order of first comment, numbering on across files', () => {
    const text = reviewPromptText([
      { filePath: 'src/server.ts', lineNumber: 4, lineType: 'added', comment: 'Log the attempt.' },
      { filePath: 'README.md', lineNumber: 2, lineType: 'removed', comment: 'Keep this line.' },
      { filePath: 'src/server.ts', lineNumber: 9, lineType: 'context', comment: 'Name the port.' },
    ]);
    expect(text).toBe(
      [
        '📝 **Code Review**',
        '',
        "I've reviewed your changes. Please address the following:",
        '',
        '**`src/server.ts`**',
        '1. Line 4: Log the attempt.',
        '2. Line 9: Name the port.',
        '',
        '**`README.md`**',
        '3. Line 2 (removed, old file): Keep this line.',
        '',
        'Please fix these issues and commit the changes.',
      ].join('\n'),
    );
  });
});
