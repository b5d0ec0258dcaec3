// The editor store's file operations from the explorer: create, rename, download, remove, upload,
// and the names an upload would replace. Each answers null on success or a message text.
import { IdeFileError, TooLarge } from '../connection/errors';
import type { WorkspaceConnection } from '../connection/types';
import type { EditorCore } from './editorCore';
import { DOWNLOAD_TOO_LARGE, hasDraft, NOT_CONNECTED, operationMessage, type EditorState } from './editorState';
import { baseNameOf, covers, joinPath, nameProblem, parentOf, reprefix } from './paths';

type FileOperations = Pick<EditorState, 'createFile' | 'createFolder' | 'rename' | 'download' | 'remove' | 'upload' | 'takenNames'>;

export function fileOperations(core: EditorCore): FileOperations {
  const { get, deps, drafts } = core;

  // An operation ends in the task it was asked in, whichever view is shown by then.
  const asked = () => ({ view: core.shownView(), task: core.shownTask() });
  // The views whose tabs follow what it did: its own, and the one shown now if it is another view
  // of the same task (its workspace got a new id meanwhile; the files are the same).
  const viewsOf = (view: string, task: string) => (view !== core.shownView() && task === core.shownTask() ? [view, core.shownView()] : [view]);

  async function operation(run: (connection: WorkspaceConnection) => Promise<void>): Promise<string | null> {
    const connection = deps.connection();
    if (!connection) return NOT_CONNECTED;
    try {
      await run(connection);
      return null;
    } catch (error) {
      return operationMessage(error);
    }
  }

  return {
    createFile(folder, name) {
      const problem = nameProblem(name);
      if (problem) return Promise.resolve(problem);
      const path = joinPath(folder, name.trim());
      const task = core.shownTask();
      return operation(async (connection) => {
        await connection.write(path, '', null);
        // Another task's view is shown now: the file is not opened there.
        if (task !== core.shownTask()) return;
        void core.loadFolder(parentOf(path));
        core.expand(folder);
        get().openFile(path);
      });
    },

    createFolder(folder, name) {
      const problem = nameProblem(name);
      if (problem) return Promise.resolve(problem);
      const path = joinPath(folder, name.trim());
      const task = core.shownTask();
      return operation(async (connection) => {
        await connection.mkdir(path);
        if (task !== core.shownTask()) return;
        void core.loadFolder(parentOf(path));
        core.expand(folder);
      });
    },

    rename(path, newName) {
      const problem = nameProblem(newName);
      if (problem) return Promise.resolve(problem);
      const destination = joinPath(parentOf(path), newName.trim());
      if (destination === path) return Promise.resolve(null);
      const { view, task } = asked();
      // A save asked meanwhile waits for the answer, to write where the file then is.
      const renaming = core.renaming(task, path);
      return operation(async (connection) => {
        await connection.rename(path, destination);
        const move = (p: string) => (covers(path, p) ? reprefix(p, path, destination) : p);
        const shown = task === core.shownTask();
        // Reads under way answer for the old paths: a tab still loading reads again at its new one.
        const loading: string[] = [];
        if (shown) {
          for (const file of get().open) {
            if (!covers(path, file.path)) continue;
            core.forgetRead(file.path);
            if (file.state.kind === 'loading') loading.push(move(file.path));
          }
        }
        // The tabs of the view it was asked in move first, each with the draft it shows, and then
        // the drafts follow their files: a tab never sees its draft leave the path it is on.
        for (const changed of viewsOf(view, task)) {
          core.changeTabsOf(changed, (s) => ({
            open: s.open.map((file) => ({ ...file, path: move(file.path) })),
            active: s.active === null ? null : move(s.active),
            expanded: s.expanded.map(move),
          }));
        }
        drafts.move(task, path, destination);
        core.renamed(task, path, destination);
        if (!shown) return;
        for (const moved of loading) void core.readFile(moved);
        core.tellFolders();
        void core.loadFolder(parentOf(path));
        if (parentOf(destination) !== parentOf(path)) void core.loadFolder(parentOf(destination));
        for (const folder of get().expanded) if (covers(destination, folder)) void core.loadFolder(folder);
      }).finally(() => renaming.done());
    },

    async download(path) {
      const connection = deps.connection();
      if (!connection) return NOT_CONNECTED;
      try {
        deps.saveBlob(await connection.download(path), baseNameOf(path));
        return null;
      } catch (error) {
        return error instanceof TooLarge ? DOWNLOAD_TOO_LARGE : operationMessage(error);
      }
    },

    upload(folder, files) {
      const task = core.shownTask();
      return operation(async (connection) => {
        for (const file of files) {
          const path = joinPath(folder, file.name);
          await connection.upload(path, file);
          if (task !== core.shownTask()) continue;
          const open = core.fileState(path);
          if (open && !hasDraft(open)) void core.readFile(path);
        }
        if (task !== core.shownTask()) return;
        void core.loadFolder(folder);
        core.expand(folder);
      });
    },

    async takenNames(folder, names) {
      const connection = deps.connection();
      if (!connection) return { problem: NOT_CONNECTED };
      const wanted = new Set(names);
      const taken = new Set<string>();
      try {
        let cursor: string | undefined;
        let truncated = false;
        do {
          const listing = await connection.tree(folder, { depth: 1, ...(cursor !== undefined ? { cursor } : {}) });
          for (const entry of listing.entries) if (entry.type !== 'directory' && wanted.has(entry.name)) taken.add(entry.name);
          truncated = listing.truncated;
          cursor = listing.cursor;
        } while (cursor !== undefined);
        // A folder too large to list whole: ask the file itself.
        if (truncated) {
          for (const name of wanted) {
            if (taken.has(name)) continue;
            const found = await connection.read(joinPath(folder, name)).then(
              () => true,
              (error: unknown) => (error instanceof IdeFileError && error.status === 404 ? false : Promise.reject(error)),
            );
            if (found) taken.add(name);
          }
        }
      } catch (error) {
        if (error instanceof IdeFileError && error.status === 404) return { taken: [] };
        return { problem: operationMessage(error) };
      }
      return { taken: names.filter((name) => taken.has(name)) };
    },

    remove(path, isFolder) {
      const { view, task } = asked();
      return operation(async (connection) => {
        await connection.remove(path, { recursive: isFolder });
        for (const changed of viewsOf(view, task)) {
          core.changeTabsOf(changed, ({ open, active, expanded }) => {
            const rest = open.filter((file) => !covers(path, file.path));
            return {
              open: rest,
              active: active !== null && covers(path, active) ? (rest[rest.length - 1]?.path ?? null) : active,
              expanded: expanded.filter((folder) => !covers(path, folder)),
            };
          });
        }
        // What was typed into the removed files goes with them.
        for (const draft of drafts.of(task)) if (covers(path, draft.path)) drafts.clear(task, draft.path, draft.text);
        if (task !== core.shownTask()) return;
        core.tellFolders();
        void core.loadFolder(parentOf(path));
      });
    },
  };
}
