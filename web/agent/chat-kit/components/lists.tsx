import { useState } from 'react';
import { useChatRenderContext } from '../ChatProvider';
import { cx, Icon, onActivateKey } from '../elements';
import { safeLinkUrl } from '../urls';
import type { FileTreeNode, FileTreePart, InlineReferencePart, PlanReviewPart, Reference, ReferencesPart, TodoItem, TodoStatus } from '../types';
import { MarkdownContent } from './Markdown';

export const TODO_ICON: Record<TodoStatus, string> = { completed: 'pass', 'in-progress': 'circle-filled', 'not-started': 'circle-outline' };
export const TODO_LABEL: Record<TodoStatus, string> = { completed: 'Completed', 'in-progress': 'In progress', 'not-started': 'Not started' };

export function TodoList({ items }: { items: TodoItem[] }) {
  return (
    <ul className="ac-todo-list" data-testid="todo-list">
      {items.map((item) => (
        <li key={item.id} className={cx('ac-todo-list__item', `ac-todo-list__item--${item.status}`)}>
          <span className={cx('ac-todo-list__status', `ac-todo-list__status--${item.status}`)} role="img" aria-label={TODO_LABEL[item.status]}>
            <Icon name={TODO_ICON[item.status]} size={14} />
          </span>
          <span className="ac-todo-list__title">{item.title}</span>
        </li>
      ))}
    </ul>
  );
}

export function PlanReviewCard({ part }: { part: PlanReviewPart }) {
  const { callbacks } = useChatRenderContext();
  return (
    <div className="ac-plan-review ac-card" data-testid="plan-review-card">
      <div className="ac-plan-review__header">
        <Icon name="checklist" size={16} />
        <span className="ac-plan-review__title">{part.title}</span>
        {part.outdated && <span className="ac-badge">Outdated</span>}
      </div>
      <div className="ac-plan-review__body">
        <MarkdownContent content={part.content} />
      </div>
      {part.comments && part.comments.length > 0 && (
        <ul className="ac-plan-review__comments">
          {part.comments.map((comment, i) => (
            <li key={i} className="ac-plan-review__comment">
              <span className="ac-plan-review__comment-author">{comment.author}</span>
              <span className="ac-plan-review__comment-text">{comment.text}</span>
            </li>
          ))}
        </ul>
      )}
      {part.state === 'pending' && (
        <div className="ac-plan-review__footer">
          <button type="button" className="ac-btn ac-btn--primary" onClick={() => callbacks.onPlanAction?.(part.title, 'approve', part.id)}>
            Approve
          </button>
          <button type="button" className="ac-btn ac-btn--secondary" onClick={() => callbacks.onPlanAction?.(part.title, 'reject', part.id)}>
            Reject
          </button>
        </div>
      )}
    </div>
  );
}

/** Follows a reference: web addresses through the reference callback, anything else as a file. */
export function useOpenReference(): (uri: string) => void {
  const { callbacks } = useChatRenderContext();
  return (uri: string) => {
    const web = safeLinkUrl(uri);
    if (web) {
      if (callbacks.onReferenceClick) callbacks.onReferenceClick(web);
      else window.open(web, '_blank', 'noopener,noreferrer');
      return;
    }
    callbacks.onFileOpen?.(uri);
  };
}

const labelOf = (ref: Reference) => ref.label ?? ref.uri.replace(/^file:\/\//, '').split('/').filter(Boolean).pop() ?? ref.uri;

export function ReferencesList({ part }: { part: ReferencesPart }) {
  const open = useOpenReference();
  return (
    <div className="ac-references-list" data-testid="references-list">
      <div className="ac-references-list__items">
        {part.references.map((ref) => (
          <button type="button" key={ref.uri} className="ac-inline-ref" onClick={() => open(ref.uri)} title={ref.uri}>
            <Icon name={safeLinkUrl(ref.uri) ? 'link-external' : 'file'} size={13} className="ac-inline-ref__icon" />
            {labelOf(ref)}
          </button>
        ))}
      </div>
    </div>
  );
}

export function InlineReference({ part }: { part: InlineReferencePart }) {
  const open = useOpenReference();
  return (
    <button type="button" className="ac-inline-ref" data-testid="inline-reference" onClick={() => open(part.uri)} title={part.uri}>
      <Icon name={safeLinkUrl(part.uri) ? 'link-external' : 'file'} size={13} className="ac-inline-ref__icon" />
      {labelOf(part)}
    </button>
  );
}

function TreeNode({ node, depth }: { node: FileTreeNode; depth: number }) {
  const open = useOpenReference();
  const [expanded, setExpanded] = useState(depth < 2);
  const isDir = node.children !== undefined;
  const act = () => (isDir ? setExpanded((e) => !e) : node.uri ? open(node.uri) : undefined);
  return (
    <li>
      <div
        className={cx('ac-file-tree__node', isDir ? 'ac-file-tree__node--dir' : 'ac-file-tree__node--file')}
        style={{ paddingLeft: depth * 14 }}
        role="treeitem"
        aria-expanded={isDir ? expanded : undefined}
        tabIndex={0}
        onClick={act}
        onKeyDown={onActivateKey(act)}
      >
        <Icon name={isDir ? (expanded ? 'folder-opened' : 'folder') : 'file'} size={14} className="ac-file-tree__icon" />
        <span className="ac-file-tree__label">{node.name}</span>
      </div>
      {isDir && expanded && (
        <ul role="group">
          {node.children?.map((child) => (
            <TreeNode key={child.name} node={child} depth={depth + 1} />
          ))}
        </ul>
      )}
    </li>
  );
}

export function ChatFileTree({ part }: { part: FileTreePart }) {
  return (
    <ul className="ac-file-tree" data-testid="file-tree" role="tree">
      {part.nodes.map((node) => (
        <TreeNode key={node.name} node={node} depth={0} />
      ))}
    </ul>
  );
}
