// mcp.json in the page's own editor: read with its revision, saved only while the file still has
// it, a change made outside offered as Reload or Overwrite, and a discard prompt on close.
import { lazy, Suspense, useCallback, useEffect, useState } from 'react';
import { Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, Spinner, useTheme } from '../../shell';
import { ConfirmDialog, InlineError } from '../../shell/ui';
import { conflictOf, localMcpApi, mcpErrorText, type McpConfigFile, type McpFolder } from './localMcpApi';
import { insertExample, MCP_EXAMPLES, MCP_TEMPLATE, mcpWarnings, validateMcpText } from './mcpText';

const McpJsonEditor = lazy(() => import('./McpJsonEditor').then((m) => ({ default: m.McpJsonEditor })));

export const SAVED_NOTE = 'Changes reach new local tasks, and tasks you open again.';

export interface McpFileEditorSheetProps {
  open: boolean;
  folder: McpFolder;
  /** The folder's name when its own commands are not trusted (for the warning); null otherwise. */
  untrustedFolder: string | null;
  onClose(): void;
  onSaved(message: string): void;
}

type Conflict = { current: McpConfigFile };

/** The sheet's rule for Save: a text that passes the checks and differs from the base, or a new file. */
export function canSave(text: string, base: string, exists: boolean): boolean {
  return validateMcpText(text) === null && (text !== base || !exists);
}

export function McpFileEditorSheet({ open, folder, untrustedFolder, onClose, onSaved }: McpFileEditorSheetProps) {
  const { resolvedTheme } = useTheme();
  const [file, setFile] = useState<McpConfigFile | null>(null);
  const [readError, setReadError] = useState<string | null>(null);
  const [base, setBase] = useState('');
  const [text, setText] = useState('');
  const [revision, setRevision] = useState(0);
  const [saving, setSaving] = useState(false);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [conflict, setConflict] = useState<Conflict | null>(null);
  const [askDiscard, setAskDiscard] = useState(false);

  const take = useCallback((next: McpConfigFile) => {
    const shown = next.exists ? next.text : MCP_TEMPLATE;
    setFile(next);
    setBase(shown);
    setText(shown);
    setRevision((r) => r + 1);
    setConflict(null);
    setSaveError(null);
  }, []);

  useEffect(() => {
    if (!open) return;
    let live = true;
    localMcpApi.read(folder).then(
      (read) => live && take(read),
      (error: unknown) => live && setReadError(mcpErrorText(error, 'The file could not be read.')),
    );
    return () => {
      live = false;
    };
  }, [open, folder, take]);

  const problem = validateMcpText(text);
  const dirty = file !== null && text !== base;
  const saveOn = file !== null && !saving && canSave(text, base, file.exists);

  const save = async (overwrite?: McpConfigFile) => {
    if (!file) return;
    const target = overwrite ?? file;
    setSaving(true);
    setSaveError(null);
    try {
      const written = await localMcpApi.write(text, target.revision, folder);
      setFile(written);
      setBase(text);
      setConflict(null);
      onSaved(`Saved ${written.path}. Changes reach new local tasks.`);
    } catch (error) {
      const current = conflictOf(error);
      if (current) setConflict({ current });
      else setSaveError(mcpErrorText(error, 'The file could not be saved.'));
    } finally {
      setSaving(false);
    }
  };

  const close = () => {
    if (dirty) setAskDiscard(true);
    else onClose();
  };

  const title = `mcp.json · ${folder === null ? 'Global' : 'This folder'}`;
  const warnings = file ? mcpWarnings(text, untrustedFolder) : [];
  return (
    <Dialog open={open} onOpenChange={(next) => !next && close()}>
      <DialogContent className="flex max-h-[92vh] w-full max-w-3xl flex-col gap-3">
        <DialogHeader>
          <DialogTitle>{title}</DialogTitle>
          <DialogDescription>
            {file ? (
              <span className="font-mono text-[12px]">
                {file.path}
                {!file.exists && ' · new file, made when you save'}
              </span>
            ) : (
              'Reading the file…'
            )}
          </DialogDescription>
        </DialogHeader>
        {readError !== null && <InlineError>{readError}</InlineError>}
        {file === null && readError === null && <Spinner label="Reading mcp.json" />}
        {file !== null && (
          <>
            <div className="flex flex-wrap items-center gap-1.5">
              <span className="text-[12px] text-muted-foreground">Insert example:</span>
              {MCP_EXAMPLES.map((example) => (
                <Button
                  key={example.name}
                  size="sm"
                  variant="outline"
                  disabled={problem !== null}
                  onClick={() => {
                    setText(insertExample(text, example));
                    setRevision((r) => r + 1);
                  }}
                >
                  {example.label}
                </Button>
              ))}
            </div>
            <Suspense fallback={<div className="h-[420px] animate-pulse rounded-md bg-muted" aria-label="Loading the editor" />}>
              <McpJsonEditor path={file.path} value={text} revision={revision} dark={resolvedTheme === 'dark'} onChange={setText} onSave={() => saveOn && void save()} />
            </Suspense>
            {problem !== null && <InlineError>{`${problem} Saving is off until it is fixed.`}</InlineError>}
            {warnings.map((w) => (
              <p key={w} className="text-[12px] text-amber-700 dark:text-amber-400">
                {w}
              </p>
            ))}
            {conflict && (
              <div role="alert" className="flex flex-wrap items-center gap-2 rounded-md border border-amber-500/40 bg-amber-500/10 p-3 text-[13px]">
                <span className="flex-1">
                  {conflict.current.exists ? 'The file was changed outside the app since you opened it.' : 'The file was deleted outside the app since you opened it.'}
                </span>
                <Button size="sm" variant="outline" onClick={() => take(conflict.current)}>
                  Reload (lose my changes)
                </Button>
                <Button size="sm" onClick={() => void save(conflict.current)}>
                  Overwrite
                </Button>
              </div>
            )}
            {saveError !== null && <InlineError>{saveError}</InlineError>}
            <p className="text-[12px] text-muted-foreground">{SAVED_NOTE}</p>
          </>
        )}
        <DialogFooter className="gap-2">
          <Button variant="ghost" className="mr-auto" onClick={() => void localMcpApi.open(folder).catch(() => {})}>
            Open in your editor
          </Button>
          <Button variant="outline" onClick={close}>
            Close
          </Button>
          <Button disabled={!saveOn} onClick={() => void save()}>
            {saving ? 'Saving…' : 'Save'}
          </Button>
        </DialogFooter>
        <ConfirmDialog
          open={askDiscard}
          title="Discard your changes?"
          description="The changes to mcp.json are not saved."
          confirmLabel="Discard"
          cancelLabel="Keep editing"
          destructive
          onConfirm={() => {
            setAskDiscard(false);
            onClose();
          }}
          onOpenChange={(next) => !next && setAskDiscard(false)}
        />
      </DialogContent>
    </Dialog>
  );
}
