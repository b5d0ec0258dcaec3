import { Save, X } from 'lucide-react';
import { lazy, Suspense, useMemo, useState } from 'react';
import { cn } from '../../shell';
import { ConfirmDialog, EmptyState, IconButton, Spinner } from '../../shell/ui';
import { formatSize, TextButton } from '../ui';
import { fileBanner } from './banners';
import { editorStore, hasDraft, useEditorStore, type OpenFile, type TextFile } from './editorStore';
import { fileIconFor } from '../fileIcon';
import { baseNameOf } from './paths';

const CodeEditor = lazy(() => import('../editor/CodeEditor'));

function Tab({ file, active, onClose }: { file: OpenFile; active: boolean; onClose(): void }) {
  const name = baseNameOf(file.path);
  const unsaved = hasDraft(file.state);
  const saving = file.state.kind === 'text' && file.state.saving === true;
  const gone = file.state.kind === 'deleted' || (file.state.kind === 'text' && file.state.deletedOnDisk === true);
  const { icon: Icon, tint } = fileIconFor(name);
  return (
    <div
      role="tab"
      aria-selected={active}
      title={file.path}
      className={cn(
        'group flex h-8 max-w-52 shrink-0 cursor-pointer items-center gap-1.5 border-r border-border pr-1 pl-2.5 text-[13px] ',
        active ? 'bg-background text-foreground' : 'text-muted-foreground hover:text-foreground',
      )}
      onClick={() => editorStore().getState().activate(file.path)}
    >
      <Icon className={cn('size-3.5 shrink-0', tint)} aria-hidden />
      <span className={cn('truncate', gone && 'line-through')}>{name}</span>
      <button
        type="button"
        aria-label={unsaved ? `Close ${name} (unsaved changes)` : `Close ${name}`}
        className="relative inline-flex size-5 shrink-0 items-center justify-center rounded hover:bg-accent"
        onClick={(event) => {
          event.stopPropagation();
          onClose();
        }}
      >
        {saving ? (
          <Spinner className="size-3" />
        ) : unsaved ? (
          <>
            <span data-testid="unsaved" className="size-2 rounded-full bg-foreground/70 group-hover:hidden" />
            <X className="hidden size-3.5 group-hover:block" aria-hidden />
          </>
        ) : (
          <X className="size-3.5" aria-hidden />
        )}
      </button>
    </div>
  );
}

function Editor({ file, readOnly, openPaths }: { file: OpenFile; readOnly: boolean; openPaths: readonly string[] }) {
  const name = baseNameOf(file.path);
  const state = file.state;
  switch (state.kind) {
    case 'loading':
      return <EmptyState look="pane" title={`Opening ${name}…`} />;
    case 'tooLarge':
      return <EmptyState look="pane" title={state.binary ? `${name} is a binary file (${formatSize(state.size)}).` : `${name} is too large to show (${formatSize(state.size)}; the limit is 5 MB).`} />;
    case 'deleted':
      return <EmptyState look="pane" title={`${name} was deleted on disk.`} />;
    case 'error':
      return <EmptyState look="pane" title={`Couldn't open ${name}: ${state.message}`} />;
    case 'text':
      return (
        <Suspense fallback={<EmptyState look="pane" title={`Opening ${name}…`} />}>
          <CodeEditor
            path={file.path}
            value={state.draft ?? state.text}
            revision={state.revision}
            readOnly={readOnly}
            openPaths={openPaths}
            onChange={(path, text) => editorStore().getState().edit(path, text)}
            onSave={(path) => {
              if (!readOnly) void editorStore().getState().save(path);
            }}
          />
        </Suspense>
      );
  }
}

export function EditorPane({ readOnly, canWrite }: { readOnly: boolean; canWrite: boolean }) {
  const open = useEditorStore((s) => s.open);
  const active = useEditorStore((s) => s.active);
  const [closing, setClosing] = useState<string | null>(null);
  const openPaths = useMemo(() => open.map((file) => file.path), [open]);
  const current = open.find((file) => file.path === active) ?? null;
  const text: TextFile | null = current?.state.kind === 'text' ? current.state : null;
  const name = current ? baseNameOf(current.path) : '';
  const banner = current && current.state.kind === 'text' ? fileBanner(name, text, canWrite) : !canWrite && current ? fileBanner(name, null, canWrite) : null;
  const store = editorStore().getState();

  const close = (path: string) => {
    const file = open.find((f) => f.path === path);
    if (file && hasDraft(file.state)) setClosing(path);
    else store.closeFile(path);
  };

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex h-8 shrink-0 items-stretch border-b border-border bg-muted">
        <div role="tablist" aria-label="Open files" className="flex min-w-0 flex-1 overflow-x-auto">
          {open.map((file) => (
            <Tab key={file.path} file={file} active={file.path === active} onClose={() => close(file.path)} />
          ))}
        </div>
        {current && hasDraft(current.state) && !readOnly && (
          <IconButton label="Save" title="Save (Ctrl/Cmd+S)" className="m-0.5" disabled={text?.saving === true} onClick={() => void store.save(current.path)}>
            <Save className="size-4" />
          </IconButton>
        )}
      </div>
      {banner && current && (
        // Beside the chat the editor is narrow: there the actions go below the text, which then
        // has the whole width, instead of squeezing it into a column.
        <div role="alert" className="@container shrink-0 border-b border-border bg-amber-50 px-3 py-1.5 text-xs text-amber-900 dark:bg-amber-950/40 dark:text-amber-100">
          <div className="flex flex-col gap-1 @md:flex-row @md:items-center @md:gap-2">
            <span className="min-w-0 @md:flex-1">{banner.text}</span>
            {banner.actions.length > 0 && (
              <div className="flex shrink-0 flex-wrap justify-end gap-2">
                {banner.actions.map(({ action, label }) => (
                  <TextButton
                    key={label}
                    disabled={(action === 'overwrite' || action === 'save') && (readOnly || text?.saving === true)}
                    onClick={() => {
                      if (action === 'reload') store.reload(current.path);
                      else if (action === 'overwrite') void store.overwrite(current.path);
                      else if (action === 'save') void store.save(current.path);
                      else store.keepMine(current.path);
                    }}
                  >
                    {label}
                  </TextButton>
                ))}
              </div>
            )}
          </div>
        </div>
      )}
      <div className="min-h-0 flex-1">{current ? <Editor file={current} readOnly={readOnly} openPaths={openPaths} /> : <EmptyState look="pane" title="Select a file to view it." />}</div>
      {closing !== null && (
        <ConfirmDialog
          title="Discard unsaved changes?"
          description={`${baseNameOf(closing)} has changes that aren't saved. Closing it discards them.`}
          confirmLabel="Discard"
          compact
          destructive
          onOpenChange={(open) => !open && setClosing(null)}
          onConfirm={() => {
            store.closeFile(closing);
            setClosing(null);
          }}
        />
      )}
    </div>
  );
}
