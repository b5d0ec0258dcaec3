// The bar above a local task's composer: the folder it runs in, "Reveal",
// and the folder's approval mode; or, when the folder is no longer linked,
// the request to choose it again.

import { FolderOpenIcon, LaptopIcon, TriangleAlertIcon } from 'lucide-react';
import { useEffect, useState } from 'react';
import { ApprovalModePicker, errorText, getPlatform, linkedFolderOf, localFoldersStore, useLocalFoldersStore, useThreadsStore } from '../../shell';
import type { LinkedFolder } from '../../shell';
import type { ApprovalMode } from '../session/runRequest';
import type { TaskFolder } from '../session/taskChat';

export const FOLDER_GONE = 'Choose this folder again to continue this task.';

const lastComponent = (path: string) => path.split(/[/\\]/).filter(Boolean).at(-1) ?? path;

export interface LocalTaskFolder {
  /** The task's working folder, once known. */
  path: string | null;
  /** The linked folder that holds it. */
  linked: LinkedFolder | null;
  /** The folder as the session runs in it; null while not linked. */
  folder: TaskFolder | null;
}

/** The working folder of a local task (from its row, else the library) and the linked folder that holds it. */
export function useLocalTaskFolder(threadId: string, local: boolean): LocalTaskFolder {
  const fromRow = useThreadsStore((s) => s.threads.find((t) => t.id === threadId)?.localFolder?.path ?? null);
  const [fromLibrary, setFromLibrary] = useState<{ id: string; path: string } | null>(null);
  const folders = useLocalFoldersStore((s) => s.folders);
  const loaded = useLocalFoldersStore((s) => s.loaded);
  useEffect(() => {
    if (local && !loaded) void localFoldersStore().getState().load();
  }, [local, loaded]);
  useEffect(() => {
    if (!local || fromRow) return;
    let live = true;
    getPlatform()
      .localRuns?.library.workspaceOf(threadId)
      .then((path) => {
        if (live) setFromLibrary({ id: threadId, path });
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, [local, fromRow, threadId]);
  const path = fromRow ?? (fromLibrary?.id === threadId ? fromLibrary.path : null);
  if (!local || path === null) return { path, linked: null, folder: null };
  const linked = linkedFolderOf(folders, path);
  return {
    path,
    linked,
    folder: linked ? { path, name: lastComponent(path), approvalMode: (linked.approvalMode ?? 'manual') as ApprovalMode } : null,
  };
}

export function LocalTaskBar({ task }: { task: LocalTaskFolder }) {
  const loaded = useLocalFoldersStore((s) => s.loaded);
  const [error, setError] = useState<string | null>(null);
  if (task.path === null) return null;
  const name = lastComponent(task.path);
  const linked = task.linked;
  const reveal = () => {
    if (!linked || !task.path) return;
    getPlatform()
      .localRuns?.folders.reveal(task.path)
      .catch((failure: unknown) => setError(errorText(failure)));
  };
  const changeMode = (mode: ApprovalMode) => {
    if (!linked) return;
    setError(null);
    localFoldersStore()
      .getState()
      .setApprovalMode(linked.path, mode)
      .catch((failure: unknown) => setError(errorText(failure)));
  };
  return (
    <div data-testid="local-task-bar" className="flex flex-wrap items-center gap-2 px-1 text-[12.5px]">
      <span title={task.path} className="inline-flex min-w-0 items-center gap-1.5 text-muted-foreground">
        <LaptopIcon aria-hidden className="size-3.5 shrink-0" />
        <span className="truncate">{`This computer · ${name}`}</span>
      </span>
      {linked ? (
        <>
          <button type="button" onClick={reveal} className="inline-flex items-center gap-1 rounded-md px-1.5 py-0.5 text-muted-foreground hover:bg-accent hover:text-foreground">
            <FolderOpenIcon aria-hidden className="size-3.5" />
            Reveal
          </button>
          <span className="flex-1" />
          <ApprovalModePicker mode={(linked.approvalMode ?? 'manual') as ApprovalMode} folderName={name} onChange={changeMode} side="top" />
        </>
      ) : (
        loaded && (
          <p role="alert" className="inline-flex items-center gap-1.5 text-amber-700 dark:text-amber-300">
            <TriangleAlertIcon aria-hidden className="size-3.5" />
            {FOLDER_GONE}
            <button
              type="button"
              onClick={() => void localFoldersStore().getState().pick()}
              className="ml-1 rounded-md border border-border bg-background px-2 py-px text-[12px] font-medium text-foreground hover:bg-accent"
            >
              Choose folder…
            </button>
          </p>
        )
      )}
      {error && (
        <p role="alert" className="w-full text-destructive">
          {error}
        </p>
      )}
    </div>
  );
}
