import { useCallback, useMemo, useState } from 'react';
import { localStore } from '../../../shell';
import { cx, Icon } from '../elements';
import type { ChatMessage, ChatResponse, TodoItem } from '../types';
import { TODO_ICON, TODO_LABEL } from './lists';

export const TODO_CLOSED_KEY = 'ac-todo-closed-states';

function todosOf(response: ChatResponse): TodoItem[] | undefined {
  if (response.todos !== undefined) return response.todos ?? undefined;
  for (let i = response.content.length - 1; i >= 0; i -= 1) {
    const part = response.content[i];
    if (part?.kind === 'todo-list') return part.items;
  }
  return undefined;
}

const unfinished = (items: TodoItem[]) => items.filter((i) => i.status !== 'completed').length;

/** The list the dock shows and the key its closed state is stored under. */
export function dockTodos(messages: ChatMessage[]): { key: string; items: TodoItem[] } | null {
  let latestRequest = -1;
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    if (messages[i]?.role === 'user') {
      latestRequest = i;
      break;
    }
  }
  for (let i = messages.length - 1; i > latestRequest; i -= 1) {
    const message = messages[i];
    if (message?.role !== 'assistant') continue;
    const items = todosOf(message);
    if (items) return { key: message.id, items };
    break;
  }
  const request = messages[latestRequest];
  if (!request) return null;
  for (let i = latestRequest - 1; i >= 0; i -= 1) {
    const message = messages[i];
    if (message?.role !== 'assistant') continue;
    const items = todosOf(message);
    if (items && unfinished(items) > 0) return { key: `turn-${request.id}`, items };
  }
  return null;
}

function readClosed(): string[] {
  try {
    const raw = localStore.read(TODO_CLOSED_KEY);
    const value: unknown = raw ? JSON.parse(raw) : [];
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
  } catch {
    return [];
  }
}

/** A refused write leaves the docks' state to this page only. */
function writeClosed(entries: string[]): void {
  if (!localStore.write(TODO_CLOSED_KEY, JSON.stringify(entries))) console.warn('Failed to persist todo visibility state to localStorage');
}

/** Whether the dock of `entry` ("{thread}:{dock key}") is closed, and the switch. */
function useClosed(entry: string): [boolean, (closed: boolean) => void] {
  const [closed, setClosedState] = useState<ReadonlySet<string>>(() => new Set(readClosed()));
  const setClosed = useCallback(
    (value: boolean) => {
      const entries = readClosed().filter((e) => e !== entry);
      if (value) entries.push(entry);
      writeClosed(entries);
      setClosedState(new Set(entries));
    },
    [entry],
  );
  return [closed.has(entry), setClosed];
}

export function TodoListDock({ messages, threadId }: { messages: ChatMessage[]; threadId: string }) {
  const dock = useMemo(() => dockTodos(messages), [messages]);
  const [collapsed, setCollapsed] = useState(false);
  const [closed, setClosed] = useClosed(`${threadId}:${dock?.key ?? ''}`);
  if (!dock) return null;
  const remaining = unfinished(dock.items);
  if (closed) {
    return (
      <div className="ac-todo-dock ac-todo-dock--closed" data-testid="todo-dock">
        <button type="button" className="ac-todo-dock__toggle" onClick={() => setClosed(false)}>
          <Icon name="checklist" size={14} />
          Show todos, {remaining} remaining
        </button>
      </div>
    );
  }
  return (
    <div className={cx('ac-todo-dock', collapsed && 'ac-todo-dock--collapsed')} data-testid="todo-dock">
      <div className="ac-todo-dock__header">
        <button type="button" className="ac-todo-dock__toggle" aria-expanded={!collapsed} onClick={() => setCollapsed((c) => !c)}>
          <Icon name={collapsed ? 'chevron-right' : 'chevron-down'} size={14} className="ac-todo-dock__chevron" />
          <span className="ac-todo-dock__title">Todos</span>
          <span className="ac-badge" aria-label={`${String(remaining)} remaining`}>
            {remaining}
          </span>
        </button>
        <button type="button" className="ac-icon-btn" aria-label="Close todos" title="Close todos" onClick={() => setClosed(true)}>
          <Icon name="close" size={14} />
        </button>
      </div>
      {!collapsed && (
        <ul className="ac-todo-dock__list">
          {dock.items.map((item) => {
            const done = item.status === 'completed';
            return (
              <li key={item.id} className={cx('ac-todo-dock__item', done && 'ac-todo-dock__item--done')}>
                <span className={`ac-todo-list__status ac-todo-list__status--${item.status}`} role="img" aria-label={TODO_LABEL[item.status]}>
                  <Icon name={TODO_ICON[item.status]} size={14} />
                </span>
                <span className={cx('ac-todo-dock__item-title', done && 'ac-todo-dock__item-title--done')}>{item.title}</span>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
