import { beforeEach, describe, expect, it } from 'vitest';
import { pageStorage, type StorageChange } from '../../shell';
import { createDraftStore, DRAFT_KEY_PREFIX, DRAFT_MAX_AGE_MS, sweepKeptDrafts } from './draftStore';

const NOW = 1_800_000_000_000;
const keyOf = (account: string, task: string, path: string) => DRAFT_KEY_PREFIX + JSON.stringify([account, task, path]);
const entry = (account: string, task: string, path: string, text: string, at = NOW) => JSON.stringify({ account, task, path, text, etag: '"1-1"', at });
const keys = () => Object.keys(window.localStorage).sort();

beforeEach(() => window.localStorage.clear());

describe('the kept drafts at start', () => {
  it('drops drafts older than 30 days, drafts kept without an account and what is no draft; keeps the rest', () => {
    const fresh = keyOf('user-1', 'task-1', '/w/a.ts');
    const old = keyOf('user-1', 'task-1', '/w/old.ts');
    const elsewhere = keyOf('user-2', 'task-9', '/w/b.ts');
    window.localStorage.setItem(fresh, entry('user-1', 'task-1', '/w/a.ts', 'a', NOW - DRAFT_MAX_AGE_MS + 1));
    window.localStorage.setItem(old, entry('user-1', 'task-1', '/w/old.ts', 'old', NOW - DRAFT_MAX_AGE_MS - 1));
    window.localStorage.setItem(elsewhere, entry('user-2', 'task-9', '/w/b.ts', 'b'));
    // As drafts were kept before they named their account.
    window.localStorage.setItem(DRAFT_KEY_PREFIX + JSON.stringify(['task-1', '/w/c.ts']), JSON.stringify({ task: 'task-1', path: '/w/c.ts', text: 'c', etag: null, at: NOW }));
    window.localStorage.setItem(DRAFT_KEY_PREFIX + 'junk', '{');
    // An entry under another entry's key.
    window.localStorage.setItem(keyOf('user-1', 'task-1', '/w/d.ts'), entry('user-1', 'task-1', '/w/e.ts', 'e'));
    window.localStorage.setItem('merrowfeld-code-theme', 'dark');
    sweepKeptDrafts(pageStorage(), () => NOW);
    expect(keys()).toEqual([elsewhere, fresh, 'merrowfeld-code-theme'].sort());
  });
});

