// Notices, dialogs and buttons in the transcript.
import type { BillingNotice } from '../../../client/messages';
import { useChatRenderContext } from '../ChatProvider';
import { cx, Icon } from '../elements';
import { safeLinkUrl } from '../urls';
import type {
  CommandPart,
  ConfirmationAction,
  ConfirmationPart,
  ElicitationPart,
  FollowupPart,
  HookResultPart,
  PullRequestPart,
  QuestionCarouselPart,
  QuotaExceededPart,
  RateLimitedPart,
  SuggestNextPart,
  SystemNotificationPart,
  TipPart,
  WorkspaceTransitionPart,
} from '../types';

type Level = 'error' | 'warning' | 'info';

const LEVEL_ICON: Record<Level, string> = { error: 'error', warning: 'warning', info: 'info' };

function Notification({ level, message, secondary, actions, timing, testId, role }: {
  level: Level;
  message: React.ReactNode;
  secondary?: React.ReactNode;
  actions?: React.ReactNode;
  timing?: string | undefined;
  testId: string;
  role?: 'alert' | 'status' | undefined;
}) {
  return (
    <div className={cx('ac-notification', `ac-notification--${level}`)} data-testid={testId} role={role}>
      <span className="ac-notification__icon">
        <Icon name={LEVEL_ICON[level]} size={16} />
      </span>
      <div className="ac-notification__content">
        <div className="ac-notification__message">{message}</div>
        {secondary && <div className="ac-notification__secondary">{secondary}</div>}
        {timing && <div className="ac-notification__timing">{timing}</div>}
      </div>
      {actions && <div className="ac-notification__actions">{actions}</div>}
    </div>
  );
}

function TryAgainButton({ onTryAgain, tryingAgain, blocked }: { onTryAgain: () => void; tryingAgain: boolean; blocked: boolean }) {
  return (
    <button type="button" className="ac-btn ac-btn--secondary ac-btn--small" onClick={onTryAgain} disabled={tryingAgain || blocked}>
      {tryingAgain ? 'Trying Again…' : 'Try Again'}
    </button>
  );
}

/** Opens an address in the system browser (through the reference callback) or a new tab. */
export function useOpenUrl(): (url: string) => void {
  const { callbacks } = useChatRenderContext();
  return (url: string) => {
    const safe = safeLinkUrl(new URL(url, window.location.href).href);
    if (!safe) return;
    if (callbacks.onReferenceClick) callbacks.onReferenceClick(safe);
    else window.open(safe, '_blank', 'noopener,noreferrer');
  };
}

export function BillingNoticeView({
  notice,
  onTryAgain,
  tryingAgain,
  tryAgainBlocked,
}: {
  notice: BillingNotice;
  onTryAgain?: (() => void) | undefined;
  tryingAgain?: boolean | undefined;
  tryAgainBlocked?: boolean | undefined;
}) {
  const { callbacks } = useChatRenderContext();
  const openUrl = useOpenUrl();
  const action = notice.action;
  const onAction = () => {
    if (callbacks.onUpgradeClick && !action?.url) callbacks.onUpgradeClick();
    else if (action?.url) openUrl(action.url);
  };
  return (
    <div className="ac-billing-notice ac-notification ac-notification--warning" data-testid="billing-notice" data-code={notice.code} role="alert">
      <span className="ac-notification__icon">
        <Icon name="warning" size={16} />
      </span>
      <div className="ac-notification__content">
        <div className="ac-notification__message">{notice.message}</div>
        {notice.retryAfterSeconds !== undefined && <div className="ac-billing-notice__hint">Try again in {Math.ceil(notice.retryAfterSeconds)}s.</div>}
      </div>
      <div className="ac-billing-notice__actions">
        {action && (
          <button type="button" className="ac-btn ac-btn--primary ac-btn--small" data-testid="billing-action" onClick={onAction}>
            {action.label}
          </button>
        )}
        {onTryAgain && <TryAgainButton onTryAgain={onTryAgain} tryingAgain={tryingAgain ?? false} blocked={tryAgainBlocked ?? false} />}
      </div>
    </div>
  );
}

export interface ErrorMessageProps {
  message: string;
  level?: Level | undefined;
  retryable?: boolean | undefined;
  billing?: BillingNotice | undefined;
  onTryAgain?: (() => void) | undefined;
  tryingAgain?: boolean | undefined;
  /** "Try Again" is shown but cannot be pressed (a run is active: it would be refused). */
  tryAgainBlocked?: boolean | undefined;
}

