import { useState } from 'react';
import type { TaskRow } from '../api/taskRow';
import { Button } from '../ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../ui/dialog';
import { deleteFailureText } from './actions';

export function deleteTaskText(task: Pick<TaskRow, 'title' | 'runtime'>): string {
  return task.runtime === 'local'
    ? `“${task.title}” and its history are removed from this computer. Files in the folder are not changed.`
    : `“${task.title}” is deleted with its history, workspace and attachments. Branches and pull requests it pushed are not changed.`;
}

export interface DeleteTaskDialogProps {
  task: TaskRow | null;
  onClose(): void;
  onDelete(id: string): Promise<unknown>;
  onDeleted(task: TaskRow): void;
}

/** Asks before deleting; stays open (and cannot be dismissed) while the deletion runs. */
export function DeleteTaskDialog({ task, onClose, onDelete, onDeleted }: DeleteTaskDialogProps) {
  const [pending, setPending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [shownFor, setShownFor] = useState<string | null>(null);
  if ((task?.id ?? null) !== shownFor) {
    setShownFor(task?.id ?? null);
    setError(null);
    setPending(false);
  }

  const close = () => {
    if (!pending) onClose();
  };

  const confirm = async () => {
    if (!task || pending) return;
    setPending(true);
    setError(null);
    try {
      await onDelete(task.id);
      setPending(false);
      onDeleted(task);
    } catch (failure) {
      setPending(false);
      setError(deleteFailureText(failure));
    }
  };

  return (
    <Dialog open={task !== null} onOpenChange={(open) => !open && close()}>
      <DialogContent
        showClose={false}
        onEscapeKeyDown={(event) => pending && event.preventDefault()}
        onPointerDownOutside={(event) => pending && event.preventDefault()}
        onInteractOutside={(event) => pending && event.preventDefault()}
      >
        <DialogHeader>
          <DialogTitle>Delete task?</DialogTitle>
          <DialogDescription>{task ? deleteTaskText(task) : ''}</DialogDescription>
        </DialogHeader>
        {error && (
          <p role="alert" className="rounded-md bg-destructive/10 px-3 py-2 text-[13px] text-destructive">
            {error}
          </p>
        )}
        <DialogFooter>
          <Button variant="outline" disabled={pending} onClick={close}>
            Cancel
          </Button>
          <Button variant="destructive" disabled={pending} onClick={() => void confirm()}>
            {pending ? 'Deleting…' : 'Delete task'}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
