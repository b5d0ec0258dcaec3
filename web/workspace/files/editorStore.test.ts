import { beforeEach, describe, expect, it, vi } from 'vitest';
import { WorkspaceLocked } from '../connection/errors';
import type { WorkspaceConnection } from '../connection/types';
import { MemoryWorkspace } from '../testing/memoryWorkspace';
import { pageStorage, type PageStorage, type StorageChange } from '../../shell';
import { createDraftStore, DRAFT_KEY_PREFIX, type DraftStore } from './draftStore';
import { createEditorStore, LOCKED_SAVE, NAME_TAKEN, type OpenFileState, type TextFile } from './editorStore';
import { buildFileIndex, quickOpenMatches } from './fileIndex';
import { nameProblem } from './paths';

function setup(seed: Record<string, string> = { '/w/a.ts': 'one\n', '/w/src/b.ts': 'two\n' }, { workspace = new MemoryWorkspace('/w', seed), drafts }: { workspace?: MemoryWorkspace; drafts?: DraftStore } = {}) {
  let connection: WorkspaceConnection | null = workspace;
  const afterSave = vi.fn();
  const saveBlob = vi.fn();
  const store = createEditorStore({ connection: () => connection, afterSave, saveBlob, ...(drafts ? { drafts } : {}) });
  workspace.onFiles((events) => store.getState().changed(events));
  const file = (path: string) => store.getState().open.find((f) => f.path === path)?.state;
  const text = (path: string) => file(path) as TextFile;
  const opened = async (path: string) => {
    store.getState().openFile(path);
    await vi.waitFor(() => expect(file(path)?.kind).not.toBe('loading'));
  };
  return { workspace, store, file, text, opened, afterSave, saveBlob, disconnect: () => (connection = null) };
}

const settled = () => new Promise((resolve) => setTimeout(resolve, 0));

/**
 * The next read, write or rename of `workspace` waits until released: call what it returns to let
 * it go on. With `answer`, the call is made at once (as the host makes calls in the order asked)
 * and only its answer waits.
 */
function heldNext(workspace: MemoryWorkspace, method: 'read' | 'write' | 'rename', held: 'call' | 'answer' = 'call') {
  const call = (workspace[method] as (...args: unknown[]) => Promise<unknown>).bind(workspace);
  let release: () => void = () => {};
  const gate = new Promise<void>((resolve) => (release = resolve));
  const spy = vi.spyOn(workspace, method) as unknown as { mockImplementationOnce(run: (...args: unknown[]) => Promise<unknown>): void };
  spy.mockImplementationOnce(async (...args) => {
    if (held === 'call') await gate;
    const answer = call(...args);
    // A refusal is answered once released, not reported as unhandled meanwhile.
    answer.catch(() => {});
    await gate;
    return answer;
  });
  return () => release();
}

const heldWrite = (workspace: MemoryWorkspace) => heldNext(workspace, 'write');

