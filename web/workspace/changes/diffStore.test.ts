import { describe, expect, it, vi } from 'vitest';
import { CHANGED_SINCE_LISTED, createDiffStore, sidesKey, TOO_LARGE_TO_SHOW, type DiffStoreDeps } from './diffStore';
import { type Platform, setPlatform } from '../../shell';
import { createLocalChangesCache, diffSectionsFor, localChanges } from './fetchThreadChanges';
import type { ChangesResponse, FetchChangesOptions } from './types';

const modifiedDiff = 'diff --git a/a.txt b/a.txt\n--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n';

function response(files: string[], more = false): ChangesResponse {
  return {
    thread_id: 't',
    tier_used: 'live',
    generated_at: '2026-01-01T00:00:00.000Z',
    repositories: [
      {
        repo: '/home/u/app',
        slug: 'app',
        diff_stats: { files_changed: files.length, insertions: 1, deletions: 1 },
        numstat: files.map((path) => ({ path, additions: 1, deletions: 1, status: 'M' })),
        pagination: { total_files: more ? 250 : files.length, offset: 0, limit: 100, has_more: more },
        diff: modifiedDiff,
      },
    ],
    total_stats: { repos_with_changes: 1, files_changed: files.length, insertions: 1, deletions: 1 },
    diff_base: { type: 'working_tree' },
  };
}

function deps(overrides: Partial<DiffStoreDeps> = {}): DiffStoreDeps {
  return {
    fetchChanges: vi.fn(async () => response(['a.txt'])),
    readCurrent: vi.fn(async () => 'one\nTWO\n'),
    now: () => 1000,
    uuid: () => 'uuid-1',
    ...overrides,
  };
}

