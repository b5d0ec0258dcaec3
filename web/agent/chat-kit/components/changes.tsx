import { memo, useMemo, useState } from 'react';
import { useChatRenderContext } from '../ChatProvider';
import { Collapsible, cx, onActivateKey } from '../elements';
import { lineDiff } from '../lineDiff';
import type { ChangedFile, EditPillPart, EditStatus, FileChangesSummaryPart, InlineDiffPart, TurnPillsPart, WorkspaceEditPart } from '../types';
import { ProgressStep } from './tools';

const STATUS_MARK: Record<EditStatus, string> = { created: '+', modified: '✓', deleted: '×', renamed: '→' };

const lastSegment = (path: string) => path.replace(/\\/g, '/').split('/').filter(Boolean).pop() ?? path;

export function EditPill({ part }: { part: Omit<EditPillPart, 'kind'> }) {
  const { callbacks } = useChatRenderContext();
  const name = lastSegment(part.path);
  const open = () => callbacks.onFileOpen?.(part.path);
  return (
    <span
      className={cx('ac-edit-pill', part.compact && 'ac-edit-pill--compact', `ac-edit-pill--${part.status}`)}
      data-testid="edit-pill"
      role="button"
      tabIndex={0}
      aria-label={`${name}: ${String(part.added)} added, ${String(part.removed)} removed`}
      onClick={open}
      onKeyDown={onActivateKey(open)}
      title={part.path}
    >
      <span className="ac-edit-pill__status-icon">{STATUS_MARK[part.status]}</span>
      <span className="ac-edit-pill__filename">{name}</span>
      {!part.compact && (
        <>
          <span className="ac-edit-pill__added">+{part.added}</span>
          <span className="ac-edit-pill__removed">-{part.removed}</span>
        </>
      )}
      {part.progress !== undefined && (
        <span className="ac-edit-pill__progress" style={{ width: `${String(Math.max(0, Math.min(100, part.progress)))}%` }} />
      )}
    </span>
  );
}

function totals(files: ChangedFile[]) {
  return files.reduce((t, f) => ({ added: t.added + f.added, removed: t.removed + f.removed }), { added: 0, removed: 0 });
}

export function FileChangesSummary({ part }: { part: FileChangesSummaryPart }) {
  const { callbacks } = useChatRenderContext();
  const [open, setOpen] = useState(false);
  const { added, removed } = totals(part.files);
  const title = `Changed ${String(part.files.length)} ${part.files.length === 1 ? 'file' : 'files'}`;
  return (
    <div data-testid="file-changes-summary">
      <Collapsible className="ac-file-changes-summary" title={title} titleText={title} open={open} onToggle={() => setOpen((o) => !o)} subtitle={`+${String(added)} -${String(removed)}`} icon="file">
        <ul className="ac-file-changes-summary__list">
          {part.files.map((file) => {
            const openFile = () => callbacks.onFileOpen?.(file.path);
            return (
              <li key={file.path} className="ac-file-changes-summary__row" role="button" tabIndex={0} onClick={openFile} onKeyDown={onActivateKey(openFile)} title={file.path}>
                <span className="ac-file-changes-summary__name">{file.path}</span>
                <span className="ac-file-changes-summary__added">+{file.added}</span>
                <span className="ac-file-changes-summary__removed">-{file.removed}</span>
              </li>
            );
          })}
        </ul>
      </Collapsible>
    </div>
  );
}

export function TurnPills({ part }: { part: TurnPillsPart }) {
  const { added, removed } = totals(part.files);
  return (
    <details className="ac-turn-pills" data-testid="turn-pills">
      <summary>
        {part.label}
        <span className="ac-turn-pills__counts">
          <span className="ac-turn-pills__insertions">+{added}</span> <span className="ac-turn-pills__deletions">-{removed}</span>
        </span>
      </summary>
      <div className="ac-attachments-row">
        {part.files.map((file) => (
          <EditPill key={file.path} part={{ path: file.path, status: file.status ?? 'modified', added: file.added, removed: file.removed, compact: false }} />
        ))}
      </div>
    </details>
  );
}

function InlineDiffImpl({ part }: { part: Pick<InlineDiffPart, 'original' | 'modified' | 'filename' | 'language'> }) {
  const lines = useMemo(() => lineDiff(part.original, part.modified), [part.original, part.modified]);
  return (
    <div className="ac-inline-diff" data-testid="inline-diff" data-language={part.language}>
      {part.filename && <div className="ac-code-block__header">{part.filename}</div>}
      <pre className="ac-inline-diff__content">
        {lines.map((line, i) => (
          <span key={i} className={`ac-inline-diff__line ac-inline-diff__line--${line.type}`}>
            <span className="ac-inline-diff__prefix">{line.type === 'added' ? '+' : line.type === 'removed' ? '-' : ' '}</span>
            {line.text}
            {'\n'}
          </span>
        ))}
      </pre>
    </div>
  );
}

export const InlineDiff = memo(InlineDiffImpl);

export function WorkspaceEdit({ part }: { part: WorkspaceEditPart }) {
  return (
    <div className="ac-workspace-edit" data-testid="workspace-edit">
      {part.operations.map((op, i) => {
        const file = lastSegment(op.path);
        const text =
          op.type === 'create' ? `+ Created ${file}` : op.type === 'delete' ? `× Deleted ${file}` : `→ Renamed ${file} to ${lastSegment(op.newPath ?? '')}`;
        return <ProgressStep key={i} message={text} active={false} shimmer={false} icon="file" testId="workspace-edit-step" />;
      })}
    </div>
  );
}
