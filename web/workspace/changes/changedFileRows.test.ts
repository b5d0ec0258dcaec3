import { describe, expect, it } from 'vitest';
import { buildChangedFileRows, collapseAllKeys, type RepositoryFiles } from './changedFileRows';

const files = (...paths: string[]) => paths.map((path) => ({ path, additions: 1, deletions: 0, status: 'M' }));
const repo = (slug: string, ...paths: string[]): RepositoryFiles => ({ slug, repo: `/r/${slug}`, files: files(...paths) });
const shape = (rows: ReturnType<typeof buildChangedFileRows>) => rows.map((row) => `${'  '.repeat(row.depth)}${row.kind === 'file' ? row.name : `[${row.kind === 'repo' ? row.slug : row.name}]`}`);
const tree = (repos: RepositoryFiles[], search = '', collapsed: string[] = []) =>
  shape(buildChangedFileRows(repos, { mode: 'tree', search, collapsed: new Set(collapsed) }));

describe('buildChangedFileRows', () => {
  it.each([
    ['merges a chain of single folders', [repo('', 'src/app/x/a.ts', 'src/app/y/b.ts')], ['[src/app]', '  [x]', '    a.ts', '  [y]', '    b.ts']],
    ['a single deep file gets one folder row', [repo('', 'a/b/c.txt')], ['[a/b]', '  c.txt']],
    ['folders before files, in natural order', [repo('', 'file10.ts', 'File2.ts', 'z/a.ts', 'éclair/b.ts', 'B/c.ts')], ['[B]', '  c.ts', '[éclair]', '  b.ts', '[z]', '  a.ts', 'File2.ts', 'file10.ts']],
    ['one repository with a slug gets a repository row', [repo('app', 'a.ts')], ['[app]', '  a.ts']],
    ['two repositories', [repo('', 'x.ts'), repo('lib', 'y.ts')], ['[]', '  x.ts', '[lib]', '  y.ts']],
  ])('%s', (_, repos, expected) => {
    expect(tree(repos)).toEqual(expected);
  });

  it('searches with every term and drops repositories without matches', () => {
    const repos = [repo('web', 'src/app/main.ts', 'src/lib/util.ts'), repo('api', 'server.py')];
    expect(tree(repos, 'app ts')).toEqual(['[web]', '  [src/app]', '    main.ts']);
    expect(tree(repos, 'APP  TS')).toEqual(['[web]', '  [src/app]', '    main.ts']);
  });

  it('hides what is collapsed, except while searching', () => {
    const repos = [repo('web', 'src/a.ts', 'b.ts'), repo('api', 'c.ts')];
    expect(tree(repos, '', ['folder:web:src', 'repo:api'])).toEqual(['[web]', '  [src]', '  b.ts', '[api]']);
    expect(tree(repos, 'ts', ['folder:web:src', 'repo:api'])).toEqual(['[web]', '  [src]', '    a.ts', '  b.ts', '[api]', '  c.ts']);
    expect(collapseAllKeys(repos, 'tree')).toEqual(['repo:web', 'folder:web:src', 'repo:api']);
  });

  it('lists files by path with their folder in list mode', () => {
    const rows = buildChangedFileRows([{ slug: '', repo: '/r', files: [{ path: 'src/b.ts', additions: 2, deletions: 1, status: '' }, { path: 'a.ts', additions: 0, deletions: 0, status: 'A', binary: true }] }], {
      mode: 'list',
      search: '',
      collapsed: new Set(),
    });
    expect(rows).toEqual([
      { kind: 'file', key: ':a.ts', slug: '', path: 'a.ts', name: 'a.ts', depth: 0, status: 'A', additions: 0, deletions: 0, binary: true, folder: '' },
      { kind: 'file', key: ':src/b.ts', slug: '', path: 'src/b.ts', name: 'b.ts', depth: 0, status: 'M', additions: 2, deletions: 1, binary: false, folder: 'src' },
    ]);
  });
});
