import type { TreeEntry } from '../connection/types';
import type { FolderState } from './editorStore';

export interface ExplorerRoot {
  path: string;
  name: string;
}

export type ExplorerRow =
  | { kind: 'entry'; key: string; depth: number; entry: TreeEntry; root: string; isRoot: boolean; expanded: boolean }
  | { kind: 'loading'; key: string; depth: number }
  | { kind: 'error'; key: string; depth: number; message: string }
  | { kind: 'more'; key: string; depth: number };

/** The visible rows of the explorer tree. */
export function explorerRows(roots: readonly ExplorerRoot[], folders: Record<string, FolderState>, expanded: readonly string[]): ExplorerRow[] {
  const open = new Set(expanded);
  const rows: ExplorerRow[] = [];
  const below = (folder: string, root: string, depth: number) => {
    const state = folders[folder];
    const entries = state?.status === 'ready' ? state.entries : state?.status === 'loading' ? state.entries : undefined;
    if (state?.status === 'error') {
      rows.push({ kind: 'error', key: `error:${folder}`, depth, message: state.message });
      return;
    }
    if (!entries) {
      rows.push({ kind: 'loading', key: `loading:${folder}`, depth });
      return;
    }
    for (const entry of entries) {
      const isOpen = entry.type === 'directory' && open.has(entry.path);
      rows.push({ kind: 'entry', key: entry.path, depth, entry, root, isRoot: false, expanded: isOpen });
      if (isOpen) below(entry.path, root, depth + 1);
    }
    if (state?.status === 'ready' && state.truncated) rows.push({ kind: 'more', key: `more:${folder}`, depth });
  };
  for (const root of roots) {
    const entry: TreeEntry = { name: root.name, path: root.path, type: 'directory', size: 0, mtime: '' };
    const isOpen = open.has(root.path);
    rows.push({ kind: 'entry', key: `root:${root.path}`, depth: 0, entry, root: root.path, isRoot: true, expanded: isOpen });
    if (isOpen) below(root.path, root.path, 1);
  }
  return rows;
}
