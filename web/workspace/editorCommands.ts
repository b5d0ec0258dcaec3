// The editor's side of the shell's `editor` slot. It loads nothing of the editor: the Files tab
// hands in what the menu's "save" does while it shows, and the editor store, once it exists,
// whether a draft would be lost with the page.
import type { EditorCommands } from '../shell';

let saveActive: (() => void) | null = null;
let unkeptDrafts: () => boolean = () => false;

export const editorCommands: EditorCommands = {
  save: () => saveActive?.(),
  hasUnsaved: () => unkeptDrafts(),
};

/** Makes `save` what the menu's "save" does, until the returned function is called. */
export function provideSave(save: () => void): () => void {
  saveActive = save;
  return () => {
    if (saveActive === save) saveActive = null;
  };
}

/** Tells the slot how to learn whether a draft would be lost with the page. */
export function provideUnkeptDrafts(check: () => boolean): void {
  unkeptDrafts = check;
}