describe('the editor store', () => {
  it('lists the roots, expands folders and tells the connection what is shown', async () => {
    const { store, workspace } = setup();
    store.getState().use('local:/w', ['/w']);
    await vi.waitFor(() => expect(store.getState().folders['/w']?.status).toBe('ready'));
    const root = store.getState().folders['/w'];
    expect(root?.status === 'ready' && root.entries.map((e) => e.name)).toEqual(['src', 'a.ts']);
    store.getState().toggle('/w/src');
    await vi.waitFor(() => expect(store.getState().folders['/w/src']?.status).toBe('ready'));
    expect(workspace.shownFolders).toEqual(['/w', '/w/src']);
    store.getState().toggle('/w/src');
    expect(workspace.shownFolders).toEqual(['/w']);
  });

  it('follows listing cursors up to the folder limit', async () => {
    const seed = Object.fromEntries(Array.from({ length: 12 }, (_, i) => [`/w/f${String(i).padStart(2, '0')}`, '']));
    const { store, workspace } = setup(seed);
    workspace.pageSize = 5;
    store.getState().use('local:/w', ['/w']);
    await vi.waitFor(() => expect(store.getState().folders['/w']?.status).toBe('ready'));
    expect(workspace.calls.filter((c) => c.startsWith('tree'))).toEqual(['tree /w 1 ', 'tree /w 1 5', 'tree /w 1 10']);
    const root = store.getState().folders['/w'];
    expect(root?.status === 'ready' && [root.entries.length, root.truncated]).toEqual([12, false]);
  });

  it('saving a file the agent changed after it was opened sets a conflict; overwrite wins', async () => {
    const { store, workspace, text, opened, afterSave } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/a.ts');
    store.getState().edit('/w/a.ts', 'mine\n');
    workspace.files.set('/w/a.ts', { text: 'agent\n', version: 99 });
    await store.getState().save('/w/a.ts');
    expect(text('/w/a.ts').conflict).toEqual({ etag: workspace.etagOf('/w/a.ts') });
    expect(text('/w/a.ts').draft).toBe('mine\n');
    await store.getState().overwrite('/w/a.ts');
    expect(workspace.files.get('/w/a.ts')?.text).toBe('mine\n');
    expect(text('/w/a.ts')).toMatchObject({ text: 'mine\n', etag: workspace.etagOf('/w/a.ts'), size: 5 });
    expect(text('/w/a.ts').draft).toBeUndefined();
    expect(text('/w/a.ts').conflict).toBeUndefined();
    expect(afterSave).toHaveBeenCalledTimes(1);
  });

  it('a file deleted on disk while it has a draft is marked, and saving creates it again', async () => {
    const { store, workspace, text, file, opened } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/a.ts');
    await opened('/w/src/b.ts');
    store.getState().edit('/w/a.ts', 'kept\n');
    workspace.outsideDelete('/w/a.ts');
    workspace.outsideDelete('/w/src/b.ts');
    expect(text('/w/a.ts')).toMatchObject({ deletedOnDisk: true, etag: null, draft: 'kept\n' });
    expect(file('/w/src/b.ts')).toEqual({ kind: 'deleted' });
    await store.getState().save('/w/a.ts');
    expect(workspace.calls).toContain('write /w/a.ts null');
    expect(workspace.files.get('/w/a.ts')?.text).toBe('kept\n');
    expect(text('/w/a.ts').deletedOnDisk).toBeUndefined();
  });

  it('a change on disk re-reads a clean file and marks a file with a draft', async () => {
    const { store, workspace, text, opened } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/a.ts');
    await opened('/w/src/b.ts');
    const revision = text('/w/a.ts').revision;
    workspace.outsideWrite('/w/a.ts', 'from outside\n');
    await vi.waitFor(() => expect(text('/w/a.ts').text).toBe('from outside\n'));
    expect(text('/w/a.ts').revision).toBeGreaterThan(revision);
    store.getState().edit('/w/src/b.ts', 'my edit\n');
    workspace.outsideWrite('/w/src/b.ts', 'theirs\n');
    await vi.waitFor(() => expect(text('/w/src/b.ts').diskChanged).toBe(true));
    expect(text('/w/src/b.ts')).toMatchObject({ text: 'two\n', draft: 'my edit\n' });
    store.getState().keepMine('/w/src/b.ts');
    expect(text('/w/src/b.ts').diskChanged).toBeUndefined();
    store.getState().reload('/w/src/b.ts');
    await vi.waitFor(() => expect(text('/w/src/b.ts').text).toBe('theirs\n'));
    expect(text('/w/src/b.ts').draft).toBeUndefined();
  });

  it.each([
    // "Reload" over a change on disk, and "Discard mine" over a file deleted on disk.
    ['changed', (workspace: MemoryWorkspace) => workspace.files.set('/w/a.ts', { text: 'theirs\n', version: 99 }), { kind: 'text', text: 'theirs\n' }],
    ['deleted', (workspace: MemoryWorkspace) => workspace.files.delete('/w/a.ts'), { kind: 'deleted' }],
  ])('reloading a draft over a file %s on disk shows the saved text at once, then what the disk has', async (_, change, after) => {
    const { store, workspace, file, text, opened } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/a.ts');
    store.getState().edit('/w/a.ts', 'mine\n');
    change(workspace);
    await store.getState().save('/w/a.ts');
    expect(text('/w/a.ts').conflict).toBeDefined();
    const revision = text('/w/a.ts').revision;
    const release = heldNext(workspace, 'read');
    store.getState().reload('/w/a.ts');
    // The editor takes the text again when the revision changes: the discarded draft must not stay on screen.
    expect(text('/w/a.ts')).toMatchObject({ text: 'one\n' });
    expect(text('/w/a.ts').draft).toBeUndefined();
    expect(text('/w/a.ts').revision).toBeGreaterThan(revision);
    expect(store.getState().hasUnsaved()).toBe(false);
    release();
    await vi.waitFor(() => expect(file('/w/a.ts')).toMatchObject(after));
  });

  it('a report of an unchanged file with a draft changes nothing (our own save)', async () => {
    const { store, workspace, text, opened } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/a.ts');
    store.getState().edit('/w/a.ts', 'x\n');
    workspace.onFiles(() => {});
    store.getState().changed([{ kind: 'modify', path: '/w/a.ts', isDir: false }]);
    await settled();
    expect(text('/w/a.ts').diskChanged).toBeUndefined();
  });

  it('typing back the saved text removes the draft', async () => {
    const { store, text, opened } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/a.ts');
    store.getState().edit('/w/a.ts', 'changed\n');
    expect(store.getState().hasUnsaved()).toBe(true);
    store.getState().edit('/w/a.ts', 'one\n');
    expect(text('/w/a.ts').draft).toBeUndefined();
    expect(store.getState().hasUnsaved()).toBe(false);
  });

  it('keeps a draft typed while a change on disk is being read', async () => {
    const { store, workspace, text, opened } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/a.ts');
    const release = heldNext(workspace, 'read');
    workspace.outsideWrite('/w/a.ts', 'theirs\n');
    await vi.waitFor(() => expect(workspace.read).toHaveBeenCalled());
    store.getState().edit('/w/a.ts', 'mine\n');
    release();
    await vi.waitFor(() => expect(text('/w/a.ts').diskChanged).toBe(true));
    expect(text('/w/a.ts')).toMatchObject({ text: 'one\n', draft: 'mine\n' });
  });

  it('keeps a draft typed during a save', async () => {
    const { store, workspace, text, opened } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/a.ts');
    store.getState().edit('/w/a.ts', 'first\n');
    const saving = store.getState().save('/w/a.ts');
    expect(text('/w/a.ts').saving).toBe(true);
    await store.getState().save('/w/a.ts'); // ignored while saving
    store.getState().edit('/w/a.ts', 'first\nsecond\n');
    await saving;
    expect(workspace.files.get('/w/a.ts')?.text).toBe('first\n');
    expect(text('/w/a.ts')).toMatchObject({ text: 'first\n', draft: 'first\nsecond\n' });
    expect(text('/w/a.ts').saving).toBeUndefined();
  });

  it.each([
    ['the agent works', () => new WorkspaceLocked(), LOCKED_SAVE],
    ['the write fails', () => new Error('disk full'), 'disk full'],
  ])('a save error when %s', async (_, error, message) => {
    const { store, workspace, text, opened } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/a.ts');
    store.getState().edit('/w/a.ts', 'x\n');
    vi.spyOn(workspace, 'write').mockRejectedValueOnce(error());
    await store.getState().save('/w/a.ts');
    expect(text('/w/a.ts')).toMatchObject({ saveError: message, draft: 'x\n' });
  });

  it('switching to another workspace and back restores tabs, drafts and expanded folders', async () => {
    const { store, text, opened } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/a.ts');
    store.getState().edit('/w/a.ts', 'draft\n');
    store.getState().toggle('/w/src');
    store.getState().use('cloud:other', ['/other']);
    expect(store.getState().open).toEqual([]);
    expect(store.getState().expanded).toEqual(['/other']);
    store.getState().use('local:/w', ['/w']);
    expect(store.getState().expanded).toEqual(['/w', '/w/src']);
    expect(store.getState().active).toBe('/w/a.ts');
    expect(text('/w/a.ts').draft).toBe('draft\n');
  });

  it('a save that ends after its view was left clears its mark there and keeps its result', async () => {
    const { store, workspace, text, opened, afterSave } = setup();
    store.getState().use('local:/w', ['/w'], 'task-1');
    await opened('/w/a.ts');
    store.getState().edit('/w/a.ts', 'mine\n');
    const release = heldWrite(workspace);
    const saving = store.getState().save('/w/a.ts');
    store.getState().use('cloud:other', ['/other'], 'task-2');
    release();
    await saving;
    expect(afterSave).not.toHaveBeenCalled();
    store.getState().use('local:/w', ['/w'], 'task-1');
    expect(text('/w/a.ts')).toMatchObject({ text: 'mine\n', etag: workspace.etagOf('/w/a.ts') });
    expect(text('/w/a.ts').saving).toBeUndefined();
    expect(text('/w/a.ts').draft).toBeUndefined();
    // Save works again: not stuck behind a mark that never clears.
    store.getState().edit('/w/a.ts', 'again\n');
    await store.getState().save('/w/a.ts');
    expect(workspace.files.get('/w/a.ts')?.text).toBe('again\n');
  });

  it('a save that fails after its view was left keeps its error there', async () => {
    const { store, workspace, text, opened } = setup();
    store.getState().use('local:/w', ['/w'], 'task-1');
    await opened('/w/a.ts');
    store.getState().edit('/w/a.ts', 'mine\n');
    workspace.files.set('/w/a.ts', { text: 'agent\n', version: 99 });
    const saving = store.getState().save('/w/a.ts');
    store.getState().use('cloud:other', ['/other'], 'task-2');
    await saving;
    store.getState().use('local:/w', ['/w'], 'task-1');
    expect(text('/w/a.ts')).toMatchObject({ draft: 'mine\n', conflict: { etag: workspace.etagOf('/w/a.ts') } });
    expect(text('/w/a.ts').saving).toBeUndefined();
  });

  it('each task keeps its own tabs and drafts in a shared folder', async () => {
    const { store, text, opened } = setup();
    store.getState().use('local:/w', ['/w'], 'task-1');
    await opened('/w/a.ts');
    store.getState().edit('/w/a.ts', 'one task\n');
    store.getState().use('local:/w', ['/w'], 'task-2');
    expect(store.getState().open).toEqual([]);
    store.getState().use('local:/w', ['/w'], 'task-1');
    expect(text('/w/a.ts').draft).toBe('one task\n');
  });

  it('classifies what a read gives', async () => {
    const { store, workspace, file, opened } = setup();
    workspace.files.set('/w/big.bin', { text: '', version: 1, binary: true, size: 7_000_000 });
    store.getState().use('local:/w', ['/w']);
    await opened('/w/big.bin');
    await opened('/w/missing.ts');
    vi.spyOn(workspace, 'read').mockRejectedValueOnce(new Error('EIO'));
    await opened('/w/a.ts');
    const states: OpenFileState[] = ['/w/big.bin', '/w/missing.ts', '/w/a.ts'].map((p) => file(p)!);
    expect(states).toEqual([{ kind: 'tooLarge', size: 7_000_000, binary: true }, { kind: 'deleted' }, { kind: 'error', message: 'EIO' }]);
  });

  it('closing the active tab activates its neighbour', async () => {
    const { store, opened } = setup({ '/w/1': '', '/w/2': '', '/w/3': '' });
    store.getState().use('local:/w', ['/w']);
    for (const p of ['/w/1', '/w/2', '/w/3']) await opened(p);
    store.getState().activate('/w/2');
    store.getState().closeFile('/w/2');
    expect(store.getState().active).toBe('/w/3');
    store.getState().closeFile('/w/3');
    expect(store.getState().active).toBe('/w/1');
  });
});

