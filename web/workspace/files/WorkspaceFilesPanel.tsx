import { useEffect, useMemo } from 'react';
import { useIdeConnectionStore } from '../connection/connectionStore';
import type { WorkspaceConnection, WorkspaceInfo } from '../connection/types';
import { provideSave } from '../editorCommands';
import { Split } from '../split';
import { EditorPane } from './EditorPane';
import { editorStore, hasDraft } from './editorStore';
import { Explorer } from './Explorer';
import type { ExplorerRoot } from './explorerRows';
import { baseNameOf } from './paths';

export function rootsOf(info: WorkspaceInfo): ExplorerRoot[] {
  if (info.repos.length > 0) return info.repos.map((repo) => ({ path: repo.path, name: repo.slug || baseNameOf(repo.path) }));
  return [{ path: info.root, name: baseNameOf(info.root) || info.root }];
}

export interface WorkspaceFilesPanelProps {
  connection: WorkspaceConnection;
  info: WorkspaceInfo;
}

/** The Files tab: editor tabs beside the explorer tree. */
export function WorkspaceFilesPanel({ connection, info }: WorkspaceFilesPanelProps) {
  const lock = useIdeConnectionStore((s) => s.lock);
  const canWrite = info.scopes.includes('files:write');
  const readOnly = lock.holder !== null || !canWrite;
  const roots = useMemo(() => rootsOf(info), [info]);

  const taskId = useIdeConnectionStore((s) => s.threadId);

  useEffect(() => {
    const store = editorStore().getState();
    store.use(
      info.workspaceId,
      roots.map((root) => root.path),
      taskId,
    );
    const offFiles = connection.onFiles((events) => editorStore().getState().changed(events));
    const offResync = connection.onResync((path) => editorStore().getState().resync(path));
    return () => {
      offFiles();
      offResync();
    };
  }, [connection, info.workspaceId, roots, taskId]);

  // The menu's "save" (through the shell's editor slot) saves the active file.
  useEffect(
    () =>
      provideSave(() => {
        if (readOnly) return;
        const { active, open } = editorStore().getState();
        const file = open.find((f) => f.path === active);
        if (file && hasDraft(file.state)) void editorStore().getState().save(file.path);
      }),
    [readOnly],
  );

  return (
    <Split
      id="workspace-files"
      handleLabel="Resize the explorer"
      first={{ id: 'workspace-files-editor', size: 66, min: 35, content: <EditorPane readOnly={readOnly} canWrite={canWrite} /> }}
      second={{ id: 'workspace-files-tree', size: 34, min: 20, content: <Explorer roots={roots} readOnly={readOnly} /> }}
    />
  );
}
