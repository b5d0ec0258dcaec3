import { Columns2, Rows2, TextWrap } from 'lucide-react';
import { lazy, Suspense, useState } from 'react';
import { cn } from '../../shell';
import { EmptyState, IconButton, Spinner } from '../../shell/ui';
import { diffStore, sidesKey, useDiffStore } from './diffStore';
import { LineCounts, StatusLetter } from './StatusLetter';
import { splitFileKey, type ChangedFileEntry, type ReviewComment } from './types';

const MonacoDiff = lazy(() => import('./MonacoDiff'));

function Loading({ label }: { label: string }) {
  return (
    <div className="flex h-full items-center justify-center">
      <Spinner label={label} className="size-5" />
    </div>
  );
}

export function DiffView({ entry }: { entry: ChangedFileEntry | null }) {
  const selected = useDiffStore((s) => s.selectedFile);
  const sides = useDiffStore((s) => (s.selectedFile === null ? undefined : s.fileSides[sidesKey(s.selectedFile)]));
  const viewMode = useDiffStore((s) => s.viewMode);
  const allComments = useDiffStore((s) => s.reviewComments);
  const [wordWrap, setWordWrap] = useState(true);
  if (selected === null) return <EmptyState look="pane" title="Select a file to see its changes." />;
  const { slug, path } = splitFileKey(selected);
  const comments = allComments.filter((c: ReviewComment) => c.repoSlug === slug && c.filePath === path && c.scope === 'changes');
  const at = path.lastIndexOf('/');
  const folder = at >= 0 ? path.slice(0, at + 1) : '';
  const name = path.slice(at + 1);
  const sideBySide = viewMode === 'split';

  let content;
  if (!sides || sides.status === 'loading') content = <Loading label="Loading the change" />;
  else if (sides.status === 'error') content = <EmptyState look="pane" title={sides.message} />;
  else if (sides.sides.kind === 'binary') content = <EmptyState look="pane" title="A binary file: its change can't be shown." />;
  else if (sides.sides.kind === 'empty') content = <EmptyState look="pane" title="Only the file's mode changed." />;
  else {
    content = (
      <Suspense fallback={<Loading label="Loading the change" />}>
        <MonacoDiff
          path={path}
          original={sides.sides.original}
          modified={sides.sides.modified}
          sideBySide={sideBySide}
          wordWrap={wordWrap}
          comments={comments}
          onAddComment={(comment) => diffStore().getState().addReviewComment({ ...comment, repoSlug: slug, filePath: path, scope: 'changes' })}
          onRemoveComment={(id) => diffStore().getState().removeReviewComment(id)}
        />
      </Suspense>
    );
  }

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex h-9 shrink-0 items-center gap-2 border-b border-border px-3 text-[13px]">
        <StatusLetter status={entry?.status} />
        <span className="min-w-0 flex-1 truncate" title={path}>
          <span className="text-muted-foreground">{folder}</span>
          <span className={cn('font-medium', entry?.status === 'D' && 'line-through')}>{name}</span>
        </span>
        {entry && !entry.binary && <LineCounts additions={entry.additions} deletions={entry.deletions} />}
        <IconButton label="Word wrap" aria-pressed={wordWrap} className={cn(wordWrap && 'bg-accent')} onClick={() => setWordWrap(!wordWrap)}>
          <TextWrap className="size-4" />
        </IconButton>
        <IconButton label={sideBySide ? 'Show inline' : 'Show side by side'} onClick={() => diffStore().getState().setViewMode(sideBySide ? 'unified' : 'split')}>
          {sideBySide ? <Rows2 className="size-4" /> : <Columns2 className="size-4" />}
        </IconButton>
      </div>
      <div className="min-h-0 flex-1">{content}</div>
    </div>
  );
}
