import { Component, memo, type ReactNode } from 'react';
import { useChatRenderContext } from '../ChatProvider';
import { Icon } from '../elements';
import { revealKey } from '../reveal';
import type { ContentPart } from '../types';
import { BackgroundTaskCard } from './background';
import { EditPill, FileChangesSummary, InlineDiff, TurnPills, WorkspaceEdit } from './changes';
import { CodeBlock } from './CodeBlock';
import { ChatFileTree, InlineReference, PlanReviewCard, ReferencesList, TodoList } from './lists';
import { MarkdownContent } from './Markdown';
import { ImageContent, VideoContent } from './media';
import {
  CommandButton,
  Confirmation,
  ElicitationDialog,
  ErrorMessage,
  FollowupButton,
  HookResult,
  PullRequestCard,
  QuestionCarousel,
  QuotaExceeded,
  RateLimited,
  SuggestNext,
  SystemNotification,
  TipContent,
  WorkspaceTransition,
} from './notices';
import { SubAgentDisplay } from './SubAgentDisplay';
import { ThinkingBlock } from './ThinkingBlock';
import { ProgressPartView, ProgressStep, TerminalCommand, ToolCallDisplay, ToolConfirmation, ToolConfirmationCarousel, WorkingIndicator } from './tools';
import { WorkChain } from './WorkChain';
import { useState } from 'react';

function UnknownPart({ kind }: { kind: string }) {
  return (
    <div className="ac-notification ac-notification--warning" role="note" data-testid="unknown-content">
      <span className="ac-notification__icon">
        <Icon name="warning" size={16} />
      </span>
      <div className="ac-notification__content">
        <div className="ac-notification__message">This message holds content of the kind “{kind}”, which cannot be shown here.</div>
      </div>
    </div>
  );
}

/** A part whose drawing failed shows a notice instead of taking its row down. */
class PartBoundary extends Component<{ kind: string; children: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override render(): ReactNode {
    return this.state.failed ? <UnknownPart kind={this.props.kind} /> : this.props.children;
  }
}

function CollapsibleMarkdown({ title, content, defaultOpen }: { title: string; content: string; defaultOpen: boolean }) {
  const [open, setOpen] = useState(defaultOpen);
  return (
    <details className="ac-collapsible-markdown" open={open} onToggle={(event) => setOpen(event.currentTarget.open)}>
      <summary>{title}</summary>
      {open && <MarkdownContent content={content} />}
    </details>
  );
}

export interface ContentPartRendererProps {
  part: ContentPart;
  messageId: string;
  isStreaming: boolean;
  /** Names a response's text within the message list, whose arrival is then revealed word by word. */
  revealKey?: string | undefined;
}

