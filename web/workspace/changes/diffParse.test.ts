// @vitest-environment node
/// <reference types="node" />
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdtempSync, readFileSync, rmSync, unlinkSync, writeFileSync, renameSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { fileSidesFromCurrent, fileSidesFromDiff, parseUnifiedDiff } from './diffParse';

// A real repository with one commit and every kind of change on top of it.
let repo: string;
const before: Record<string, string> = {};
const git = (...args: string[]) => execFileSync('git', args, { cwd: repo, encoding: 'utf8', maxBuffer: 64 << 20 });
const numbered = (n: number, prefix = 'line') => Array.from({ length: n }, (_, i) => `${prefix} ${String(i + 1)}\n`).join('');

function write(name: string, text: string | Buffer): void {
  writeFileSync(join(repo, name), text);
}

beforeAll(() => {
  repo = mkdtempSync(join(tmpdir(), 'diff-fixture-'));
  git('init', '-q', '-b', 'main');
  git('config', 'user.email', 'dev@vantorelle.example');
  git('config', 'user.name', 'Dev');
  const files: Record<string, string> = {
    'hunks.txt': numbered(60),
    'deleted.txt': 'gone\nsoon\n',
    'old-name.txt': numbered(12, 'stay'),
    'no-newline.txt': 'first\nlast',
    'gets-newline.txt': 'alpha\nomega',
    'mode.sh': 'echo hi\n',
    'binary.bin': 'plain for now\n',
    'emptied.txt': 'one\ntwo\n',
  };
  for (const [name, text] of Object.entries(files)) {
    write(name, text);
    before[name] = text;
  }
  git('add', '-A');
  git('commit', '-qm', 'base');

  const hunks = numbered(60).split('\n');
  hunks[2] = 'line 3 changed';
  hunks.splice(40, 1, 'line 41 changed', 'an inserted line');
  write('hunks.txt', hunks.join('\n'));
  write('added.txt', 'brand\nnew\n');
  unlinkSync(join(repo, 'deleted.txt'));
  renameSync(join(repo, 'old-name.txt'), join(repo, 'new-name.txt'));
  write('new-name.txt', numbered(12, 'stay').replace('stay 6\n', 'moved 6\n'));
  write('no-newline.txt', 'first\nlast changed');
  write('gets-newline.txt', 'alpha\nomega\n');
  chmodSync(join(repo, 'mode.sh'), 0o755);
  write('binary.bin', Buffer.from([0x89, 0x50, 0x00, 0x01, 0x02]));
  write('emptied.txt', '');
  git('add', '-A');
});

afterAll(() => {
  rmSync(repo, { recursive: true, force: true });
});

const diffOf = (path: string, context?: number) =>
  git('diff', '--cached', '-M', ...(context === undefined ? [] : [`-U${String(context)}`]), 'HEAD', '--', ...path.split(' '));
const current = (name: string) => readFileSync(join(repo, name), 'utf8');

