import { describe, expect, it, vi } from 'vitest';
import { provideSave, provideUnkeptDrafts } from '../workspace/editorCommands';
import { slots } from './slots';

describe('the composition', () => {
  it('fills the editor slot: the menu\'s save reaches the Files tab, and a draft the page would lose makes the window ask', () => {
    const save = vi.fn();
    const stop = provideSave(save);
    slots.editor.save();
    expect(save).toHaveBeenCalledTimes(1);
    stop();
    slots.editor.save();
    expect(save).toHaveBeenCalledTimes(1);
    let unkept = false;
    provideUnkeptDrafts(() => unkept);
    expect(slots.editor.hasUnsaved()).toBe(false);
    unkept = true;
    expect(slots.editor.hasUnsaved()).toBe(true);
  });
});
