import { useState } from 'react';
import { useChatRenderContext } from '../ChatProvider';
import { cx, Icon, useNow } from '../elements';
import { elapsedText } from '../relativeTime';
import type { BackgroundNoticeItem, BackgroundTaskPart, BackgroundTaskStatus } from '../types';

const STATUS_TEXT: Record<BackgroundTaskStatus, string> = {
  running: 'Running',
  waiting: 'Needs approval',
  completed: 'Done',
  failed: 'Failed',
  stopped: 'Stopped',
};

const STATUS_ICON: Record<BackgroundTaskStatus, string> = {
  running: 'loading',
  waiting: 'debug-pause',
  completed: 'pass',
  failed: 'error',
  stopped: 'circle-slash',
};

export function BackgroundTaskCard({ part }: { part: BackgroundTaskPart }) {
  const { callbacks } = useChatRenderContext();
  const running = part.status === 'running';
  const now = useNow(1000, running && part.startedAt !== undefined);
  const elapsed = part.startedAt !== undefined ? (part.endedAt ?? (running ? now : undefined)) : undefined;
  const { onBackgroundTaskOpen, onBackgroundTaskStop } = callbacks;
  return (
    <div className={cx('ac-background-task', `ac-background-task--${part.status}`)} data-testid="background-task-card">
      <div className="ac-background-task__line">
        <Icon name={part.taskKind === 'subagent' ? 'robot' : 'terminal'} size={14} />
        <span className="ac-background-task__kind">{part.taskKind === 'subagent' ? 'Background sub-agent' : 'Background command'}</span>
        <span className={cx('ac-background-task__status', `ac-background-task__status--${part.status}`)}>
          <Icon name={STATUS_ICON[part.status]} spin={running} size={12} />
          {STATUS_TEXT[part.status]}
        </span>
        {elapsed !== undefined && part.startedAt !== undefined && <span className="ac-background-task__time">{elapsedText(elapsed - part.startedAt)}</span>}
      </div>
      <div className="ac-background-task__title">{part.title}</div>
      {part.detail && <div className="ac-background-task__detail">{part.detail}</div>}
      {part.activity && <div className="ac-background-task__activity">{part.activity}</div>}
      {(onBackgroundTaskOpen || onBackgroundTaskStop) && (
        <div className="ac-background-task__actions">
          {onBackgroundTaskOpen && (
            <button type="button" className="ac-btn ac-btn--small ac-btn--secondary" onClick={() => onBackgroundTaskOpen(part.taskId, part.threadId)}>
              View
            </button>
          )}
          {onBackgroundTaskStop && (part.status === 'running' || part.status === 'waiting') && (
            <button type="button" className="ac-btn ac-btn--small ac-btn--danger" onClick={() => onBackgroundTaskStop(part.taskId)}>
              Stop
            </button>
          )}
        </div>
      )}
    </div>
  );
}

const NOTICE_STATUS: Record<BackgroundNoticeItem['status'], string> = {
  completed: 'Done',
  failed: 'Failed',
  stopped: 'Stopped',
  waiting: 'Needs approval',
};

function NoticeItem({ notice }: { notice: BackgroundNoticeItem }) {
  const { callbacks } = useChatRenderContext();
  const [more, setMore] = useState(false);
  const long = (notice.detail?.length ?? 0) > 240;
  return (
    <li className={cx('ac-background-update__item', `ac-background-update__item--${notice.status}`)}>
      <div className="ac-background-update__line">
        <span className="ac-background-update__kind">{notice.kind === 'subagent' ? 'Sub-agent' : 'Command'}</span>
        <span className="ac-background-update__status">{NOTICE_STATUS[notice.status]}</span>
        <span className="ac-background-update__title">{notice.title}</span>
        {callbacks.onBackgroundTaskOpen && (
          <button type="button" className="ac-btn ac-btn--small ac-background-update__open" onClick={() => callbacks.onBackgroundTaskOpen?.(notice.taskId, notice.threadId)}>
            Open
          </button>
        )}
      </div>
      {notice.detail && (
        <div className="ac-background-update__detail">
          <span className={cx(long && !more && 'ac-background-update__detail-text--clamped')}>{notice.detail}</span>
          {long && (
            <button type="button" className="ac-background-update__more" onClick={() => setMore((m) => !m)}>
              {more ? 'Show less' : 'Show more'}
            </button>
          )}
        </div>
      )}
    </li>
  );
}

export function BackgroundUpdateRow({ notices, automatic }: { notices: BackgroundNoticeItem[]; automatic: boolean }) {
  return (
    <div className="ac-background-update" data-testid="background-update">
      <div className="ac-background-update__heading">
        <Icon name="refresh" size={14} />
        {notices.length === 1 ? 'Background task update' : `${String(notices.length)} background task updates`}
      </div>
      <ul className="ac-background-update__list">
        {notices.map((notice) => (
          <NoticeItem key={notice.taskId} notice={notice} />
        ))}
      </ul>
      {automatic && <div className="ac-background-update__note">Handed to the agent automatically.</div>}
    </div>
  );
}