function renderPart(part: ContentPart, messageId: string, isStreaming: boolean, highlightCode: boolean, revealKey: string | undefined): ReactNode {
  switch (part.kind) {
    case 'markdown':
      return <MarkdownContent content={part.content} isStreaming={isStreaming} revealKey={revealKey} />;
    case 'collapsible-markdown':
      return <CollapsibleMarkdown title={part.title} content={part.content} defaultOpen={part.defaultOpen === true} />;
    case 'code':
      return <CodeBlock code={part.code} language={part.language} filename={part.filename} isStreaming={isStreaming} highlight={highlightCode} />;
    case 'code-citation':
      return <CodeBlock code={part.code} language="text" filename={part.uri} highlight={false} />;
    case 'thinking':
      return <ThinkingBlock part={part} />;
    case 'work-chain':
      return <WorkChain part={part} />;
    case 'sub-agent':
      return <SubAgentDisplay part={part} messageId={messageId} />;
    case 'background-task':
      return <BackgroundTaskCard part={part} />;
    case 'tool-call':
      return <ToolCallDisplay part={part} />;
    case 'tool-confirmation':
      return <ToolConfirmation part={part} />;
    case 'tool-confirmation-carousel':
      return <ToolConfirmationCarousel confirmations={part.confirmations} />;
    case 'terminal-command':
      return <TerminalCommand part={part} />;
    case 'edit-pill':
      return <EditPill part={part} />;
    case 'file-changes-summary':
      return <FileChangesSummary part={part} />;
    case 'turn-pills':
      return <TurnPills part={part} />;
    case 'inline-diff':
      return <InlineDiff part={part} />;
    case 'workspace-edit':
      return <WorkspaceEdit part={part} />;
    case 'progress':
      return <ProgressPartView part={part} />;
    case 'working':
      return <WorkingIndicator />;
    case 'auto-mode-resolution':
      return <ProgressStep message={`Using ${part.modelName}`} active={part.resolving} />;
    case 'extensions':
      return <ProgressStep message={part.count === 1 ? '1 extension' : `${String(part.count)} extensions`} active={false} icon="sparkle" />;
    case 'plan-review':
      return <PlanReviewCard part={part} />;
    case 'todo-list':
      return <TodoList items={part.items} />;
    case 'confirmation':
      return <Confirmation part={part} />;
    case 'elicitation':
      return <ElicitationDialog part={part} />;
    case 'question-carousel':
      return <QuestionCarousel part={part} />;
    case 'references':
      return <ReferencesList part={part} />;
    case 'inline-reference':
      return <InlineReference part={part} />;
    case 'file-tree':
      return <ChatFileTree part={part} />;
    case 'error':
      return <ErrorMessage message={part.message} level={part.level} retryable={part.retryable} billing={part.billing} />;
    case 'system-notification':
      return <SystemNotification part={part} />;
    case 'workspace-transition':
      return <WorkspaceTransition part={part} />;
    case 'hook-result':
      return <HookResult part={part} />;
    case 'tip':
      return <TipContent part={part} />;
    case 'quota-exceeded':
      return <QuotaExceeded part={part} />;
    case 'rate-limited':
      return <RateLimited part={part} />;
    case 'pull-request':
      return <PullRequestCard part={part} />;
    case 'image':
      return <ImageContent part={part} />;
    case 'video':
      return <VideoContent part={part} />;
    case 'command':
      return <CommandButton part={part} />;
    case 'suggest-next':
      return <SuggestNext part={part} />;
    case 'followup':
      return <FollowupButton part={part} />;
    default:
      return null;
  }
}

function ContentPartRendererImpl({ part, messageId, isStreaming, revealKey }: ContentPartRendererProps) {
  const { config } = useChatRenderContext();
  const kind = typeof (part as { kind?: unknown }).kind === 'string' ? (part as { kind: string }).kind : 'unknown';
  const Override = config.contentPartOverrides[kind];
  const body = Override ? (
    <Override part={part} messageId={messageId} isStreaming={isStreaming} />
  ) : (
    (renderPart(part, messageId, isStreaming, config.enableSyntaxHighlighting, revealKey) ?? <UnknownPart kind={kind} />)
  );
  return <PartBoundary kind={kind}>{body}</PartBoundary>;
}

export const ContentPartRenderer = memo(ContentPartRendererImpl);

/** Parts of one message, keyed by position; `reveal`: a response's own parts, whose streaming text is revealed as it arrives. */
export function ContentPartList({
  parts,
  messageId,
  isStreaming,
  skip,
  reveal = false,
}: {
  parts: ContentPart[];
  messageId: string;
  isStreaming: boolean;
  skip?: ((part: ContentPart) => boolean) | undefined;
  reveal?: boolean;
}) {
  return (
    <>
      {parts.map((part, i) =>
        skip?.(part) ? null : (
          <ContentPartRenderer key={`${part.kind}-${String(i)}`} part={part} messageId={messageId} isStreaming={isStreaming} revealKey={reveal ? revealKey(messageId, i) : undefined} />
        ),
      )}
    </>
  );
}