export function ErrorMessage({ message, level = 'error', retryable = false, billing, onTryAgain, tryingAgain = false, tryAgainBlocked = false }: ErrorMessageProps) {
  if (billing) return <BillingNoticeView notice={billing} onTryAgain={retryable ? onTryAgain : undefined} tryingAgain={tryingAgain} tryAgainBlocked={tryAgainBlocked} />;
  return (
    <Notification
      level={level}
      testId="error-message"
      role="alert"
      message={message}
      actions={retryable && onTryAgain ? <TryAgainButton onTryAgain={onTryAgain} tryingAgain={tryingAgain} blocked={tryAgainBlocked} /> : undefined}
    />
  );
}

export function SystemNotification({ part }: { part: SystemNotificationPart }) {
  if (part.variant === 'separator') {
    return (
      <div className="ac-workspace-transition ac-notification--separator" data-testid="system-notification">
        <span className="ac-workspace-transition__line" />
        <span className="ac-workspace-transition__label">{part.label}</span>
        <span className="ac-workspace-transition__line" />
      </div>
    );
  }
  return <Notification level="info" testId="system-notification" message={part.label} secondary={part.detail} timing={part.timing} />;
}

export function WorkspaceTransition({ part }: { part: WorkspaceTransitionPart }) {
  return (
    <div className="ac-workspace-transition" data-testid="workspace-transition">
      <span className="ac-workspace-transition__line" />
      <span className="ac-workspace-transition__label">{part.label}</span>
      <span className="ac-workspace-transition__line" />
    </div>
  );
}

export function HookResult({ part }: { part: HookResultPart }) {
  return (
    <Notification
      level={part.outcome === 'blocked' ? 'error' : 'warning'}
      testId="hook-result"
      message={<strong>{part.outcome === 'blocked' ? 'Blocked' : 'Warning'}</strong>}
      secondary={part.message}
    />
  );
}

export function TipContent({ part }: { part: TipPart }) {
  const { callbacks } = useChatRenderContext();
  return (
    <Notification
      level="info"
      testId="tip-content"
      message={part.message}
      actions={
        <button type="button" className="ac-btn ac-btn--secondary ac-btn--small" onClick={() => callbacks.onTipDismiss?.(part.id)}>
          Dismiss
        </button>
      }
    />
  );
}

/** A limit reached: quota (a warning, always with its button) or rate (information, a button when upgrading is offered). */
function LimitNotice({ level, testId, message, actionLabel, always }: { level: Level; testId: string; message: string; actionLabel: string | undefined; always: boolean }) {
  const { callbacks } = useChatRenderContext();
  const upgrade = callbacks.onUpgradeClick;
  return (
    <Notification
      level={level}
      testId={testId}
      message={message}
      actions={
        always || upgrade ? (
          <button type="button" className="ac-btn ac-btn--primary ac-btn--small" onClick={() => upgrade?.()}>
            {actionLabel ?? 'Upgrade'}
          </button>
        ) : undefined
      }
    />
  );
}

export function QuotaExceeded({ part }: { part: QuotaExceededPart }) {
  return <LimitNotice level="warning" testId="quota-exceeded" message={part.message} actionLabel={part.actionLabel} always />;
}

export function RateLimited({ part }: { part: RateLimitedPart }) {
  return <LimitNotice level="info" testId="rate-limited" message={part.message} actionLabel={part.actionLabel} always={false} />;
}

function DialogButton({ action, onClick }: { action: ConfirmationAction; onClick: () => void }) {
  return (
    <button type="button" className={cx('ac-btn', action.primary ? 'ac-btn--primary' : 'ac-btn--secondary')} onClick={onClick}>
      {action.label}
      {action.keybinding && <kbd className="ac-keybinding">{action.keybinding}</kbd>}
    </button>
  );
}