describe('the draft store', () => {
  it('keeps a draft with its account, its entity tag and when it was written', () => {
    const drafts = createDraftStore({ account: () => 'user-1', now: () => NOW });
    drafts.set('task-1', '/w/a.ts', 'typed', '"7-5"');
    expect(JSON.parse(window.localStorage.getItem(keyOf('user-1', 'task-1', '/w/a.ts'))!)).toEqual({ account: 'user-1', task: 'task-1', path: '/w/a.ts', text: 'typed', etag: '"7-5"', at: NOW });
    expect(drafts.get('task-1', '/w/a.ts')).toMatchObject({ text: 'typed', etag: '"7-5"', kept: true });
  });

  it('a clear ends only the draft it names: one that differs stays', () => {
    const drafts = createDraftStore({ account: () => 'user-1' });
    drafts.set('task-1', '/w/a.ts', 'newer', null);
    drafts.clear('task-1', '/w/a.ts', 'older');
    expect(drafts.get('task-1', '/w/a.ts')?.text).toBe('newer');
    expect(keys()).toHaveLength(1);
    drafts.clear('task-1', '/w/a.ts', 'newer');
    expect(drafts.get('task-1', '/w/a.ts')).toBeUndefined();
    expect(keys()).toEqual([]);
  });

  it('forgetting the memory leaves the kept drafts for the next sign-in of their account', () => {
    let account: string | null = 'user-1';
    const drafts = createDraftStore({ account: () => account });
    drafts.set('task-1', '/w/a.ts', 'kept', null);
    drafts.forget();
    account = null;
    expect(drafts.of('task-1')).toEqual([]);
    account = 'user-2';
    expect(drafts.of('task-1')).toEqual([]);
    account = 'user-1';
    expect(drafts.of('task-1').map((d) => d.text)).toEqual(['kept']);
  });

  it('without an account or a storage a draft lives in memory only', () => {
    for (const drafts of [createDraftStore({ account: () => null }), createDraftStore({ storage: null, account: () => 'user-1' })]) {
      drafts.set('task-1', '/w/a.ts', 'typed', null);
      expect(drafts.get('task-1', '/w/a.ts')).toMatchObject({ text: 'typed', kept: false });
      expect(drafts.hasUnkept()).toBe(true);
    }
    expect(keys()).toEqual([]);
  });

  it('moves the drafts at or below a renamed folder', () => {
    const drafts = createDraftStore({ account: () => 'user-1' });
    drafts.set('task-1', '/w/src/a.ts', 'a', null);
    drafts.set('task-1', '/w/srcs/b.ts', 'b', null);
    drafts.move('task-1', '/w/src', '/w/lib');
    expect(drafts.of('task-1').map((d) => d.path).sort()).toEqual(['/w/lib/a.ts', '/w/srcs/b.ts']);
    expect(keys()).toEqual([keyOf('user-1', 'task-1', '/w/lib/a.ts'), keyOf('user-1', 'task-1', '/w/srcs/b.ts')].sort());
  });

  describe("another page's changes", () => {
    const key = keyOf('user-1', 'task-1', '/w/a.ts');
    function page() {
      let hear: (change: StorageChange) => void = () => {};
      const drafts = createDraftStore({
        account: () => 'user-1',
        changes: (listener) => {
          hear = listener;
          return () => undefined;
        },
      });
      const heard: boolean[] = [];
      drafts.subscribe((change) => heard.push(change.outside));
      // The other page's change is in the storage when this page hears of it.
      const apply = (change: StorageChange) => {
        if (change.key === null) window.localStorage.clear();
        else if (change.value === null) window.localStorage.removeItem(change.key);
        else window.localStorage.setItem(change.key, change.value);
        hear(change);
      };
      return { drafts, hear: apply, heard };
    }

    it.each([
      ['a draft kept there is shown here', null, { key, value: entry('user-1', 'task-1', '/w/a.ts', 'theirs'), previous: null }, 'theirs'],
      ["another account's draft is not", null, { key: keyOf('user-2', 'task-1', '/w/a.ts'), value: entry('user-2', 'task-1', '/w/a.ts', 'theirs'), previous: null }, undefined],
      ['a draft ended there that this page shows ends here', 'same', { key, value: null, previous: entry('user-1', 'task-1', '/w/a.ts', 'same') }, undefined],
      ['a draft ended there that differs from the one kept here stays', 'mine', { key, value: null, previous: entry('user-1', 'task-1', '/w/a.ts', 'theirs') }, 'mine'],
      ['a cleared storage ends the kept drafts', 'mine', { key: null, value: null, previous: null }, undefined],
      ['what is not a draft is ignored', 'mine', { key, value: '{"text":1}', previous: null }, 'mine'],
    ] as const)('%s', (_, typed, change, shown) => {
      const { drafts, hear, heard } = page();
      if (typed !== null) drafts.set('task-1', '/w/a.ts', typed, null);
      hear(change);
      expect(drafts.get('task-1', '/w/a.ts')?.text).toBe(shown);
      if (shown !== (typed ?? undefined)) expect(heard.at(-1)).toBe(true);
    });

    it('a draft held in memory only is not ended by another page', () => {
      const full = pageStorage(() => null);
      let hear: (change: StorageChange) => void = () => {};
      const drafts = createDraftStore({ storage: full, account: () => 'user-1', changes: (listener) => ((hear = listener), () => undefined) });
      drafts.set('task-1', '/w/a.ts', 'mine', null);
      hear({ key, value: null, previous: entry('user-1', 'task-1', '/w/a.ts', 'mine') });
      expect(drafts.get('task-1', '/w/a.ts')).toMatchObject({ text: 'mine', kept: false });
    });
  });
});