describe('kept drafts', () => {
  beforeEach(() => window.localStorage.clear());
  const keptDrafts = () => createDraftStore({ account: () => 'user-1' });
  const keptKeys = () => Object.keys(window.localStorage).filter((key) => key.startsWith(DRAFT_KEY_PREFIX));

  /** A first page that typed drafts, and the workspace as it stays on disk for the next page. */
  async function typedBefore(drafts: Record<string, string>, task = 'task-1') {
    const first = setup(undefined, { drafts: keptDrafts() });
    first.store.getState().use('local:/w', ['/w'], task);
    for (const [path, text] of Object.entries(drafts)) {
      await first.opened(path);
      first.store.getState().edit(path, text);
    }
    return first;
  }
  const nextPage = (workspace: MemoryWorkspace) => setup(undefined, { workspace, drafts: keptDrafts() });

  it('a draft comes back, marked unsaved, in its tab after a reload; other tasks do not see it', async () => {
    const { workspace } = await typedBefore({ '/w/a.ts': 'typed\n' });
    expect(JSON.parse(window.localStorage.getItem(keptKeys()[0]!)!)).toMatchObject({ task: 'task-1', path: '/w/a.ts', text: 'typed\n', etag: workspace.etagOf('/w/a.ts') });
    const other = nextPage(workspace);
    other.store.getState().use('local:/w', ['/w'], 'task-2');
    expect(other.store.getState().open).toEqual([]);
    const again = nextPage(workspace);
    again.store.getState().use('local:/w', ['/w'], 'task-1');
    expect(again.store.getState().active).toBe('/w/a.ts');
    await vi.waitFor(() => expect(again.file('/w/a.ts')?.kind).toBe('text'));
    expect(again.text('/w/a.ts')).toMatchObject({ text: 'one\n', draft: 'typed\n' });
    expect(again.text('/w/a.ts').diskChanged).toBeUndefined();
    expect(again.store.getState().hasUnsaved()).toBe(true);
    expect(again.store.getState().hasUnkeptDrafts()).toBe(false);
  });

  it('a draft whose file changed on disk meanwhile opens with the banner; one of a deleted file as deleted on disk', async () => {
    const { workspace } = await typedBefore({ '/w/a.ts': 'mine\n', '/w/src/b.ts': 'kept\n' });
    workspace.files.set('/w/a.ts', { text: 'theirs\n', version: 99 });
    workspace.files.delete('/w/src/b.ts');
    const again = nextPage(workspace);
    again.store.getState().use('local:/w', ['/w'], 'task-1');
    expect(again.store.getState().open.map((f) => f.path)).toEqual(['/w/a.ts', '/w/src/b.ts']);
    await vi.waitFor(() => expect(again.store.getState().open.every((f) => f.state.kind === 'text')).toBe(true));
    expect(again.text('/w/a.ts')).toMatchObject({ text: 'theirs\n', draft: 'mine\n', diskChanged: true });
    expect(again.text('/w/src/b.ts')).toMatchObject({ draft: 'kept\n', deletedOnDisk: true, etag: null });
    // Saving over the change asks first, as it does when the change comes while the file is open.
    await again.store.getState().save('/w/a.ts');
    expect(again.text('/w/a.ts').conflict).toEqual({ etag: workspace.etagOf('/w/a.ts') });
    expect(workspace.files.get('/w/a.ts')?.text).toBe('theirs\n');
    await again.store.getState().save('/w/src/b.ts');
    expect(workspace.files.get('/w/src/b.ts')?.text).toBe('kept\n');
  });

  it('opening a file again brings back its draft', async () => {
    const { workspace } = await typedBefore({ '/w/a.ts': 'typed\n' });
    const again = nextPage(workspace);
    vi.spyOn(workspace, 'read').mockRejectedValueOnce(new Error('EIO'));
    again.store.getState().use('local:/w', ['/w'], 'task-1');
    await vi.waitFor(() => expect(again.file('/w/a.ts')?.kind).toBe('error'));
    again.store.getState().closeFile('/w/a.ts');
    expect(keptKeys()).toHaveLength(1);
    await again.opened('/w/a.ts');
    expect(again.text('/w/a.ts').draft).toBe('typed\n');
  });

  it.each([
    ['saved', async (page: ReturnType<typeof setup>) => page.store.getState().save('/w/a.ts')],
    ['reloaded', async (page: ReturnType<typeof setup>) => page.store.getState().reload('/w/a.ts')],
    ['discarded with its tab', async (page: ReturnType<typeof setup>) => page.store.getState().closeFile('/w/a.ts')],
    ['typed back to the saved text', async (page: ReturnType<typeof setup>) => page.store.getState().edit('/w/a.ts', 'one\n')],
    ['deleted from the explorer', async (page: ReturnType<typeof setup>) => void (await page.store.getState().remove('/w/a.ts', false))],
  ])('a draft %s is no longer kept', async (_, act) => {
    const page = await typedBefore({ '/w/a.ts': 'typed\n' });
    expect(keptKeys()).toHaveLength(1);
    await act(page);
    expect(keptKeys()).toEqual([]);
  });

  it('a renamed file takes its draft along; a kept draft equal to the file is dropped', async () => {
    const page = await typedBefore({ '/w/a.ts': 'typed\n' });
    expect(await page.store.getState().rename('/w/a.ts', 'c.ts')).toBeNull();
    const drafts = keptDrafts();
    expect(drafts.of('task-1').map((d) => d.path)).toEqual(['/w/c.ts']);
    page.workspace.files.set('/w/c.ts', { text: 'typed\n', version: 7 });
    const again = nextPage(page.workspace);
    again.store.getState().use('local:/w', ['/w'], 'task-1');
    await vi.waitFor(() => expect(again.file('/w/c.ts')?.kind).toBe('text'));
    expect(again.text('/w/c.ts').draft).toBeUndefined();
    expect(keptKeys()).toEqual([]);
  });

  it('a draft the storage refuses counts as one the page would lose', async () => {
    const full = { getItem: () => null, setItem: () => { throw new DOMException('full', 'QuotaExceededError'); }, removeItem: () => {}, key: () => null, length: 0, clear: () => {} } as Storage;
    const page = setup(undefined, { drafts: createDraftStore({ storage: pageStorage(() => full), account: () => 'user-1' }) });
    page.store.getState().use('local:/w', ['/w'], 'task-1');
    await page.opened('/w/a.ts');
    expect(page.store.getState().hasUnkeptDrafts()).toBe(false);
    page.store.getState().edit('/w/a.ts', 'typed\n');
    expect(page.store.getState().hasUnkeptDrafts()).toBe(true);
    page.store.getState().edit('/w/a.ts', 'one\n');
    expect(page.store.getState().hasUnkeptDrafts()).toBe(false);
    // Without a storage every draft is one the page would lose.
    const bare = setup();
    bare.store.getState().use('local:/w', ['/w']);
    await bare.opened('/w/a.ts');
    bare.store.getState().edit('/w/a.ts', 'typed\n');
    expect(bare.store.getState().hasUnkeptDrafts()).toBe(true);
  });
});

