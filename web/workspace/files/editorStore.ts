// The Files tab's store: the shown workspace view and the views left before, the explorer's
// folders, the open tabs with their saved text and entity tag, saving, and the explorer's file
// operations. The drafts live in the draft store (one home per task and file); the shown view
// shows them on its text files. Its parts: editorViews.ts, editorSaving.ts, editorFileOps.ts,
// over what they share in editorCore.ts.
import { createStore, useStore, type StoreApi } from 'zustand';
import { onSessionEnd } from '../../shell';
import { diffStore } from '../changes/diffStore';
import { localChanges } from '../changes/fetchThreadChanges';
import { ideConnectionStore } from '../connection/connectionStore';
import { provideUnkeptDrafts } from '../editorCommands';
import { createDraftStore } from './draftStore';
import { createEditorCore } from './editorCore';
import { fileOperations } from './editorFileOps';
import { savingActions } from './editorSaving';
import { freshView, type EditorState, type EditorStoreDeps } from './editorState';
import { followDrafts, viewActions } from './editorViews';

export {
  DOWNLOAD_TOO_LARGE,
  FOLDER_LIMIT,
  hasDraft,
  LOCKED_OPERATION,
  LOCKED_SAVE,
  NAME_TAKEN,
  NOT_CONNECTED,
  type EditorState,
  type EditorStoreDeps,
  type FolderState,
  type IndexState,
  type OpenFile,
  type OpenFileState,
  type TextFile,
  type WorkspaceSnapshot,
} from './editorState';

/** Saves a blob under a name through a temporary link. */
export function saveBlobThroughLink(blob: Blob, name: string): void {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  link.rel = 'noopener';
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60_000);
}

export function createEditorStore(deps: EditorStoreDeps): StoreApi<EditorState> {
  // Without a draft store of the page's, the store holds its drafts in memory alone.
  const drafts = deps.drafts ?? createDraftStore({ storage: null, changes: null });
  return createStore<EditorState>()((set, get) => {
    const core = createEditorCore(set, get, deps, drafts);
    followDrafts(core);
    return {
      workspaceId: null,
      taskId: null,
      roots: [],
      ...freshView(),
      snapshots: {},
      ...viewActions(core),
      ...savingActions(core),
      ...fileOperations(core),
    };
  });
}

let pageStore: StoreApi<EditorState> | null = null;

/** After a save the shown task's changes are fetched again. */
function refreshShownChanges(): void {
  const threadId = ideConnectionStore().getState().threadId;
  if (threadId === null) return;
  localChanges.invalidate(threadId);
  void diffStore().getState().fetchDiff(threadId);
}

export function editorStore(): StoreApi<EditorState> {
  if (pageStore) return pageStore;
  const store = createEditorStore({
    connection: () => ideConnectionStore().getState().connection,
    afterSave: refreshShownChanges,
    saveBlob: saveBlobThroughLink,
    drafts: createDraftStore(),
  });
  // The next account sees none of this one's views or drafts in memory.
  onSessionEnd(() => store.getState().reset());
  // The window asks before unloading only while a draft could not be kept.
  provideUnkeptDrafts(() => store.getState().hasUnkeptDrafts());
  pageStore = store;
  return store;
}

export function useEditorStore<T>(selector: (state: EditorState) => T): T {
  return useStore(editorStore(), selector);
}
