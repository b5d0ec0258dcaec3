// The editor store's saving: drafts typed into the draft store, saves with the entity tag (and
// overwrites after a conflict), and the ways out of a change on disk.
import { errorText } from '../../shell';
import { EtagMismatch, WorkspaceLocked } from '../connection/errors';
import type { EditorCore } from './editorCore';
import { isText, LOCKED_SAVE, utf8Length, without, type EditorState, type TextFile } from './editorState';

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
    try {
      const result = await connection.write(path, content, etag);
      core.patchTextOf(view, path, (s) => {
        const saved: TextFile = { ...without(s, 'draft', 'heldInMemory', 'saving', 'diskChanged', 'deletedOnDisk', 'conflict'), text: content, etag: result.etag, size: utf8Length(content) };
        return s.draft !== undefined && s.draft !== content ? { ...saved, draft: s.draft, ...(s.heldInMemory ? { heldInMemory: true } : {}) } : saved;
      });
      // The draft ends everywhere, unless one typed meanwhile differs from what was saved.
      drafts.clear(task, path, content);
      if (view === core.shownView()) deps.afterSave();
    } catch (error) {
      core.patchTextOf(view, path, (s) => {
        const done = without(s, 'saving');
        if (error instanceof EtagMismatch) return { ...done, conflict: { etag: error.etag } };
        return { ...done, saveError: error instanceof WorkspaceLocked ? LOCKED_SAVE : errorText(error) };
      });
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
      core.patchText(path, (s) => without(s, 'draft', 'heldInMemory', 'diskChanged', 'deletedOnDisk', 'conflict', 'saveError'));
      void core.readFile(path);
    },

    keepMine(path) {
      core.patchText(path, (s) => without(s, 'diskChanged'));
    },
  };
}