/**
 * Pages of one origin over one storage, as a browser has them: what one page writes the others
 * hear as a storage change (a page does not hear its own).
 */
function sharedStorage() {
  const items = new Map<string, string>();
  const pages: ((change: StorageChange) => void)[][] = [];
  const tell = (from: number, change: StorageChange) => pages.forEach((listeners, page) => page !== from && listeners.forEach((listener) => listener(change)));
  return {
    items,
    page(): { storage: PageStorage; changes: (listener: (change: StorageChange) => void) => () => void } {
      const me = pages.push([]) - 1;
      return {
        storage: {
          read: (key) => items.get(key) ?? null,
          write(key, value) {
            const previous = items.get(key) ?? null;
            items.set(key, value);
            tell(me, { key, value, previous });
            return true;
          },
          remove(key) {
            const previous = items.get(key) ?? null;
            if (!items.delete(key)) return;
            tell(me, { key, value: null, previous });
          },
          keys: (prefix) => [...items.keys()].filter((key) => key.startsWith(prefix)),
        },
        changes(listener) {
          pages[me]!.push(listener);
          return () => undefined;
        },
      };
    },
  };
}

describe('one home for a draft', () => {
  beforeEach(() => window.localStorage.clear());
  const keptDrafts = () => createDraftStore({ account: () => 'user-1' });
  const keptKeys = () => Object.keys(window.localStorage).filter((key) => key.startsWith(DRAFT_KEY_PREFIX));

  it("a draft saved after the task's workspace got a new id does not come back after a reload", async () => {
    const page = setup(undefined, { drafts: keptDrafts() });
    page.store.getState().use('cloud:session-1', ['/w'], 'task-1');
    await page.opened('/w/a.ts');
    page.store.getState().edit('/w/a.ts', 'first\n');
    // A refresh of the task's session hands it a new workspace id: the new view has the draft.
    page.store.getState().use('cloud:session-2', ['/w'], 'task-1');
    await vi.waitFor(() => expect(page.file('/w/a.ts')?.kind).toBe('text'));
    expect(page.text('/w/a.ts').draft).toBe('first\n');
    page.store.getState().edit('/w/a.ts', 'first\nsecond\n');
    await page.store.getState().save('/w/a.ts');
    expect(page.workspace.files.get('/w/a.ts')?.text).toBe('first\nsecond\n');
    expect(keptKeys()).toEqual([]);
    // Neither view holds it any more, and the next page opens the file as saved.
    page.store.getState().use('cloud:session-1', ['/w'], 'task-1');
    await vi.waitFor(() => expect(page.text('/w/a.ts').text).toBe('first\nsecond\n'));
    expect(page.text('/w/a.ts').draft).toBeUndefined();
    const again = setup(undefined, { workspace: page.workspace, drafts: keptDrafts() });
    again.store.getState().use('cloud:session-2', ['/w'], 'task-1');
    expect(again.store.getState().open).toEqual([]);
  });

  it('a draft the storage refuses removes the older one kept before it and says so; a crash reload brings back no older text', async () => {
    let full = false;
    const storage: Storage = {
      get length() {
        return window.localStorage.length;
      },
      key: (i) => window.localStorage.key(i),
      getItem: (key) => window.localStorage.getItem(key),
      setItem(key, value) {
        if (full) throw new DOMException('full', 'QuotaExceededError');
        window.localStorage.setItem(key, value);
      },
      removeItem: (key) => window.localStorage.removeItem(key),
      clear: () => window.localStorage.clear(),
    };
    const drafts = () => createDraftStore({ storage: pageStorage(() => storage), account: () => 'user-1' });
    const page = setup(undefined, { drafts: drafts() });
    page.store.getState().use('local:/w', ['/w'], 'task-1');
    await page.opened('/w/a.ts');
    page.store.getState().edit('/w/a.ts', 'kept\n');
    expect(keptKeys()).toHaveLength(1);
    full = true;
    page.store.getState().edit('/w/a.ts', 'kept\nand more\n');
    expect(page.text('/w/a.ts')).toMatchObject({ draft: 'kept\nand more\n', heldInMemory: true });
    expect(page.store.getState().hasUnkeptDrafts()).toBe(true);
    expect(keptKeys()).toEqual([]);
    // The web process crashes: the page starts again without its memory.
    const again = setup(undefined, { workspace: page.workspace, drafts: drafts() });
    again.store.getState().use('local:/w', ['/w'], 'task-1');
    expect(again.store.getState().open).toEqual([]);
    // Room again: the next keystroke is kept and the note goes.
    full = false;
    page.store.getState().edit('/w/a.ts', 'kept\nand more\n!');
    expect(page.text('/w/a.ts').heldInMemory).toBeUndefined();
    expect(page.store.getState().hasUnkeptDrafts()).toBe(false);
  });

  it('two pages on the same storage agree on a draft, and a save in one never deletes a draft that differs from what it saved', async () => {
    const shared = sharedStorage();
    const workspace = new MemoryWorkspace('/w', { '/w/a.ts': 'one\n' });
    const open = async () => {
      const page = setup(undefined, { workspace, drafts: createDraftStore({ ...shared.page(), account: () => 'user-1' }) });
      page.store.getState().use('local:/w', ['/w'], 'task-1');
      await page.opened('/w/a.ts');
      return page;
    };
    const [first, second] = [await open(), await open()];
    first.store.getState().edit('/w/a.ts', 'mine\n');
    expect(second.text('/w/a.ts').draft).toBe('mine\n');
    // A save in the other page ends the draft in both.
    await second.store.getState().save('/w/a.ts');
    expect(first.text('/w/a.ts').draft).toBeUndefined();
    expect(shared.items.size).toBe(0);

    // Typed on in the first page while the second saves what it had: the newer draft stays,
    // kept and shown in both.
    first.store.getState().edit('/w/a.ts', 'mine\nagain\n');
    const release = heldWrite(workspace);
    const saving = second.store.getState().save('/w/a.ts');
    first.store.getState().edit('/w/a.ts', 'mine\nagain\nand again\n');
    release();
    await saving;
    expect(workspace.files.get('/w/a.ts')?.text).toBe('mine\nagain\n');
    for (const page of [first, second]) expect(page.text('/w/a.ts').draft).toBe('mine\nagain\nand again\n');
    expect([...shared.items.values()].map((value) => (JSON.parse(value) as { text: string }).text)).toEqual(['mine\nagain\nand again\n']);
    expect(first.store.getState().hasUnkeptDrafts()).toBe(false);
  });

  it("another account's drafts are not shown; a draft kept for this one is", async () => {
    let account = 'user-1';
    const drafts = () => createDraftStore({ account: () => account });
    const page = setup(undefined, { drafts: drafts() });
    page.store.getState().use('local:/w', ['/w'], 'task-1');
    await page.opened('/w/a.ts');
    page.store.getState().edit('/w/a.ts', 'one account\n');
    account = 'user-2';
    const other = setup(undefined, { workspace: page.workspace, drafts: drafts() });
    other.store.getState().use('local:/w', ['/w'], 'task-1');
    expect(other.store.getState().open).toEqual([]);
    await other.opened('/w/a.ts');
    expect(other.text('/w/a.ts').draft).toBeUndefined();
    account = 'user-1';
    const back = setup(undefined, { workspace: page.workspace, drafts: drafts() });
    back.store.getState().use('local:/w', ['/w'], 'task-1');
    await vi.waitFor(() => expect(back.file('/w/a.ts')?.kind).toBe('text'));
    expect(back.text('/w/a.ts').draft).toBe('one account\n');
  });
});

