import { describe, expect, it } from 'vitest';
import { fileBanner, statusBanner } from './banners';
import type { TextFile } from './editorStore';

const file = (patch: Partial<TextFile>): TextFile => ({ kind: 'text', text: '', etag: '"1"', size: 0, revision: 1, ...patch });
const shown = (banner: ReturnType<typeof fileBanner>) => banner && [banner.text, ...banner.actions.map((a) => a.label)];

describe('the file banner', () => {
  it.each([
    ['a conflict with an etag', file({ conflict: { etag: '"2"' }, diskChanged: true, saveError: 'x' }), true, ['a.ts changed on disk since you opened it.', 'Reload', 'Overwrite']],
    ['a conflict after a deletion', file({ conflict: { etag: '' }, deletedOnDisk: true }), true, ['a.ts was deleted on disk.', 'Discard mine', 'Save mine']],
    ['a change on disk', file({ diskChanged: true, deletedOnDisk: true }), true, ['a.ts changed on disk. Your unsaved edits are kept.', 'Reload', 'Keep mine']],
    ['a deletion on disk', file({ deletedOnDisk: true, saveError: 'x' }), true, ['a.ts was deleted on disk. Save to create it again.']],
    ['a save error', file({ saveError: 'disk full' }), false, ["Couldn't save a.ts: disk full"]],
    ['a draft held in memory only', file({ draft: 'x', heldInMemory: true }), true, ['a.ts has unsaved edits held in memory only. Save to keep them.', 'Save now']],
    ['a draft held in memory only, read-only', file({ draft: 'x', heldInMemory: true }), false, ['a.ts has unsaved edits held in memory only. Save to keep them.']],
    ['no write scope', file({}), false, ["Read-only: this session can't change files."]],
    ['nothing to say', file({}), true, null],
  ])('%s', (_, state, canWrite, expected) => {
    expect(shown(fileBanner('a.ts', state, canWrite))).toEqual(expected);
  });
});

describe('the status banner', () => {
  it.each([
    [{ status: 'connecting' }, 'Connecting to the workspace…', undefined],
    [{ status: 'reconnecting' }, 'Connection lost. Reconnecting…', undefined],
    [{ status: 'idle' }, 'Disconnected after a period of inactivity.', 'Reconnect'],
    [{ status: 'paused', reason: 'maintenance' }, 'The workspace is paused.', 'Resume'],
    [{ status: 'revoked' }, 'This IDE session was ended.', 'Reconnect'],
    [{ status: 'unavailable', reason: 'no_workspace' }, "The workspace starts with the task's next message.", 'Try again'],
    [{ status: 'unavailable', reason: 'not_configured' }, "The IDE isn't configured on this server.", undefined],
    [{ status: 'unavailable', reason: 'error' }, "Couldn't open the workspace.", 'Try again'],
    [{ status: 'unavailable', reason: 'folder_missing' }, "The task's folder no longer exists on this computer.", undefined],
    [{ status: 'unavailable', reason: 'folder_unavailable' }, "Vantorelle can't use this folder any more. Choose it again for local runs.", undefined],
    [{ status: 'unavailable', reason: 'quota' }, 'The IDE is unavailable (quota).', undefined],
    [{ status: 'unavailable' }, 'The IDE is unavailable.', undefined],
  ] as const)('%j', (state, text, button) => {
    const banner = statusBanner(state, { holder: null }, 'files');
    expect(banner?.text).toBe(text);
    expect(banner?.button).toBe(button);
  });

  it('shows the agent lock on the Files tab only', () => {
    expect(statusBanner({ status: 'ready' }, { holder: 'agent' }, 'files')?.text).toBe('The agent is working: files and terminals are read-only until it finishes.');
    expect(statusBanner({ status: 'ready' }, { holder: 'agent' }, 'terminal')).toBeNull();
    expect(statusBanner({ status: 'ready' }, { holder: null }, 'files')).toBeNull();
  });
});