describe('parseUnifiedDiff on git diff output', () => {
  it.each([
    ['added.txt', { added: true, deleted: false, binary: false, hunks: 1 }],
    ['deleted.txt', { added: false, deleted: true, binary: false, hunks: 1 }],
    ['binary.bin', { added: false, deleted: false, binary: true, hunks: 0 }],
    ['hunks.txt', { added: false, deleted: false, binary: false, hunks: 2 }],
    ['mode.sh', { added: false, deleted: false, binary: false, hunks: 0 }],
    ['old-name.txt new-name.txt', { added: false, deleted: false, binary: false, hunks: 1 }],
  ])('%s', (path, expected) => {
    const diff = parseUnifiedDiff(diffOf(path));
    expect({ added: diff.added, deleted: diff.deleted, binary: diff.binary, hunks: diff.hunks.length }).toEqual(expected);
  });

  it('reads hunk positions, ops and the missing final newline marks', () => {
    const hunks = parseUnifiedDiff(diffOf('hunks.txt')).hunks;
    expect(hunks.map((h) => [h.oldStart, h.newStart])).toEqual([
      [1, 1],
      [38, 38],
    ]);
    expect(hunks[0]!.lines.filter((l) => l.op !== ' ')).toEqual([
      { op: '-', text: 'line 3' },
      { op: '+', text: 'line 3 changed' },
    ]);
    // The new text of hunks.txt ends without a newline after the last split.
    const noNewline = parseUnifiedDiff(diffOf('no-newline.txt')).hunks[0]!;
    expect([noNewline.oldNoNewline, noNewline.newNoNewline]).toEqual([true, true]);
    const gets = parseUnifiedDiff(diffOf('gets-newline.txt')).hunks[0]!;
    expect([gets.oldNoNewline, gets.newNoNewline]).toEqual([true, false]);
  });

  it('reads one file only and takes a missing count as 1', () => {
    const both = parseUnifiedDiff(`${diffOf('added.txt')}${diffOf('deleted.txt')}`);
    expect(both.added).toBe(true);
    expect(both.deleted).toBe(false);
    const single = parseUnifiedDiff('@@ -3 +3 @@\n-a\n+b\n');
    expect(single.hunks).toEqual([{ oldStart: 3, newStart: 3, lines: [{ op: '-', text: 'a' }, { op: '+', text: 'b' }], oldNoNewline: false, newNoNewline: false }]);
  });
});

describe('the two sides of a file', () => {
  const textCases = ['added.txt', 'hunks.txt', 'no-newline.txt', 'gets-newline.txt', 'emptied.txt'];

  it.each(textCases)('%s from a whole-file diff', (name) => {
    expect(fileSidesFromDiff(diffOf(name, 100_000))).toEqual({ kind: 'text', original: before[name] ?? '', modified: current(name) });
  });

  it.each(textCases)('%s from the current text and a diff with context 3', (name) => {
    expect(fileSidesFromCurrent(current(name), diffOf(name))).toEqual({ kind: 'text', original: before[name] ?? '', modified: current(name) });
  });

  it('handles a rename with an edit and a deletion', () => {
    expect(fileSidesFromCurrent(current('new-name.txt'), diffOf('old-name.txt new-name.txt'))).toEqual({
      kind: 'text',
      original: before['old-name.txt'],
      modified: current('new-name.txt'),
    });
    expect(fileSidesFromDiff(diffOf('deleted.txt', 100_000))).toEqual({ kind: 'text', original: 'gone\nsoon\n', modified: '' });
  });

  it.each([
    ['binary.bin', { kind: 'binary' }],
    ['mode.sh', { kind: 'empty' }],
  ])('%s gives %j', (name, sides) => {
    expect(fileSidesFromDiff(diffOf(name))).toEqual(sides);
  });

  it('gives null when the diff does not hold the whole file', () => {
    expect(fileSidesFromDiff(diffOf('hunks.txt'))).toBeNull();
  });

  it('gives null once the current text breaks a context line', () => {
    const edited = current('hunks.txt').replace('line 39\n', 'line 39 edited later\n');
    expect(fileSidesFromCurrent(edited, diffOf('hunks.txt'))).toBeNull();
    // An edit outside every hunk still rebuilds (the original is then not the committed text).
    const outside = current('hunks.txt').replace('line 20\n', 'line 20 edited\n');
    expect(fileSidesFromCurrent(outside, diffOf('hunks.txt'))).toMatchObject({ kind: 'text', modified: outside });
  });

  it('an original ending in a "-" line with the no-newline mark has no final newline', () => {
    const diff = '@@ -1,2 +1,2 @@\n first\n-last\n\\ No newline at end of file\n+last\n';
    expect(fileSidesFromDiff(diff)).toEqual({ kind: 'text', original: 'first\nlast', modified: 'first\nlast\n' });
  });
});
