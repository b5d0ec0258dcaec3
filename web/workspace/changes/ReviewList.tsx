import { X } from 'lucide-react';
import { EmptyState, IconButton } from '../../shell/ui';
import { TextButton } from '../ui';
import { prefillComposer } from '../../shell';
import { reviewPromptText } from './pullRequest';
import type { ReviewComment } from './types';

export function ReviewList({ comments, onRemove, onClear }: { comments: ReviewComment[]; onRemove(id: string): void; onClear(): void }) {
  if (comments.length === 0) {
    return <EmptyState look="pane" title="No review comments yet." text="In the diff, click + beside a line to comment on it." />;
  }
  return (
    <section aria-label="Review comments" className="flex h-full min-h-0 flex-col">
      <ul className="min-h-0 flex-1 divide-y divide-border overflow-auto">
        {comments.map((comment) => (
          <li key={comment.id} className="flex items-start gap-2 px-3 py-2 text-[13px]">
            <div className="min-w-0 flex-1">
              <p className="truncate font-mono text-xs text-muted-foreground">
                {comment.filePath} · {comment.lineType === 'removed' ? 'old line' : 'line'} {comment.lineNumber}
              </p>
              <p className="whitespace-pre-wrap break-words">{comment.comment}</p>
            </div>
            <IconButton label="Remove comment" onClick={() => onRemove(comment.id)}>
              <X className="size-3.5" />
            </IconButton>
          </li>
        ))}
      </ul>
      <div className="flex justify-end gap-2 border-t border-border p-2">
        <TextButton onClick={onClear}>Clear</TextButton>
        <TextButton
          tone="primary"
          onClick={() => {
            prefillComposer(reviewPromptText(comments));
            onClear();
          }}
        >
          Send review to the agent
        </TextButton>
      </div>
    </section>
  );
}
