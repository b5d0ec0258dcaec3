import { describe, expect, it } from 'vitest';
import type { TreeEntry } from '../connection/types';
import { explorerRows } from './explorerRows';

const dir = (path: string, extra: Partial<TreeEntry> = {}): TreeEntry => ({ name: path.split('/').pop() ?? path, path, type: 'directory', size: 0, mtime: '', ...extra });
const file = (path: string): TreeEntry => ({ ...dir(path), type: 'file' });

describe('explorer rows', () => {
  const folders = {
    '/w': { status: 'ready' as const, truncated: false, entries: [dir('/w/node_modules', { heavy: true }), dir('/w/src'), file('/w/a.ts')] },
    '/w/node_modules': { status: 'ready' as const, truncated: false, entries: [dir('/w/node_modules/left-pad')] },
  };
  const shown = (expanded: string[]) =>
    explorerRows([{ path: '/w', name: 'w' }], folders, expanded).map((row) => '  '.repeat(row.depth) + (row.kind === 'entry' ? `${row.entry.name}${row.expanded ? '/' : ''}` : row.kind));

  it('opens a heavy folder the user expands, like any other', () => {
    expect(shown(['/w'])).toEqual(['w/', '  node_modules', '  src', '  a.ts']);
    expect(shown(['/w', '/w/node_modules', '/w/src'])).toEqual(['w/', '  node_modules/', '    left-pad', '  src/', '    loading', '  a.ts']);
  });
});