export function ConfirmationDialog({ title, subtitle, message, buttons, onAction, testId = 'confirmation-dialog' }: {
  title: string;
  subtitle?: string | undefined;
  message: string;
  buttons: ConfirmationAction[];
  onAction: (buttonId: string) => void;
  testId?: string | undefined;
}) {
  return (
    <div className="ac-confirmation ac-card ac-card-large" data-testid={testId} role="group" aria-label={title}>
      <div className="ac-confirmation__title">{title}</div>
      {subtitle && <div className="ac-confirmation__subtitle">{subtitle}</div>}
      <div className="ac-confirmation__message">{message}</div>
      <div className="ac-confirmation__buttons">
        {buttons.map((button) => (
          <DialogButton key={button.id} action={button} onClick={() => onAction(button.id)} />
        ))}
      </div>
    </div>
  );
}

export function Confirmation({ part }: { part: ConfirmationPart }) {
  const { callbacks } = useChatRenderContext();
  return <ConfirmationDialog title={part.title} subtitle={part.subtitle} message={part.message} buttons={part.buttons} onAction={(id) => callbacks.onConfirmationAction?.(part.id, id)} />;
}

export function QuestionCarousel({ part }: { part: QuestionCarouselPart }) {
  const { callbacks } = useChatRenderContext();
  return (
    <ConfirmationDialog
      title="Questions"
      message={part.questions.map((q) => q.label).join('\n\n')}
      buttons={[
        { id: 'submit', label: 'Submit', primary: true },
        { id: 'skip', label: 'Skip' },
      ]}
      onAction={(id) => (id === 'submit' ? callbacks.onQuestionSubmit?.(part.id) : callbacks.onQuestionSkip?.(part.id))}
    />
  );
}

export function ElicitationDialog({ part }: { part: ElicitationPart }) {
  const { callbacks } = useChatRenderContext();
  if (part.state === 'resolved') {
    return (
      <div className="ac-confirmation ac-card ac-card-large" data-testid="elicitation-dialog">
        <div className="ac-confirmation__title">{part.title}</div>
        {part.result !== undefined && <div className="ac-confirmation__subtitle">Resolved: {part.result}</div>}
      </div>
    );
  }
  return (
    <ConfirmationDialog
      testId="elicitation-dialog"
      title={part.title}
      message={part.message}
      buttons={part.actions}
      onAction={(id) => callbacks.onElicitationAction?.(part.id, id)}
    />
  );
}

const PR_ICON: Record<PullRequestPart['state'], string> = { open: 'git-pull-request', merged: 'git-merge', closed: 'git-pull-request-closed' };

export function PullRequestCard({ part }: { part: PullRequestPart }) {
  const { callbacks } = useChatRenderContext();
  const open = () => {
    const url = safeLinkUrl(part.url);
    if (!url) return;
    if (callbacks.onPullRequestClick) callbacks.onPullRequestClick(url);
    else window.open(url, '_blank', 'noopener,noreferrer');
  };
  return (
    <button type="button" className={cx('ac-pull-request ac-card', `ac-pull-request--${part.state}`)} data-testid="pull-request-card" onClick={open}>
      <span className="ac-pull-request__icon">
        <Icon name={PR_ICON[part.state]} size={16} />
      </span>
      <span className="ac-pull-request__title">{part.title}</span>
      {part.author && <span className="ac-pull-request__author">by {part.author}</span>}
    </button>
  );
}

export function CommandButton({ part }: { part: CommandPart }) {
  const { callbacks } = useChatRenderContext();
  return (
    <button type="button" className="ac-btn ac-btn--secondary" data-testid="command-button" onClick={() => callbacks.onCommandClick?.(part.commandId, part.args ?? [])}>
      {part.label}
    </button>
  );
}

export function FollowupButton({ part }: { part: FollowupPart }) {
  const { callbacks } = useChatRenderContext();
  return (
    <button
      type="button"
      className="ac-followup-btn"
      data-testid="followup-button"
      onClick={() => callbacks.onFollowupClick?.({ id: part.label, label: part.label, message: part.message, type: 'reply' })}
    >
      {part.label}
    </button>
  );
}

export function SuggestNext({ part }: { part: SuggestNextPart }) {
  const { callbacks } = useChatRenderContext();
  return (
    <div className="ac-suggest-next" data-testid="suggest-next">
      {part.suggestions.map((s) => (
        <button type="button" key={s.label} className="ac-followup-btn" onClick={() => callbacks.onSendMessage?.(s.message, [])}>
          <Icon name="sparkle" size={13} />
          {s.label}
        </button>
      ))}
    </div>
  );
}