describe('a save that ends elsewhere', () => {
  beforeEach(() => window.localStorage.clear());
  const keptKeys = () => Object.keys(window.localStorage).filter((key) => key.startsWith(DRAFT_KEY_PREFIX));

  it("ends in another view of the same task: that view shows the file as saved, and its next save succeeds", async () => {
    const page = setup(undefined, { drafts: createDraftStore({ account: () => 'user-1' }) });
    page.store.getState().use('cloud:session-1', ['/w'], 'task-1');
    await page.opened('/w/a.ts');
    page.store.getState().edit('/w/a.ts', 'mine\n');
    const release = heldWrite(page.workspace);
    const saving = page.store.getState().save('/w/a.ts');
    // The task's session is refreshed while the save is under way: a new workspace id, a new view.
    page.store.getState().use('cloud:session-2', ['/w'], 'task-1');
    await vi.waitFor(() => expect(page.text('/w/a.ts').draft).toBe('mine\n'));
    release();
    await saving;
    expect(page.text('/w/a.ts')).toMatchObject({ text: 'mine\n', etag: page.workspace.etagOf('/w/a.ts') });
    expect(page.text('/w/a.ts').draft).toBeUndefined();
    expect(page.afterSave).toHaveBeenCalledTimes(1);
    page.store.getState().edit('/w/a.ts', 'mine\nand more\n');
    await page.store.getState().save('/w/a.ts');
    expect(page.text('/w/a.ts').conflict).toBeUndefined();
    expect(page.workspace.files.get('/w/a.ts')?.text).toBe('mine\nand more\n');
  });

  it('ends after the session did: its kept draft is cleared under the account it was typed for', async () => {
    let account: string | null = 'user-1';
    const drafts = () => createDraftStore({ account: () => account });
    const page = setup(undefined, { drafts: drafts() });
    page.store.getState().use('local:/w', ['/w'], 'task-1');
    await page.opened('/w/a.ts');
    page.store.getState().edit('/w/a.ts', 'mine\n');
    expect(keptKeys()).toHaveLength(1);
    const release = heldWrite(page.workspace);
    const saving = page.store.getState().save('/w/a.ts');
    // Signed out while the save is under way.
    account = null;
    page.store.getState().reset();
    release();
    await saving;
    expect(page.workspace.files.get('/w/a.ts')?.text).toBe('mine\n');
    expect(keptKeys()).toEqual([]);
    // The same account signs in again: the saved file does not come back as a draft.
    account = 'user-1';
    const again = setup(undefined, { workspace: page.workspace, drafts: drafts() });
    again.store.getState().use('local:/w', ['/w'], 'task-1');
    expect(again.store.getState().open).toEqual([]);
  });
});