describe('the changes store', () => {
  it('fetches the first page and keeps the paging per repository', async () => {
    const d = deps({ fetchChanges: vi.fn(async (_t: string, o: FetchChangesOptions) => (o.files_offset ? response(['x', 'y']) : response(['a.txt'], true))) });
    const store = createDiffStore(d);
    await store.getState().fetchDiff('local-1');
    expect(d.fetchChanges).toHaveBeenCalledWith('local-1', { format: 'numstat', files_limit: 100, files_offset: 0 });
    expect(store.getState().repoPagination.app).toEqual({ totalFiles: 250, loadedCount: 1, hasMore: true, isLoadingMore: false });
    await store.getState().fetchMoreFiles('app');
    expect(d.fetchChanges).toHaveBeenLastCalledWith('local-1', { format: 'numstat', files_limit: 100, files_offset: 1, repo: 'app' });
    expect(store.getState().accumulatedNumstat.app?.map((f) => f.path)).toEqual(['a.txt', 'x', 'y']);
    expect(store.getState().repoPagination.app).toMatchObject({ loadedCount: 3, isLoadingMore: false });
  });

  it('a fetch for another thread starts afresh but keeps the view mode, and late answers are dropped', async () => {
    let release: (value: ChangesResponse) => void = () => {};
    const d = deps({
      fetchChanges: vi.fn((thread: string) => (thread === 'slow' ? new Promise<ChangesResponse>((r) => (release = r)) : Promise.resolve(response(['b.txt'])))),
    });
    const store = createDiffStore(d);
    store.getState().setViewMode('split');
    store.getState().addReviewComment({ repoSlug: 'app', filePath: 'a.txt', scope: 'changes', lineNumber: 1, lineType: 'added', comment: 'x' });
    const slow = store.getState().fetchDiff('slow');
    await store.getState().fetchDiff('fast');
    release(response(['late.txt']));
    await slow;
    expect(store.getState().threadId).toBe('fast');
    expect(store.getState().accumulatedNumstat.app?.map((f) => f.path)).toEqual(['b.txt']);
    expect(store.getState().viewMode).toBe('split');
    expect(store.getState().reviewComments).toEqual([]);
  });

  it('reports a failed fetch with its message or the fallback text', async () => {
    const store = createDiffStore(deps({ fetchChanges: vi.fn().mockRejectedValueOnce(new Error('offline')).mockRejectedValueOnce({}) }));
    await store.getState().fetchDiff('t');
    expect(store.getState().error).toBe('offline');
    await store.getState().fetchDiff('t');
    expect(store.getState().error).toBe('Failed to fetch diff');
  });

  it('rebuilds a local file from its current text, read below the repository folder', async () => {
    const d = deps();
    const store = createDiffStore(d);
    await store.getState().fetchDiff('local-1');
    store.getState().selectFile('app:a.txt');
    await vi.waitFor(() => expect(store.getState().fileSides[sidesKey('app:a.txt')]?.status).toBe('ready'));
    expect(d.readCurrent).toHaveBeenCalledWith('local-1', '/home/u/app/a.txt', '/home/u/app');
    expect(d.fetchChanges).toHaveBeenLastCalledWith('local-1', { format: 'unified', repo: 'app', file_pattern: 'a.txt' });
    expect(store.getState().fileSides[sidesKey('app:a.txt')]).toEqual({ status: 'ready', sides: { kind: 'text', original: 'one\ntwo\n', modified: 'one\nTWO\n' } });
  });

  it.each([
    ['a current text that no longer matches', 'cloud', 'x', modifiedDiff.replace('@@ -1,2 +1,2 @@', '@@ -5,2 +5,2 @@'), CHANGED_SINCE_LISTED],
    ['a truncated cloud diff', 'cloud', 'x', `${modifiedDiff.replace('@@ -1,2 +1,2 @@', '@@ -5,2 +5,2 @@')}\n[diff truncated]\n`, TOO_LARGE_TO_SHOW],
    ['a local text that breaks a context line', 'local-2', 'uno\nTWO\n', modifiedDiff, CHANGED_SINCE_LISTED],
  ])('%s is an error', async (_, thread, current, diff, message) => {
    const answer = response(['a.txt']);
    answer.repositories[0]!.diff = diff;
    const d = deps({ fetchChanges: vi.fn(async () => answer), readCurrent: vi.fn(async () => current) });
    const store = createDiffStore(d);
    await store.getState().fetchDiff(thread);
    await store.getState().loadFile('app:a.txt');
    expect(store.getState().fileSides[sidesKey('app:a.txt')]).toEqual({ status: 'error', message });
    if (thread === 'cloud') expect(d.readCurrent).not.toHaveBeenCalled();
    if (thread === 'cloud') expect(d.fetchChanges).toHaveBeenLastCalledWith('cloud', expect.objectContaining({ full_context: true }));
  });

  it('a refresh keeps a ready file when the new answer fails, and refetches the selected file', async () => {
    const d = deps();
    const store = createDiffStore(d);
    await store.getState().fetchDiff('local-1');
    store.getState().selectFile('app:a.txt');
    await vi.waitFor(() => expect(store.getState().fileSides[sidesKey('app:a.txt')]?.status).toBe('ready'));
    vi.mocked(d.readCurrent).mockResolvedValue('changed\n');
    await store.getState().fetchDiff('local-1');
    await vi.waitFor(() => expect(vi.mocked(d.readCurrent)).toHaveBeenCalledTimes(2));
    await Promise.resolve();
    expect(store.getState().fileSides[sidesKey('app:a.txt')]?.status).toBe('ready');
    vi.mocked(d.fetchChanges).mockResolvedValue(response(['other.txt']));
    await store.getState().fetchDiff('local-1');
    expect(store.getState().selectedFile).toBeNull();
  });

  describe('a fetch that overtakes loads in flight', () => {
    // 300 changed files, served 100 a page; the answers are held until the test lets them go.
    const files = Array.from({ length: 300 }, (_, i) => `f${String(i).padStart(3, '0')}.txt`);
    function pagedService() {
      const held: { options: FetchChangesOptions; release(): void }[] = [];
      const page = (offset: number) => {
        const r = response(files.slice(offset, offset + 100), offset + 100 < files.length);
        const repo = r.repositories[0];
        if (repo?.pagination) repo.pagination = { total_files: files.length, offset, limit: 100, has_more: offset + 100 < files.length };
        return r;
      };
      const fetchChanges = vi.fn(
        (_thread: string, options: FetchChangesOptions) =>
          new Promise<ChangesResponse>((resolve) => held.push({ options, release: () => resolve(page(options.files_offset ?? 0)) })),
      );
      const next = async () => {
        await vi.waitFor(() => expect(held.length).toBeGreaterThan(0));
        return held.shift() as (typeof held)[number];
      };
      return { fetchChanges, next };
    }
    const listed = (store: ReturnType<typeof createDiffStore>) => store.getState().accumulatedNumstat.app?.map((f) => f.path) ?? [];

    it('drops the pages asked for on the list it replaces: no rows repeat or go missing', async () => {
      const service = pagedService();
      const store = createDiffStore(deps({ fetchChanges: service.fetchChanges }));
      const first = store.getState().fetchDiff('local-1');
      (await service.next()).release();
      await first;
      // Two pages loaded: rows 0–199.
      const second = store.getState().fetchMoreFiles('app');
      (await service.next()).release();
      await second;
      expect(listed(store)).toEqual(files.slice(0, 200));
      // "Load more" asks for rows 200–299 and is held; the 15 s poll's fetch overtakes it.
      const third = store.getState().fetchMoreFiles('app');
      const thirdPage = await service.next();
      expect(thirdPage.options.files_offset).toBe(200);
      const poll = store.getState().fetchDiff('local-1');
      (await service.next()).release();
      await poll;
      thirdPage.release();
      await third;
      expect(listed(store)).toEqual(files.slice(0, 100));
      expect(store.getState().repoPagination.app).toEqual({ totalFiles: 300, loadedCount: 100, hasMore: true, isLoadingMore: false });
      // The next "Load more" asks for the page after the fresh first one.
      const again = store.getState().fetchMoreFiles('app');
      const againPage = await service.next();
      expect(againPage.options.files_offset).toBe(100);
      againPage.release();
      await again;
      expect(listed(store)).toEqual(files.slice(0, 200));
    });

    it('a page asked for while the list is being fetched again is dropped too, and its mark cleared', async () => {
      const service = pagedService();
      const store = createDiffStore(deps({ fetchChanges: service.fetchChanges }));
      const first = store.getState().fetchDiff('local-1');
      (await service.next()).release();
      await first;
      const poll = store.getState().fetchDiff('local-1');
      const pollPage = await service.next();
      const more = store.getState().fetchMoreFiles('app');
      const morePage = await service.next();
      pollPage.release();
      await poll;
      morePage.release();
      await more;
      expect(listed(store)).toEqual(files.slice(0, 100));
      expect(store.getState().repoPagination.app?.isLoadingMore).toBe(false);
    });

    it('an older fetch that lands last neither replaces the newer list nor ends its loading', async () => {
      const service = pagedService();
      const store = createDiffStore(deps({ fetchChanges: service.fetchChanges }));
      const older = store.getState().fetchDiff('local-1');
      const olderPage = await service.next();
      const newer = store.getState().fetchDiff('local-1');
      const newerPage = await service.next();
      olderPage.release();
      await older;
      expect(store.getState().isLoading).toBe(true);
      expect(store.getState().diffResponse).toBeNull();
      newerPage.release();
      await newer;
      expect(store.getState().isLoading).toBe(false);
      expect(listed(store)).toEqual(files.slice(0, 100));
    });

    it("a file's older diff that lands after the newer one does not replace it", async () => {
      const reads: ((text: string) => void)[] = [];
      const d = deps({ readCurrent: vi.fn(() => new Promise<string>((resolve) => reads.push(resolve))) });
      const store = createDiffStore(d);
      await store.getState().fetchDiff('local-1');
      store.getState().selectFile('app:a.txt');
      await vi.waitFor(() => expect(reads).toHaveLength(1));
      // The list is fetched again while the file is still loading: it is asked for again.
      await store.getState().fetchDiff('local-1');
      await vi.waitFor(() => expect(reads).toHaveLength(2));
      reads[1]?.('one\nTWO\n');
      await vi.waitFor(() => expect(store.getState().fileSides[sidesKey('app:a.txt')]?.status).toBe('ready'));
      reads[0]?.('changed since\n');
      await Promise.resolve();
      await new Promise((resolve) => setTimeout(resolve, 0));
      expect(store.getState().fileSides[sidesKey('app:a.txt')]).toEqual({ status: 'ready', sides: { kind: 'text', original: 'one\ntwo\n', modified: 'one\nTWO\n' } });
    });
  });

  it('counts live statistics as unseen until seen', () => {
    const store = createDiffStore(deps());
    store.getState().updateFromSse({ threadId: 't', total_stats: { files_changed: 4 } });
    expect(store.getState().unseenFileCount).toBe(4);
    store.getState().markAsSeen();
    expect(store.getState().unseenFileCount).toBe(0);
  });
});

