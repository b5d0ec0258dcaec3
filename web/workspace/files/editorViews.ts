// The editor store's views: which workspace and task are shown, the views left before, the
// explorer's folders, the open tabs, the quick-open index, and the reports of changes on disk.
import { errorText, latestLoad } from '../../shell';
import type { FileChangeEvent } from '../connection/types';
import type { EditorCore } from './editorCore';
import { freshView, hasDraft, isText, taskOf, viewOf, without, type EditorState, type OpenFile, type WorkspaceSnapshot } from './editorState';
import { buildFileIndex } from './fileIndex';
import { covers, parentOf, reprefix } from './paths';

type ViewActions = Pick<
  EditorState,
  'use' | 'toggle' | 'openFile' | 'closeFile' | 'activate' | 'changed' | 'resync' | 'hasUnsaved' | 'hasUnkeptDrafts' | 'reset' | 'ensureIndex'
>;

/** A view's tabs as a snapshot keeps them: the drafts stay in the draft store alone. */
const withoutDrafts = (open: readonly OpenFile[]): OpenFile[] =>
  open.map((file) => (isText(file.state) && (file.state.draft !== undefined || file.state.heldInMemory !== undefined) ? { path: file.path, state: without(file.state, 'draft', 'heldInMemory') } : file));

/** A ready index's files after the reports of changes on disk: sorted, each once. */
function indexAfter(files: readonly string[], events: readonly FileChangeEvent[]): string[] {
  let next = [...files];
  for (const event of events) {
    if (event.kind === 'delete') next = next.filter((path) => !covers(event.path, path));
    if (event.kind === 'move' && event.from !== undefined) {
      const from = event.from;
      next = next.map((path) => (covers(from, path) ? reprefix(path, from, event.path) : path));
    }
    if ((event.kind === 'create' || event.kind === 'move') && !event.isDir && !next.includes(event.path)) next.push(event.path);
  }
  return [...new Set(next)].sort();
}