describe('an explorer operation that ends in another task\'s view', () => {
  beforeEach(() => window.localStorage.clear());
  // Two tasks, each with its own workspace holding the same files; the first one's operation is
  // held until the second task is shown and has a draft of the same file.
  async function heldInFirstTask(operation: 'rename' | 'remove') {
    const first = new MemoryWorkspace('/w', { '/w/a.ts': 'one\n' });
    const second = new MemoryWorkspace('/w', { '/w/a.ts': 'one\n' });
    let connection: WorkspaceConnection = first;
    const drafts = createDraftStore({ account: () => 'user-1' });
    const store = createEditorStore({ connection: () => connection, afterSave: vi.fn(), saveBlob: vi.fn(), drafts });
    const opened = async (path: string) => {
      store.getState().openFile(path);
      await vi.waitFor(() => expect(store.getState().open.find((f) => f.path === path)?.state.kind).toBe('text'));
    };
    store.getState().use('local:/first', ['/w'], 'task-1');
    await opened('/w/a.ts');
    store.getState().edit('/w/a.ts', 'first\n');
    let release: () => void = () => {};
    const gate = new Promise<void>((resolve) => (release = resolve));
    const run = first[operation].bind(first);
    vi.spyOn(first, operation).mockImplementationOnce(async (...args: [string, string & { recursive?: boolean }]) => {
      await gate;
      return run(...args);
    });
    const done = operation === 'rename' ? store.getState().rename('/w/a.ts', 'b.ts') : store.getState().remove('/w/a.ts', false);
    connection = second;
    store.getState().use('local:/second', ['/w'], 'task-2');
    await opened('/w/a.ts');
    store.getState().edit('/w/a.ts', 'second\n');
    release();
    expect(await done).toBeNull();
    const shown = () => ({ open: store.getState().open.map((f) => f.path), active: store.getState().active });
    // The second task's view and draft are as they were.
    expect(shown()).toEqual({ open: ['/w/a.ts'], active: '/w/a.ts' });
    expect(drafts.of('task-2').map((d) => [d.path, d.text])).toEqual([['/w/a.ts', 'second\n']]);
    connection = first;
    store.getState().use('local:/first', ['/w'], 'task-1');
    return { drafts, shown, store };
  }

  it('a rename moves the first task\'s tab and draft, not the second\'s', async () => {
    const { drafts, shown, store } = await heldInFirstTask('rename');
    expect(shown()).toEqual({ open: ['/w/b.ts'], active: '/w/b.ts' });
    expect(drafts.of('task-1').map((d) => [d.path, d.text])).toEqual([['/w/b.ts', 'first\n']]);
    await vi.waitFor(() => expect((store.getState().open[0]?.state as TextFile).draft).toBe('first\n'));
  });

  it('a remove closes the first task\'s tab and drops its draft, not the second\'s', async () => {
    const { drafts, shown } = await heldInFirstTask('remove');
    expect(shown()).toEqual({ open: [], active: null });
    expect(drafts.of('task-1')).toEqual([]);
  });
});

