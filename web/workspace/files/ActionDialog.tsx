import { Dialog } from 'radix-ui';
import { useEffect, useRef, useState } from 'react';
import { TextButton } from '../ui';

export type ExplorerAction =
  | { kind: 'newFile'; folder: string }
  | { kind: 'newFolder'; folder: string }
  | { kind: 'rename'; path: string; name: string; parent: string }
  | { kind: 'delete'; path: string; name: string; isFolder: boolean };

export function ActionDialog({ action, onClose, run }: { action: ExplorerAction; onClose(): void; run(action: ExplorerAction, name: string): Promise<string | null> }) {
  const [name, setName] = useState(action.kind === 'rename' ? action.name : '');
  const [message, setMessage] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const input = useRef<HTMLInputElement>(null);

  useEffect(() => {
    const field = input.current;
    if (!field || action.kind !== 'rename') return;
    const dot = action.name.lastIndexOf('.');
    field.setSelectionRange(0, dot > 0 ? dot : action.name.length);
  }, [action]);

  const title =
    action.kind === 'newFile' ? 'New file' : action.kind === 'newFolder' ? 'New folder' : action.kind === 'rename' ? 'Rename' : `Delete ${action.name}?`;
  const text =
    action.kind === 'newFile' || action.kind === 'newFolder'
      ? `In ${action.folder}`
      : action.kind === 'rename'
        ? `In ${action.parent || '/'}`
        : action.isFolder
          ? `The folder and everything in it are deleted from the workspace. ${action.path}`
          : `The file is deleted from the workspace. ${action.path}`;
  const confirm = action.kind === 'delete' ? 'Delete' : action.kind === 'rename' ? 'Rename' : 'Create';

  const submit = async () => {
    if (busy) return;
    setBusy(true);
    const problem = await run(action, name);
    setBusy(false);
    if (problem === null) onClose();
    else setMessage(problem);
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content className="fixed top-1/2 left-1/2 z-50 w-[min(26rem,92vw)] -translate-x-1/2 -translate-y-1/2 rounded-lg border border-border bg-popover p-4 text-[13px] text-popover-foreground shadow-xl">
          <form
            onSubmit={(event) => {
              event.preventDefault();
              void submit();
            }}
          >
            <Dialog.Title className="text-base font-semibold">{title}</Dialog.Title>
            <Dialog.Description className="mt-1 break-all text-muted-foreground">{text}</Dialog.Description>
            {action.kind !== 'delete' && (
              <input
                ref={input}
                autoFocus
                aria-label="Name"
                className="mt-3 block w-full rounded-md border border-input bg-transparent px-2 py-1.5 font-mono text-[13px] outline-none focus:border-ring"
                placeholder={action.kind === 'newFolder' ? 'folder or path/to/folder' : 'name.ts or path/to/name.ts'}
                value={name}
                onChange={(event) => setName(event.target.value)}
              />
            )}
            {message && (
              <p role="alert" className="mt-2 text-red-700 dark:text-red-400">
                {message}
              </p>
            )}
            <div className="mt-4 flex justify-end gap-2">
              <TextButton onClick={onClose}>Cancel</TextButton>
              <TextButton type="submit" tone={action.kind === 'delete' ? 'danger' : 'primary'} disabled={busy}>
                {confirm}
              </TextButton>
            </div>
          </form>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