export function viewActions(core: EditorCore): ViewActions {
  const { get, set, deps, drafts } = core;
  // The quick-open index: a resync or another view overtakes a build under way, whose files are
  // from before it. Reports of changes that arrive during a build are applied to what it finds.
  const indexBuilds = latestLoad();
  let reportedDuringBuild: FileChangeEvent[] = [];
  const dropIndex = () => {
    indexBuilds.supersede();
    reportedDuringBuild = [];
    set({ index: { status: 'none' } });
  };

  return {
    use(workspaceId, roots, taskId = null) {
      const state = get();
      const view = viewOf(workspaceId, taskId);
      if (state.workspaceId === workspaceId && core.shownView() === view) {
        core.tellFolders();
        get().resync();
        return;
      }
      const snapshots: Record<string, WorkspaceSnapshot> = {};
      for (const [id, snapshot] of Object.entries(state.snapshots)) if (id !== view) snapshots[id] = snapshot;
      if (state.workspaceId !== null) {
        snapshots[core.shownView()] = {
          task: taskOf(state),
          roots: state.roots,
          index: state.index,
          folders: state.folders,
          expanded: state.expanded,
          open: withoutDrafts(state.open),
          active: state.active,
        };
      }
      core.leaveView();
      const task = taskOf({ workspaceId, taskId });
      const saved = state.snapshots[view];
      if (saved) {
        const { roots: savedRoots, index, folders, expanded, active } = saved;
        // A draft typed over another text than the one this view last read (in another view of
        // the task) waits for the file to be read again, to show over what the disk has now.
        const stale = (file: OpenFile) => {
          const draft = drafts.get(task, file.path);
          return draft !== undefined && isText(file.state) && draft.etag !== file.state.etag;
        };
        const open = saved.open.map((file): OpenFile => (stale(file) ? { path: file.path, state: { kind: 'loading' } } : core.withDraft(task, file)));
        set({ workspaceId, taskId, roots: savedRoots, index, folders, expanded, open, active, snapshots });
        core.tellFolders();
        // Reads every file without a draft again, those waiting above among them.
        get().resync();
        return;
      }
      // The task's drafts (kept from before a reload or a restart, or typed in another view of
      // the task) open again in their tabs.
      const kept = drafts.of(task).filter((draft) => roots.some((root) => covers(root, draft.path)));
      const open: OpenFile[] = kept.map((draft) => ({ path: draft.path, state: { kind: 'loading' } }));
      set({ workspaceId, taskId, roots: [...roots], ...freshView(), expanded: [...roots], open, active: open[open.length - 1]?.path ?? null, snapshots });
      core.tellFolders();
      for (const root of roots) void core.loadFolder(root);
      for (const file of open) void core.readFile(file.path);
    },

    toggle(folder) {
      if (get().expanded.includes(folder)) {
        set((s) => ({ expanded: s.expanded.filter((path) => path !== folder) }));
        core.tellFolders();
        return;
      }
      core.expand(folder);
    },

    openFile(path) {
      if (!core.fileState(path)) {
        set((s) => ({ open: [...s.open, { path, state: { kind: 'loading' } }] }));
        void core.readFile(path);
      }
      set({ active: path });
    },

    closeFile(path) {
      const { open, active } = get();
      const at = open.findIndex((file) => file.path === path);
      if (at < 0) return;
      const closed = open[at]?.state;
      const rest = open.filter((file) => file.path !== path);
      core.forgetRead(path);
      set({ open: rest, active: active === path ? (rest[at] ?? rest[rest.length - 1])?.path ?? null : active });
      // Closing a tab that shows a draft discards it (the pane asks first).
      if (isText(closed) && closed.draft !== undefined) drafts.clear(core.shownTask(), path, closed.draft);
    },

    activate: (path) => set({ active: path }),

    changed(events) {
      const { folders, index, open } = get();
      const reload = new Set<string>();
      for (const event of events) {
        for (const path of [event.path, event.from]) {
          if (path === undefined) continue;
          const parent = parentOf(path);
          if (folders[parent]) reload.add(parent);
        }
        if (folders[event.path]) reload.add(event.path);
      }
      for (const folder of reload) void core.loadFolder(folder);

      if (index.status === 'ready') {
        const files = indexAfter(index.files, events);
        if (files.length !== index.files.length || files.some((path, i) => path !== index.files[i])) set({ index: { status: 'ready', files, truncated: index.truncated } });
      } else if (index.status === 'building') {
        reportedDuringBuild.push(...events);
      }

      for (const file of open) {
        const gone = events.some(
          (event) => (event.kind === 'delete' && covers(event.path, file.path)) || (event.kind === 'move' && event.from !== undefined && covers(event.from, file.path)),
        );
        if (gone) {
          void core.diskChange(file.path, true);
          continue;
        }
        if (events.some((event) => event.path === file.path && !event.isDir)) void core.diskChange(file.path, false);
      }
    },

    resync(path) {
      const { folders, open } = get();
      for (const folder of Object.keys(folders)) if (path === undefined || covers(path, folder)) void core.loadFolder(folder);
      // Built again when it is next wanted (at once while a filter is typed).
      dropIndex();
      for (const file of open) {
        if ((path === undefined || covers(path, file.path)) && !hasDraft(file.state)) void core.readFile(file.path);
      }
    },

    hasUnsaved: () => get().open.some((file) => hasDraft(file.state)),
    hasUnkeptDrafts: () => drafts.hasUnkept(),

    reset() {
      core.leaveView();
      indexBuilds.supersede();
      drafts.forget();
      set({ workspaceId: null, taskId: null, roots: [], ...freshView(), snapshots: {} });
    },

    ensureIndex() {
      const { index, roots } = get();
      const connection = deps.connection();
      if (!connection || index.status === 'building' || index.status === 'ready') return;
      const workspace = core.viewGeneration();
      reportedDuringBuild = [];
      set({ index: { status: 'building' } });
      void indexBuilds.run(() => buildFileIndex(connection, roots), {
        apply: (built) => {
          if (workspace !== core.viewGeneration()) return;
          const files = reportedDuringBuild.length > 0 ? indexAfter(built.files, reportedDuringBuild) : built.files;
          reportedDuringBuild = [];
          set({ index: { status: 'ready', files, truncated: built.truncated } });
        },
        fail: (error) => {
          if (workspace === core.viewGeneration()) set({ index: { status: 'error', message: errorText(error) } });
        },
      });
    },
  };
}

/**
 * The shown view follows the draft store: a draft typed, saved or discarded in another view of the
 * same task, or in another page, shows at once (a change made elsewhere is read into the editor).
 */
export function followDrafts(core: EditorCore): () => void {
  return core.drafts.subscribe((change) => {
    if (change.task !== core.shownTask()) return;
    const file = core.get().open.find((f) => f.path === change.path);
    if (!file) return;
    const shown = core.withDraft(change.task, file);
    if (shown === file || !isText(shown.state)) return;
    const state = shown.state;
    core.setFile(change.path, () => (change.outside ? { ...state, revision: core.nextRevision() } : state));
  });
}
