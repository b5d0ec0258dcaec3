import { useVirtualizer } from '@tanstack/react-virtual';
import { ChevronDown, ChevronRight, Ellipsis, FilePlus, Folder, FolderOpen, FolderPlus, Link } from 'lucide-react';
import { ContextMenu, DropdownMenu } from 'radix-ui';
import { useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { cn } from '../../shell';
import { ConfirmDialog, IconButton, Spinner } from '../../shell/ui';
import { SearchField } from '../ui';
import { ActionDialog, type ExplorerAction } from './ActionDialog';
import { editorStore, useEditorStore } from './editorStore';
import { explorerRows, type ExplorerRoot, type ExplorerRow } from './explorerRows';
import { fileIconFor } from '../fileIcon';
import { INDEX_LIMIT, quickOpenMatches } from './fileIndex';
import { parentOf, relativeTo } from './paths';

const ROW_HEIGHT = 28;
const indent = (depth: number) => 6 + 12 * depth;

type Status = { text: string; error: boolean } | null;

interface MenuItem {
  label: string;
  disabled?: boolean;
  run(): void;
}

/** Files picked for a folder whose names some of its files already have. */
export interface PendingUpload {
  folder: string;
  files: File[];
  taken: string[];
}

const uploadingText = (files: readonly File[]) => (files.length === 1 ? `Uploading ${files[0]?.name ?? ''}…` : `Uploading ${String(files.length)} files…`);
const uploadedText = (files: readonly File[]) => (files.length === 1 ? `Uploaded ${files[0]?.name ?? ''}` : `Uploaded ${String(files.length)} files`);

/** Uploads `files` into `folder`, saying how it went. */
function uploadNow(folder: string, files: File[], say: (status: Status) => void): void {
  say({ text: uploadingText(files), error: false });
  void editorStore()
    .getState()
    .upload(folder, files)
    .then((problem) => say(problem === null ? { text: uploadedText(files), error: false } : { text: `Couldn't upload: ${problem}`, error: true }));
}

/** Asks for files for `folder`; names a file there already has are put to `ask` before anything is replaced. */
function pickAndUpload(folder: string, say: (status: Status) => void, ask: (pending: PendingUpload) => void): void {
  const input = document.createElement('input');
  input.type = 'file';
  input.multiple = true;
  input.addEventListener('change', () => {
    const files = [...(input.files ?? [])];
    if (files.length === 0) return;
    void editorStore()
      .getState()
      .takenNames(
        folder,
        files.map((file) => file.name),
      )
      .then((answer) => {
        if ('problem' in answer) say({ text: `Couldn't upload: ${answer.problem}`, error: true });
        else if (answer.taken.length > 0) ask({ folder, files, taken: answer.taken });
        else uploadNow(folder, files, say);
      });
  });
  input.click();
}

/** The question before an upload replaces files: the names, the folder, "Cancel" and "Overwrite". */
function ReplaceDialog({ pending, onDone, say }: { pending: PendingUpload; onDone(): void; say(status: Status): void }) {
  const [first] = pending.taken;
  const one = pending.taken.length === 1 && first !== undefined;
  return (
    <ConfirmDialog
      title={one ? `Overwrite ${first}?` : `Overwrite ${String(pending.taken.length)} files?`}
      description={one ? `${first} already exists in ${pending.folder}. Uploading replaces it.` : `${pending.taken.join(', ')} already exist in ${pending.folder}. Uploading replaces them.`}
      confirmLabel="Overwrite"
      compact
      destructive
      onOpenChange={(open) => !open && onDone()}
      onConfirm={() => {
        onDone();
        uploadNow(pending.folder, pending.files, say);
      }}
    />
  );
}

interface RowActions {
  act(action: ExplorerAction): void;
  say(status: Status): void;
  ask(pending: PendingUpload): void;
}

function menuItems(row: Extract<ExplorerRow, { kind: 'entry' }>, readOnly: boolean, { act, say, ask }: RowActions): MenuItem[] {
  const { entry, isRoot, root } = row;
  const isFolder = entry.type === 'directory';
  const folder = isFolder ? entry.path : parentOf(entry.path);
  const copy = (text: string, done: string) => {
    navigator.clipboard.writeText(text).then(
      () => say({ text: done, error: false }),
      () => say({ text: 'The browser refused access to the clipboard.', error: true }),
    );
  };
  const items: MenuItem[] = [
    { label: 'New file…', disabled: readOnly, run: () => act({ kind: 'newFile', folder }) },
    { label: 'New folder…', disabled: readOnly, run: () => act({ kind: 'newFolder', folder }) },
    { label: 'Upload files…', disabled: readOnly, run: () => pickAndUpload(folder, say, ask) },
    { label: 'Copy path', run: () => copy(entry.path, 'Copied path') },
  ];
  if (!isRoot) {
    const relative = relativeTo(root, entry.path);
    items.push({ label: 'Copy relative path', run: () => copy(relative, `Copied ${relative}`) });
  }
  if (entry.type === 'file') {
    items.push({
      label: 'Download',
      run: () => {
        say({ text: `Downloading ${entry.name}…`, error: false });
        void editorStore()
          .getState()
          .download(entry.path)
          // The notice stays its 2 s; only a failure replaces it.
          .then((problem) => {
            if (problem !== null) say({ text: `Couldn't download: ${problem}`, error: true });
          });
      },
    });
  }
  if (!isRoot) {
    items.push({ label: 'Rename…', disabled: readOnly, run: () => act({ kind: 'rename', path: entry.path, name: entry.name, parent: parentOf(entry.path) }) });
    items.push({ label: 'Delete…', disabled: readOnly, run: () => act({ kind: 'delete', path: entry.path, name: entry.name, isFolder }) });
  }
  return items;
}

const itemClass = 'cursor-pointer rounded px-2 py-1.5 outline-none data-[disabled]:cursor-default data-[disabled]:opacity-40 data-[highlighted]:bg-accent';
const menuClass = 'z-50 min-w-44 rounded-md border border-border bg-popover p-1 text-[13px] text-popover-foreground shadow-lg';

function EntryRow({ row, active, readOnly, actions }: { row: Extract<ExplorerRow, { kind: 'entry' }>; active: boolean; readOnly: boolean; actions: RowActions }) {
  const { entry } = row;
  const store = editorStore().getState();
  const isFolder = entry.type === 'directory';
  const items = menuItems(row, readOnly, actions);
  const { icon: FileIconView, tint } = fileIconFor(entry.name);
  const Chevron = row.expanded ? ChevronDown : ChevronRight;
  const open = () => {
    if (isFolder) {
      store.toggle(entry.path);
    } else {
      store.openFile(entry.path);
    }
  };
  const tooltip = entry.type === 'symlink' ? `${entry.path} → ${entry.target ?? ''}` : entry.path;
  return (
    <ContextMenu.Root>
      <ContextMenu.Trigger asChild>
        <div
          role="treeitem"
          aria-selected={active}
          {...(isFolder ? { 'aria-expanded': row.expanded } : {})}
          tabIndex={-1}
          title={tooltip}
          className={cn(
            'group flex h-7 cursor-pointer items-center gap-1.5 pr-1 text-[13px] hover:bg-accent',
            active && 'bg-accent',
            entry.heavy && 'text-muted-foreground/70',
            row.isRoot && 'font-medium',
          )}
          style={{ paddingLeft: indent(row.depth) }}
          onClick={open}
          onKeyDown={(event) => {
            if (event.key === 'Enter') open();
          }}
        >
          {isFolder ? <Chevron className="size-3.5 shrink-0 text-muted-foreground" aria-hidden /> : <span className="w-3.5 shrink-0" />}
          {isFolder ? (
            row.expanded ? (
              <FolderOpen className="size-4 shrink-0 text-muted-foreground" aria-hidden />
            ) : (
              <Folder className="size-4 shrink-0 text-muted-foreground" aria-hidden />
            )
          ) : entry.type === 'symlink' ? (
            <Link className="size-4 shrink-0 text-muted-foreground" aria-hidden />
          ) : (
            <FileIconView className={cn('size-4 shrink-0', tint)} aria-hidden />
          )}
          <span className="min-w-0 flex-1 truncate">{entry.name}</span>
          <DropdownMenu.Root>
            <DropdownMenu.Trigger asChild>
              <button
                type="button"
                aria-label={`Actions for ${entry.name}`}
                className="invisible inline-flex size-6 items-center justify-center rounded text-muted-foreground group-hover:visible hover:bg-accent focus:visible data-[state=open]:visible"
                onClick={(event) => event.stopPropagation()}
              >
                <Ellipsis className="size-3.5" />
              </button>
            </DropdownMenu.Trigger>
            <DropdownMenu.Portal>
              <DropdownMenu.Content align="end" className={menuClass}>
                {items.map((item) => (
                  <DropdownMenu.Item key={item.label} className={itemClass} disabled={item.disabled ?? false} onSelect={item.run}>
                    {item.label}
                  </DropdownMenu.Item>
                ))}
              </DropdownMenu.Content>
            </DropdownMenu.Portal>
          </DropdownMenu.Root>
        </div>
      </ContextMenu.Trigger>
      <ContextMenu.Portal>
        <ContextMenu.Content className={menuClass}>
          {items.map((item) => (
            <ContextMenu.Item key={item.label} className={itemClass} disabled={item.disabled ?? false} onSelect={item.run}>
              {item.label}
            </ContextMenu.Item>
          ))}
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}

function Tree({ roots, readOnly, actions }: { roots: ExplorerRoot[]; readOnly: boolean; actions: RowActions }) {
  const folders = useEditorStore((s) => s.folders);
  const expanded = useEditorStore((s) => s.expanded);
  const active = useEditorStore((s) => s.active);
  const rows = useMemo(() => explorerRows(roots, folders, expanded), [roots, folders, expanded]);
  const scroller = useRef<HTMLDivElement>(null);
  // eslint-disable-next-line react-hooks/incompatible-library -- the virtualizer's functions are not memoised; nothing here caches them
  const virtual = useVirtualizer({ count: rows.length, getScrollElement: () => scroller.current, estimateSize: () => ROW_HEIGHT, overscan: 12 });
  return (
    <div ref={scroller} className="min-h-0 flex-1 overflow-auto py-1">
      <div role="tree" aria-label="Workspace files" className="relative w-full" style={{ height: virtual.getTotalSize() }}>
        {virtual.getVirtualItems().map((item) => {
          const row = rows[item.index];
          if (!row) return null;
          let content: ReactNode;
          if (row.kind === 'entry') content = <EntryRow row={row} active={!row.isRoot && row.entry.path === active} readOnly={readOnly} actions={actions} />;
          else if (row.kind === 'loading') {
            content = (
              <div className="flex h-7 items-center gap-1.5 text-xs text-muted-foreground" style={{ paddingLeft: indent(row.depth) + 18 }}>
                <Spinner className="size-3.5" />
                Loading…
              </div>
            );
          } else if (row.kind === 'error') {
            content = (
              <div className="flex h-7 items-center truncate text-xs text-red-700 dark:text-red-400" style={{ paddingLeft: indent(row.depth) + 18 }} title={row.message}>
                {row.message}
              </div>
            );
          } else {
            content = (
              <div className="flex h-7 items-center text-xs text-muted-foreground italic" style={{ paddingLeft: indent(row.depth) + 18 }}>
                More entries than the explorer lists
              </div>
            );
          }
          return (
            <div key={row.key} className="absolute left-0 w-full" style={{ top: item.start, height: ROW_HEIGHT }}>
              {content}
            </div>
          );
        })}
      </div>
    </div>
  );
}

function Matches({ roots, filter, cursor, setCursor, onOpen }: { roots: ExplorerRoot[]; filter: string; cursor: number; setCursor(n: number): void; onOpen(path: string): void }) {
  const index = useEditorStore((s) => s.index);
  if (index.status === 'none' || index.status === 'building') {
    return (
      <p className="flex items-center gap-2 px-3 py-3 text-xs text-muted-foreground">
        <Spinner className="size-3.5" />
        Indexing files…
      </p>
    );
  }
  if (index.status === 'error') return <p className="px-3 py-3 text-xs text-red-700 dark:text-red-400">Couldn&apos;t index the files: {index.message}</p>;
  const matches = quickOpenMatches(
    index.files,
    roots.map((r) => r.path),
    filter,
  );
  return (
    <div className="min-h-0 flex-1 overflow-auto py-1">
      {matches.length === 0 ? (
        <p className="px-3 py-3 text-xs text-muted-foreground">No files match.</p>
      ) : (
        <ul role="listbox" aria-label="Matching files">
          {matches.map((match, i) => {
            const { icon: Icon, tint } = fileIconFor(match.name);
            const folder = parentOf(match.relative);
            return (
              <li
                key={match.path}
                role="option"
                aria-selected={i === cursor}
                className={cn('flex h-7 cursor-pointer items-center gap-1.5 px-2 text-[13px] hover:bg-accent', i === cursor && 'bg-accent')}
                onMouseEnter={() => setCursor(i)}
                onClick={() => onOpen(match.path)}
              >
                <Icon className={cn('size-4 shrink-0', tint)} aria-hidden />
                <span className="truncate">{match.name}</span>
                {folder !== '' && <span className="min-w-0 truncate text-xs text-muted-foreground">{folder}</span>}
              </li>
            );
          })}
        </ul>
      )}
      {index.truncated && <p className="px-3 py-2 text-xs text-muted-foreground">Only the first {INDEX_LIMIT.toLocaleString()} files are searched.</p>}
    </div>
  );
}

export function Explorer({ roots, readOnly }: { roots: ExplorerRoot[]; readOnly: boolean }) {
  const [filter, setFilter] = useState('');
  const [cursor, setCursor] = useState(0);
  const [action, setAction] = useState<ExplorerAction | null>(null);
  const [status, setStatus] = useState<Status>(null);
  const [replacing, setReplacing] = useState<PendingUpload | null>(null);
  const index = useEditorStore((s) => s.index);
  const filtering = filter.trim() !== '';
  // A resync or a reconnect drops the index (its files may be out of date): while a filter is
  // typed it is built again at once, so the matches come back without the filter being edited.
  const indexDropped = index.status === 'none';
  useEffect(() => {
    if (filtering && indexDropped) editorStore().getState().ensureIndex();
  }, [filtering, indexDropped]);

  useEffect(() => {
    if (!status) return;
    const timer = setTimeout(() => setStatus(null), status.error ? 5000 : 2000);
    return () => clearTimeout(timer);
  }, [status]);

  const matchList = () =>
    index.status === 'ready'
      ? quickOpenMatches(
          index.files,
          roots.map((r) => r.path),
          filter,
        )
      : [];
  const openMatch = (path: string) => editorStore().getState().openFile(path);
  const firstRoot = roots[0]?.path;

  const run = (a: ExplorerAction, name: string): Promise<string | null> => {
    const store = editorStore().getState();
    switch (a.kind) {
      case 'newFile':
        return store.createFile(a.folder, name);
      case 'newFolder':
        return store.createFolder(a.folder, name);
      case 'rename':
        return store.rename(a.path, name);
      case 'delete':
        return store.remove(a.path, a.isFolder);
    }
  };

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex items-center gap-1 border-b border-border px-2 py-1.5">
        <SearchField
          label="Filter files"
          clearLabel="Clear filter"
          value={filter}
          onChange={(value) => {
            setFilter(value);
            setCursor(0);
            if (value.trim() !== '') editorStore().getState().ensureIndex();
          }}
          onKeyDown={(event) => {
            if (event.key === 'ArrowDown') {
              event.preventDefault();
              setCursor(Math.min(cursor + 1, Math.max(0, matchList().length - 1)));
            } else if (event.key === 'ArrowUp') {
              event.preventDefault();
              setCursor(Math.max(0, cursor - 1));
            } else if (event.key === 'Enter') {
              const match = matchList()[cursor];
              if (match) openMatch(match.path);
            }
          }}
        />
        <IconButton label="New file" disabled={readOnly || firstRoot === undefined} onClick={() => firstRoot && setAction({ kind: 'newFile', folder: firstRoot })}>
          <FilePlus className="size-4" />
        </IconButton>
        <IconButton label="New folder" disabled={readOnly || firstRoot === undefined} onClick={() => firstRoot && setAction({ kind: 'newFolder', folder: firstRoot })}>
          <FolderPlus className="size-4" />
        </IconButton>
      </div>
      {filtering ? (
        <Matches roots={roots} filter={filter} cursor={cursor} setCursor={setCursor} onOpen={openMatch} />
      ) : (
        <Tree roots={roots} readOnly={readOnly} actions={{ act: setAction, say: setStatus, ask: setReplacing }} />
      )}
      {status && (
        <p role="status" className={cn('shrink-0 truncate border-t border-border px-3 py-1 text-xs ', status.error ? 'text-red-700 dark:text-red-400' : 'text-muted-foreground')}>
          {status.text}
        </p>
      )}
      {action && <ActionDialog action={action} onClose={() => setAction(null)} run={run} />}
      {replacing && <ReplaceDialog pending={replacing} onDone={() => setReplacing(null)} say={setStatus} />}
    </div>
  );
}
