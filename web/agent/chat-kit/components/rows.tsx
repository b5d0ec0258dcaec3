import { memo, type ReactNode } from 'react';
import { useChatRenderContext } from '../ChatProvider';
import { Avatar, cx, Icon, IconButton, Timestamp } from '../elements';
import type { ChatRequest, ChatResponse, ContentPart } from '../types';
import { BackgroundUpdateRow } from './background';
import { useCopied } from './CodeBlock';
import { ContentPartList } from './ContentPartRenderer';
import { MarkdownContent } from './Markdown';
import { Attachment } from './media';
import { ErrorMessage, FollowupButton } from './notices';

function RequestRowImpl({ request, isLast }: { request: ChatRequest; isLast: boolean }) {
  const { callbacks } = useChatRenderContext();
  if (request.background) {
    return (
      <div className={cx('ac-message-row', 'ac-message-row--request', 'ac-message-row--background', isLast && 'ac-message-row--last')} data-testid="request-row">
        <BackgroundUpdateRow notices={request.background.notices} automatic={request.background.automatic} />
      </div>
    );
  }
  const { onEditRequest, onDeleteRequest } = callbacks;
  return (
    <div className={cx('ac-message-row', 'ac-message-row--request', isLast && 'ac-message-row--last')} data-testid="request-row" data-message-id={request.id}>
      <div className="ac-message-row__content">
        {request.origin && (
          <div className="ac-request-origin">
            <Icon name={request.origin.icon} size={12} />
            {request.origin.label}
          </div>
        )}
        {request.content.map((part, i) => (
          <MarkdownContent key={i} content={part.content} />
        ))}
        {request.attachments && request.attachments.length > 0 && (
          <div className="ac-message-row__attachments ac-attachments-row">
            {request.attachments.map((attachment) => (
              <Attachment key={attachment.id} attachment={attachment} />
            ))}
          </div>
        )}
      </div>
      <div className="ac-message-header">
        <span className="ac-message-header__detail ac-message-row__timestamp">
          <Timestamp time={request.timestamp} />
        </span>
        {(onEditRequest || onDeleteRequest) && (
          <span className="ac-message-header__toolbar">
            {onEditRequest && <IconButton icon="edit" label="Edit" onClick={() => onEditRequest(request.id)} />}
            {onDeleteRequest && <IconButton icon="trash" label="Delete" onClick={() => onDeleteRequest(request.id)} />}
          </span>
        )}
      </div>
    </div>
  );
}

export const RequestRow = memo(RequestRowImpl);

function responseText(content: ContentPart[]): string {
  return content
    .map((part) => (part.kind === 'markdown' ? part.content : part.kind === 'code' ? `\`\`\`${part.language ?? ''}\n${part.code}\n\`\`\`` : ''))
    .filter((t) => t !== '')
    .join('\n\n');
}

function ResponseFooter({ response, isRunActive }: { response: ChatResponse; isRunActive: boolean }) {
  const { config, callbacks } = useChatRenderContext();
  const [copied, copy] = useCopied();
  const details = response.details;
  const showCopy = config.showCopyButton && response.state === 'complete';
  const showVotes = config.showVoteButtons && callbacks.onVote !== undefined && response.state === 'complete';
  const showRetry = response.state === 'complete' && callbacks.onRetryResponse !== undefined;
  const showDetails = config.showResponseDetails && details !== undefined;
  const showTokens = config.showTokenUsage && details?.inputTokens !== undefined;
  if (!showCopy && !showVotes && !showRetry && !showDetails && !showTokens) return null;
  return (
    <div className="ac-response-footer" data-testid="response-footer">
      <span className="ac-response-footer__toolbar">
        {showCopy && <IconButton icon={copied ? 'check' : 'copy'} label={copied ? 'Copied!' : 'Copy Response'} onClick={() => copy(responseText(response.content))} />}
        {showVotes && (
          <>
            <IconButton icon="thumbsup" label="Helpful" onClick={() => callbacks.onVote?.(response.id, 'up')} />
            <IconButton icon="thumbsdown" label="Not helpful" onClick={() => callbacks.onVote?.(response.id, 'down')} />
          </>
        )}
        {showRetry && <IconButton icon="refresh" label="Retry" disabled={isRunActive} onClick={() => callbacks.onRetryResponse?.(response.id)} />}
      </span>
      {showDetails && (
        <span className="ac-response-footer__details">
          {details.model && <span className="ac-response-footer__model">{details.model}</span>}
          {details.elapsedMs !== undefined && <span className="ac-response-footer__elapsed">{(details.elapsedMs / 1000).toFixed(1)}s</span>}
          {details.completedAt !== undefined && (
            <span className="ac-response-footer__time">
              <Timestamp time={details.completedAt} />
            </span>
          )}
        </span>
      )}
      {showTokens && (
        <span className="ac-response-footer__tokens">
          {details.inputTokens} in · {details.outputTokens ?? 0} out
        </span>
      )}
    </div>
  );
}

