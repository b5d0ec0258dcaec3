import type { ConnectionState, WorkspaceLock } from '../connection/types';
import type { TextFile } from './editorStore';

export type BannerAction = 'reload' | 'overwrite' | 'keepMine' | 'save';

export interface FileBanner {
  text: string;
  actions: { action: BannerAction; label: string }[];
}

/** The first banner that applies to an open text file, with its actions. */
export function fileBanner(name: string, file: TextFile | null, canWrite: boolean): FileBanner | null {
  if (file?.conflict) {
    if (file.conflict.etag !== '') {
      return { text: `${name} changed on disk since you opened it.`, actions: [{ action: 'reload', label: 'Reload' }, { action: 'overwrite', label: 'Overwrite' }] };
    }
    return { text: `${name} was deleted on disk.`, actions: [{ action: 'reload', label: 'Discard mine' }, { action: 'overwrite', label: 'Save mine' }] };
  }
  if (file?.diskChanged) {
    return { text: `${name} changed on disk. Your unsaved edits are kept.`, actions: [{ action: 'reload', label: 'Reload' }, { action: 'keepMine', label: 'Keep mine' }] };
  }
  if (file?.deletedOnDisk) return { text: `${name} was deleted on disk. Save to create it again.`, actions: [] };
  if (file?.saveError !== undefined) return { text: `Couldn't save ${name}: ${file.saveError}`, actions: [] };
  // The page's storage refused the draft: a crash or a restart would lose it.
  if (file?.heldInMemory && file.draft !== undefined) {
    return { text: `${name} has unsaved edits held in memory only. Save to keep them.`, actions: canWrite ? [{ action: 'save', label: 'Save now' }] : [] };
  }
  if (!canWrite) return { text: "Read-only: this session can't change files.", actions: [] };
  return null;
}

export type StatusButton = 'Reconnect' | 'Resume' | 'Try again';

export interface StatusBanner {
  text: string;
  spinner?: boolean;
  lock?: boolean;
  button?: StatusButton;
}

/** The connection banner over the Files and Terminal tabs. */
export function statusBanner(state: ConnectionState, lock: WorkspaceLock, view: 'files' | 'terminal'): StatusBanner | null {
  switch (state.status) {
    case 'connecting':
      return { text: 'Connecting to the workspace…', spinner: true };
    case 'reconnecting':
      return { text: 'Connection lost. Reconnecting…', spinner: true };
    case 'idle':
      return { text: 'Disconnected after a period of inactivity.', button: 'Reconnect' };
    case 'paused':
      return { text: 'The workspace is paused.', button: 'Resume' };
    case 'revoked':
      return { text: 'This IDE session was ended.', button: 'Reconnect' };
    case 'unavailable':
      switch (state.reason) {
        case 'no_workspace':
          return { text: "The workspace starts with the task's next message.", button: 'Try again' };
        case 'not_configured':
          return { text: "The IDE isn't configured on this server." };
        case 'error':
          return { text: "Couldn't open the workspace.", button: 'Try again' };
        case 'folder_missing':
          return { text: "The task's folder no longer exists on this computer." };
        case 'folder_unavailable':
          return { text: "Vantorelle can't use this folder any more. Choose it again for local runs." };
        case undefined:
        case '':
          return { text: 'The IDE is unavailable.' };
        default:
          return { text: `The IDE is unavailable (${state.reason}).` };
      }
    case 'ready':
      if (lock.holder !== null && view === 'files') {
        return { text: 'The agent is working: files and terminals are read-only until it finishes.', lock: true };
      }
      return null;
    case 'closed':
      return null;
  }
}
