// The workspace of a task: its connection, changes, files and editor.
// The task panel hosts `ChangesPanel` and `WorkspaceView`.
export { ChangesPanel, type ChangesPanelProps } from './changes/ChangesPanel';
export { WorkspaceView, type WorkspaceViewProps } from './files/WorkspaceView';
export { WorkspaceFilesPanel } from './files/WorkspaceFilesPanel';
export { WorkspaceStatusBanner } from './files/WorkspaceStatusBanner';
export { useIdeConnectionStore, ideConnectionStore, selectWorkspaceAvailable, createIdeConnectionStore } from './connection/connectionStore';
export { useDiffStore, diffStore } from './changes/diffStore';
export { useEditorStore, editorStore } from './files/editorStore';
export { useWorkspaceChangeRefresh } from './changes/refresh';
export { localChanges, fetchThreadChanges, type LocalChangesSource } from './changes/fetchThreadChanges';
export { registerTerminalViews, type TerminalViewFactory, type TerminalHost } from './connection/terminalViews';
export { WorkspaceEmitter } from './connection/emitter';
export { fileIconFor } from './fileIcon';
export type { WorkspaceConnection, TerminalConnection, WorkspaceInfo, ConnectionState } from './connection/types';
