// The editor store's saving: drafts typed into the draft store, saves with the entity tag (and
// overwrites after a conflict), and the ways out of a change on disk.
import { errorText } from '../../shell';
import { EtagMismatch, WorkspaceLocked } from '../connection/errors';
import type { EditorCore } from './editorCore';
import { hasDraft, isText, LOCKED_SAVE, utf8Length, without, type EditorState, type TextFile } from './editorState';

type SavingActions = Pick<EditorState, 'edit' | 'save' | 'overwrite' | 'reload' | 'keepMine'>;

export function savingActions(core: EditorCore): SavingActions {
  const { deps, drafts } = core;

  async function write(path: string, mode: 'save' | 'overwrite'): Promise<void> {
    const connection = deps.connection();
    const state = core.fileState(path);
    if (!connection || !isText(state) || state.saving) return;
    const content = state.draft ?? state.text;
    const etag = mode === 'save' ? state.etag : state.conflict?.etag ? state.conflict.etag : null;
    core.patchText(path, (s) => ({ ...without(s, 'saveError'), saving: true }));
    // A save that ends after its view was left still clears its mark and keeps its result there.
    const view = core.shownView();
    const task = core.shownTask();
    // Its draft ends under the account it was typed for, even when the session has ended since.
    const account = drafts.account();
    // The file may be renamed from the explorer meanwhile (the host renames what was written): the
    // result goes to its tab where it is then.
    const file = core.follow(task, path);
    try {
      // A rename asked before this save and not answered yet: the file is written where the
      // rename leaves it (at its old path when the rename fails), not at a path already gone.
      const renames = core.renamesOf(task, file);
      if (renames) await renames;
      const result = await connection.write(file.path, content, etag);
      const saved = (s: TextFile): TextFile => {
        const done: TextFile = { ...without(s, 'draft', 'heldInMemory', 'saving', 'diskChanged', 'deletedOnDisk', 'conflict'), text: content, etag: result.etag, size: utf8Length(content) };
        return s.draft !== undefined && s.draft !== content ? { ...done, draft: s.draft, ...(s.heldInMemory ? { heldInMemory: true } : {}) } : done;
      };
      const now = file.path;
      core.patchTextOf(view, now, saved);
      // The draft ends everywhere, unless one typed meanwhile differs from what was saved.
      drafts.clear(task, now, content, account);
      if (task !== core.shownTask()) return;
      // The save may end in another view of the same task (its workspace got a new id meanwhile):
      // that view shows the file as saved too (a save of its own keeps its mark), and reads it
      // again unless a draft was typed there since.
      if (view !== core.shownView()) {
        core.patchText(now, (s) => ({ ...saved(s), ...(s.saving ? { saving: true } : {}) }));
        if (!hasDraft(core.fileState(now))) void core.readFile(now);
      }
      deps.afterSave();
    } catch (error) {
      core.patchTextOf(view, file.path, (s) => {
        const done = without(s, 'saving');
        if (error instanceof EtagMismatch) return { ...done, conflict: { etag: error.etag } };
        return { ...done, saveError: error instanceof WorkspaceLocked ? LOCKED_SAVE : errorText(error) };
      });
    } finally {
      file.done();
    }
  }

  return {
    edit(path, text) {
      const state = core.fileState(path);
      if (!isText(state)) return;
      const task = core.shownTask();
      if (text === state.text && !state.deletedOnDisk) {
        if (state.draft !== undefined) drafts.clear(task, path, state.draft);
        return;
      }
      drafts.set(task, path, text, state.etag);
    },

    save: (path) => write(path, 'save'),
    overwrite: (path) => write(path, 'overwrite'),

    reload(path) {
      const state = core.fileState(path);
      if (isText(state) && state.draft !== undefined) drafts.clear(core.shownTask(), path, state.draft);
      // A new revision: the editor shows the saved text at once, not the discarded draft until the read answers.
      core.patchText(path, (s) => ({ ...without(s, 'draft', 'heldInMemory', 'diskChanged', 'deletedOnDisk', 'conflict', 'saveError'), revision: core.nextRevision() }));
      void core.readFile(path);
    },

    keepMine(path) {
      core.patchText(path, (s) => without(s, 'diskChanged'));
    },
  };
}