describe('local changes', () => {
  const twoFiles = `${modifiedDiff}diff --git a/src/b.ts b/src/b.ts\n--- a/src/b.ts\n+++ b/src/b.ts\n@@ -1 +1 @@\n-x\n+y\n`;
  const gitDiff = { repositories: [{ repo: '/w', slug: 'w', diff: twoFiles }], totalStats: { filesChanged: 2 } };

  it('are computed at most once per two seconds, and a failure is forgotten at once', async () => {
    let now = 0;
    const source = { gitDiff: vi.fn().mockRejectedValueOnce(new Error('runtime down')).mockResolvedValue(gitDiff) };
    const cache = createLocalChangesCache(() => source, () => now);
    await expect(cache.fetch('local-1', { format: 'numstat' })).rejects.toThrow('runtime down');
    await cache.fetch('local-1', { format: 'numstat' });
    now = 1999;
    await cache.fetch('local-1', { format: 'unified' });
    expect(source.gitDiff).toHaveBeenCalledTimes(2);
    now = 2000;
    await cache.fetch('local-1', { format: 'numstat' });
    expect(source.gitDiff).toHaveBeenCalledTimes(3);
    cache.invalidate('local-1');
    await cache.fetch('local-1', { format: 'numstat' });
    expect(source.gitDiff).toHaveBeenCalledTimes(4);
  });

  it("the end of a run drops the page's kept changes: the next fetch asks the runtime again", async () => {
    const gitDiffOf = vi.fn().mockResolvedValue(gitDiff);
    setPlatform({ localRuns: { library: { gitDiff: gitDiffOf } } } as unknown as Platform);
    try {
      await localChanges.fetch('local-run', { format: 'numstat' });
      await localChanges.fetch('local-run', { format: 'numstat' });
      expect(gitDiffOf).toHaveBeenCalledTimes(1);
      // What the task chat sends when a run finishes.
      window.dispatchEvent(new Event('changes:refresh'));
      await localChanges.fetch('local-run', { format: 'numstat' });
      expect(gitDiffOf).toHaveBeenCalledTimes(2);
    } finally {
      setPlatform(null);
    }
  });

  it('pages the numstat and cuts the diff to one file', async () => {
    const cache = createLocalChangesCache(() => ({ gitDiff: async () => gitDiff }));
    const first = await cache.fetch('local-1', { format: 'numstat', files_limit: 1 });
    expect(first?.repositories[0]?.numstat?.map((f) => f.path)).toEqual(['a.txt']);
    expect(first?.repositories[0]?.pagination).toEqual({ total_files: 2, offset: 0, limit: 1, has_more: true });
    expect(first?.repositories[0]?.diff).toBeUndefined();
    const file = await cache.fetch('local-1', { format: 'unified', repo: 'w', file_pattern: 'src/b.ts' });
    expect(file?.repositories[0]?.diff).toBe(diffSectionsFor(twoFiles, 'src/b.ts'));
    expect(file?.repositories[0]?.diff?.startsWith('diff --git a/src/b.ts b/src/b.ts\n')).toBe(true);
    expect(await cache.fetch('local-1', { format: 'numstat', repo: 'other' })).toMatchObject({ repositories: [] });
    expect(await createLocalChangesCache(() => null).fetch('local-1', { format: 'numstat' })).toBeNull();
  });
});