export interface ResponseRowProps {
  response: ChatResponse;
  isLast: boolean;
  isLastResponse: boolean;
  footer?: ReactNode;
  isTryingAgain?: boolean | undefined;
  /** A run is active: retrying and trying again wait until it has ended (they would be refused). */
  isRunActive?: boolean | undefined;
}

function ResponseRowImpl({ response, isLast, isLastResponse, footer, isTryingAgain = false, isRunActive = false }: ResponseRowProps) {
  const { config, callbacks } = useChatRenderContext();
  const streaming = response.state === 'streaming';
  const skipTodo = config.showTodoList ? (part: ContentPart) => part.kind === 'todo-list' : undefined;
  const { onCancelResponse, onRetryResponse, onTryResponse } = callbacks;
  const error = response.error;
  return (
    <div
      className={cx('ac-message-row', 'ac-message-row--response', isLast && 'ac-message-row--last', streaming && 'ac-message-row--streaming')}
      data-testid="response-row"
      data-message-id={response.id}
      data-state={response.state}
    >
      <div className="ac-message-header">
        <span className="ac-message-header__user">
          <Avatar name={response.agent.name} {...(response.agent.icon?.includes('/') || response.agent.icon?.startsWith('data:') ? { image: response.agent.icon } : { icon: response.agent.icon })} size={20} />
          {response.agent.name}
        </span>
        {streaming && onCancelResponse && (
          <span className="ac-message-header__toolbar">
            <button type="button" className="ac-btn ac-btn--small ac-btn--secondary" onClick={() => onCancelResponse(response.id)}>
              Cancel
            </button>
          </span>
        )}
      </div>
      <div className="ac-message-row__content">
        <ContentPartList parts={response.content} messageId={response.id} isStreaming={streaming} skip={skipTodo} reveal />
        {error && (
          <ErrorMessage
            message={error.message}
            level={error.level}
            retryable={error.retryable}
            billing={error.billing}
            onTryAgain={onTryResponse ? () => onTryResponse(response.id) : undefined}
            tryingAgain={isTryingAgain}
            tryAgainBlocked={isRunActive}
          />
        )}
        {response.state === 'failed' && onRetryResponse && (
          <button type="button" className="ac-btn ac-btn--small ac-btn--secondary ac-response-retry" disabled={isRunActive} onClick={() => onRetryResponse(response.id)}>
            <Icon name="refresh" size={12} /> Retry
          </button>
        )}
        {response.state === 'complete' && response.followups && response.followups.length > 0 && (
          <div className="ac-followups">
            {response.followups.map((followup) => (
              <FollowupButton key={followup.label} part={followup} />
            ))}
          </div>
        )}
      </div>
      {isLastResponse && <ResponseFooter response={response} isRunActive={isRunActive} />}
      {isLastResponse && footer}
    </div>
  );
}

export const ResponseRow = memo(ResponseRowImpl);