describe('explorer operations', () => {
  it('creates a file in new folders and opens it; refuses bad names', async () => {
    const { store, workspace, file } = setup();
    store.getState().use('local:/w', ['/w']);
    expect(await store.getState().createFile('/w', ' a/b/c.ts ')).toBeNull();
    expect(workspace.files.get('/w/a/b/c.ts')?.text).toBe('');
    expect(store.getState().active).toBe('/w/a/b/c.ts');
    await vi.waitFor(() => expect(file('/w/a/b/c.ts')?.kind).toBe('text'));
    expect(await store.getState().createFile('/w', 'a/b/c.ts')).toBe(NAME_TAKEN);
    expect(await store.getState().createFile('/w', '../x')).toBe('A name can\'t contain empty parts, "." or "..".');
  });

  it.each([
    ['', 'Enter a name.'],
    ['   ', 'Enter a name.'],
    ['/abs', 'Use a name relative to the folder.'],
    ['a//b', 'A name can\'t contain empty parts, "." or "..".'],
    ['a/./b', 'A name can\'t contain empty parts, "." or "..".'],
    ['dir/', 'A name can\'t contain empty parts, "." or "..".'],
    ['ok/name.ts', null],
  ])('name %j', (name, problem) => {
    expect(nameProblem(name)).toBe(problem);
  });

  it('renames a folder with its open tabs and expanded folders', async () => {
    const { store, workspace, opened } = setup({ '/w/src/deep/x.ts': 'x', '/w/a.ts': '' });
    store.getState().use('local:/w', ['/w']);
    store.getState().toggle('/w/src');
    store.getState().toggle('/w/src/deep');
    await opened('/w/src/deep/x.ts');
    expect(await store.getState().rename('/w/src', 'lib')).toBeNull();
    expect(store.getState().open.map((f) => f.path)).toEqual(['/w/lib/deep/x.ts']);
    expect(store.getState().active).toBe('/w/lib/deep/x.ts');
    expect(store.getState().expanded).toEqual(['/w', '/w/lib', '/w/lib/deep']);
    expect(workspace.files.has('/w/lib/deep/x.ts')).toBe(true);
    expect(await store.getState().rename('/w/a.ts', 'lib')).toBe(NAME_TAKEN);
  });

  // The in-memory workspace reports no change for a rename: nothing but the rename itself moves
  // the tabs and reads what they show.
  const renames = [
    ['a file renamed alone', '/w/src/b.ts', 'c.ts', '/w/src/c.ts'],
    ['a file inside a renamed folder', '/w/src', 'lib', '/w/lib/b.ts'],
  ] as const;

  it.each(renames)('%s keeps its tab, its draft and its unsaved mark; typing on continues the draft', async (_, renamed, name, moved) => {
    const { store, workspace, text, opened } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/src/b.ts');
    store.getState().edit('/w/src/b.ts', 'two\nmine\n');
    expect(await store.getState().rename(renamed, name)).toBeNull();
    expect(store.getState().open.map((f) => f.path)).toEqual([moved]);
    expect(text(moved)).toMatchObject({ text: 'two\n', draft: 'two\nmine\n' });
    expect(store.getState().hasUnsaved()).toBe(true);
    store.getState().edit(moved, 'two\nmine\nmore\n');
    expect(text(moved).draft).toBe('two\nmine\nmore\n');
    await store.getState().save(moved);
    expect(workspace.files.get(moved)?.text).toBe('two\nmine\nmore\n');
    expect(text(moved).draft).toBeUndefined();
  });

  it.each(renames)('%s while its tab is loading: the tab reads it at the new path', async (_, renamed, name, moved) => {
    const { store, workspace, file, text } = setup();
    store.getState().use('local:/w', ['/w']);
    const release = heldNext(workspace, 'read');
    store.getState().openFile('/w/src/b.ts');
    expect(await store.getState().rename(renamed, name)).toBeNull();
    release();
    await vi.waitFor(() => expect(file(moved)?.kind).toBe('text'));
    expect(text(moved)).toMatchObject({ text: 'two\n', etag: workspace.etagOf(moved) });
    expect(store.getState().active).toBe(moved);
  });

  it.each(renames)('%s while its save is under way: the save ends in the moved tab', async (_, renamed, name, moved) => {
    const { store, workspace, text, opened, afterSave } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/src/b.ts');
    store.getState().edit('/w/src/b.ts', 'mine\n');
    const release = heldNext(workspace, 'write', 'answer');
    const saving = store.getState().save('/w/src/b.ts');
    expect(await store.getState().rename(renamed, name)).toBeNull();
    expect(text(moved)).toMatchObject({ saving: true, draft: 'mine\n' });
    release();
    await saving;
    expect(text(moved)).toMatchObject({ text: 'mine\n', etag: workspace.etagOf(moved) });
    expect(text(moved).saving).toBeUndefined();
    expect(text(moved).draft).toBeUndefined();
    expect(afterSave).toHaveBeenCalledTimes(1);
    store.getState().edit(moved, 'mine\nagain\n');
    await store.getState().save(moved);
    expect(workspace.files.get(moved)?.text).toBe('mine\nagain\n');
  });

  it.each([
    ...renames.map(([what, renamed, name, moved]) => [what, renamed, name, moved, null] as const),
    ['a rename that is refused', '/w/src/b.ts', 'taken.ts', '/w/src/b.ts', NAME_TAKEN] as const,
  ])('%s, asked before a save and answering after it started: the file is written where the rename left it and shows saved', async (_, renamed, name, at, answer) => {
    const { store, workspace, text, opened, afterSave } = setup({ '/w/a.ts': 'one\n', '/w/src/b.ts': 'two\n', '/w/src/taken.ts': '' });
    store.getState().use('local:/w', ['/w']);
    await opened('/w/src/b.ts');
    store.getState().edit('/w/src/b.ts', 'mine\n');
    const release = heldNext(workspace, 'rename', 'answer');
    const renaming = store.getState().rename(renamed, name);
    const saving = store.getState().save('/w/src/b.ts');
    await settled();
    expect(text('/w/src/b.ts').saving).toBe(true);
    release();
    expect(await renaming).toBe(answer);
    await saving;
    // One write, where the file is once the rename has answered.
    expect(workspace.calls.filter((call) => call.startsWith('write ')).map((call) => call.split(' ')[1])).toEqual([at]);
    expect(workspace.files.get(at)?.text).toBe('mine\n');
    expect(store.getState().open.map((f) => f.path)).toEqual([at]);
    expect(text(at)).toMatchObject({ text: 'mine\n', etag: workspace.etagOf(at) });
    for (const mark of ['draft', 'saving', 'conflict', 'deletedOnDisk', 'saveError'] as const) expect(text(at)[mark]).toBeUndefined();
    expect(afterSave).toHaveBeenCalledTimes(1);
  });

  it('uploads files into a folder and re-reads an open clean copy', async () => {
    const { store, workspace, text, opened } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/src/b.ts');
    expect(await store.getState().upload('/w/src', [new File(['uploaded\n'], 'b.ts'), new File(['x'], 'c.txt')])).toBeNull();
    expect(workspace.files.get('/w/src/c.txt')?.text).toBe('x');
    await vi.waitFor(() => expect(text('/w/src/b.ts').text).toBe('uploaded\n'));
    expect(store.getState().expanded).toContain('/w/src');
    workspace.lock = { holder: 'agent' };
    expect(await store.getState().upload('/w', [new File(['y'], 'd.txt')])).toBe('The agent is working: try again when it finishes.');
  });

  it('tells which upload names a file of the folder has, asking the files of a folder too large to list', async () => {
    const { store, workspace } = setup({ '/w/a.ts': '', '/w/src/b.ts': '', '/w/big/x.bin': '', '/w/big/y.bin': '' });
    expect(await store.getState().takenNames('/w', ['a.ts', 'src', 'new.txt'])).toEqual({ taken: ['a.ts'] });
    expect(await store.getState().takenNames('/w/missing', ['a.ts'])).toEqual({ taken: [] });
    const tree = workspace.tree.bind(workspace);
    vi.spyOn(workspace, 'tree').mockImplementation(async (path, options) => ({ ...(await tree(path, options)), entries: [], truncated: true }));
    expect(await store.getState().takenNames('/w/big', ['x.bin', 'z.bin'])).toEqual({ taken: ['x.bin'] });
    vi.spyOn(workspace, 'tree').mockRejectedValue(new Error('EIO'));
    expect(await store.getState().takenNames('/w', ['a.ts'])).toEqual({ problem: 'EIO' });
  });

  it('removes a folder with its tabs, and downloads through the blob saver', async () => {
    const { store, opened, saveBlob, disconnect } = setup();
    store.getState().use('local:/w', ['/w']);
    await opened('/w/src/b.ts');
    store.getState().toggle('/w/src');
    expect(await store.getState().download('/w/a.ts')).toBeNull();
    expect(saveBlob).toHaveBeenCalledWith(expect.any(Blob), 'a.ts');
    expect(await store.getState().remove('/w/src', true)).toBeNull();
    expect(store.getState().open).toEqual([]);
    expect(store.getState().expanded).toEqual(['/w']);
    disconnect();
    expect(await store.getState().createFolder('/w', 'x')).toBe('Not connected.');
  });
});

describe('quick open', () => {
  it('indexes three levels at a time and queues deeper folders, skipping heavy ones', async () => {
    const workspace = new MemoryWorkspace('/w', {
      '/w/a.ts': '',
      '/w/1/2/3/deep.ts': '',
      '/w/1/2/3/4/5/6/deeper.ts': '',
      '/w/node_modules/pkg/index.js': '',
    });
    const index = await buildFileIndex(workspace, ['/w']);
    expect(index).toEqual({ files: ['/w/1/2/3/4/5/6/deeper.ts', '/w/1/2/3/deep.ts', '/w/a.ts'], truncated: false });
    expect(workspace.calls.filter((c) => c.startsWith('tree'))).toEqual(['tree /w 3 ', 'tree /w/1/2/3 3 ', 'tree /w/1/2/3/4/5/6 3 ']);
  });

  it('scores by name then path length, at most 200', () => {
    const files = ['/w/src/app.ts', '/w/app.ts', '/w/src/apple/x.ts', '/w/src/myapp.tsx', '/w/lib/util.ts', '/w/src/appendix.md'];
    expect(quickOpenMatches(files, ['/w'], 'app').map((m) => m.relative)).toEqual(['app.ts', 'src/app.ts', 'src/appendix.md', 'src/myapp.tsx', 'src/apple/x.ts']);
    expect(quickOpenMatches(files, ['/w'], 'SRC app.ts').map((m) => m.relative)).toEqual(['src/app.ts', 'src/myapp.tsx']);
    const many = Array.from({ length: 300 }, (_, i) => `/w/f${String(i)}.ts`);
    expect(quickOpenMatches(many, ['/w'], 'f')).toHaveLength(200);
    expect(quickOpenMatches(many, ['/w'], '  ')).toEqual([]);
  });

  it('keeps a ready index current with file reports', async () => {
    const { store, workspace } = setup();
    store.getState().use('local:/w', ['/w']);
    store.getState().ensureIndex();
    await vi.waitFor(() => expect(store.getState().index.status).toBe('ready'));
    workspace.outsideWrite('/w/new.ts', '');
    store.getState().changed([{ kind: 'move', from: '/w/src', path: '/w/lib', isDir: true }]);
    const index = store.getState().index;
    expect(index.status === 'ready' && index.files).toEqual(['/w/a.ts', '/w/lib/b.ts', '/w/new.ts']);
    store.getState().resync();
    expect(store.getState().index).toEqual({ status: 'none' });
  });

  /** The index's listings, made at once and answered when released; the rest answered at once. */
  function heldIndex(workspace: MemoryWorkspace) {
    const tree = workspace.tree.bind(workspace);
    const held: (() => void)[] = [];
    vi.spyOn(workspace, 'tree').mockImplementation(async (path, options) => {
      const listing = await tree(path, options);
      if (options?.depth === 3) await new Promise<void>((resolve) => held.push(resolve));
      return listing;
    });
    return held;
  }

  it('a resync during a build drops the build: the index from before it never lands as ready', async () => {
    const { store, workspace } = setup();
    const held = heldIndex(workspace);
    store.getState().use('local:/w', ['/w']);
    store.getState().ensureIndex();
    await vi.waitFor(() => expect(held).toHaveLength(1));
    // The old build has listed; the files change and a resync comes before its answer.
    const oldBuild = held.shift();
    workspace.files.delete('/w/a.ts');
    workspace.outsideWrite('/w/fresh.ts', '');
    store.getState().resync();
    store.getState().ensureIndex();
    await vi.waitFor(() => expect(held).toHaveLength(1));
    oldBuild?.();
    await settled();
    expect(store.getState().index).toEqual({ status: 'building' });
    held.shift()?.();
    await vi.waitFor(() => expect(store.getState().index.status).toBe('ready'));
    const index = store.getState().index;
    expect(index.status === 'ready' && index.files).toEqual(['/w/fresh.ts', '/w/src/b.ts']);
  });

  it('reports of changes that arrive during a build are applied to what it finds', async () => {
    const { store, workspace } = setup();
    const held = heldIndex(workspace);
    store.getState().use('local:/w', ['/w']);
    store.getState().ensureIndex();
    await vi.waitFor(() => expect(held).toHaveLength(1));
    // What the build lists does not know of the changes reported while it runs.
    store.getState().changed([
      { kind: 'create', path: '/w/new.ts', isDir: false },
      { kind: 'delete', path: '/w/src', isDir: true },
    ]);
    held.shift()?.();
    await vi.waitFor(() => expect(store.getState().index.status).toBe('ready'));
    const index = store.getState().index;
    expect(index.status === 'ready' && index.files).toEqual(['/w/a.ts', '/w/new.ts']);
  });
});
