// Tool calls as the transcript shows them: streaming, awaiting approval,
// running (terminal commands as a terminal), finished.

import { memo, useState, type ReactNode } from 'react';
import { useChatRenderContext } from '../ChatProvider';
import { AnimatedDots, Collapsible, cx, Icon, ShimmerText } from '../elements';
import type { ConfirmationAction, ProgressPart, TerminalCommandPart, ToolCallPart, ToolCallStatus, ToolConfirmationPart } from '../types';

/** Text with `backquoted` pieces drawn as code. */
export function InlineCodeText({ text }: { text: string }) {
  const pieces = text.split('`');
  if (pieces.length < 3) return <>{text}</>;
  return (
    <>
      {pieces.map((piece, i) =>
        i % 2 === 1 && i < pieces.length - 1 ? (
          <code className="ac-inline-code" key={i}>
            {piece}
          </code>
        ) : (
          piece
        ),
      )}
    </>
  );
}

export function ProgressStep({ message, active, shimmer = active, icon, testId = 'progress-step' }: { message: ReactNode; active: boolean; shimmer?: boolean | undefined; icon?: string | undefined; testId?: string | undefined }) {
  return (
    <div className={cx('ac-progress-step', active && 'ac-progress-step--active')} data-testid={testId}>
      <span className="ac-progress-step__icon">
        {active ? <Icon name="loading" spin size={14} /> : <Icon name={icon ?? 'pass'} size={14} />}
      </span>
      <span className="ac-progress-step__message">
        {!shimmer ? message : typeof message === 'string' ? <ShimmerText text={message} /> : <span className="ac-shimmer">{message}</span>}
      </span>
    </div>
  );
}

export function ProgressPartView({ part }: { part: ProgressPart }) {
  return <ProgressStep message={part.message} active={part.isActive} shimmer={part.shimmer} />;
}

export function WorkingIndicator() {
  return (
    <div className="ac-working" data-testid="working-indicator">
      <AnimatedDots />
      <span className="ac-working__message">Working</span>
    </div>
  );
}

export const STATUS_WORDS: Record<ToolCallStatus, string> = {
  streaming: 'Preparing…',
  confirming: 'Awaiting approval',
  running: 'Running',
  complete: 'Complete',
  failed: 'Failed',
  cancelled: 'Cancelled',
};

const TERMINAL_LIKE = ['terminal', 'shell', 'run_in_terminal', 'run_command'];

export function isTerminalLike(toolName: string): boolean {
  const name = toolName.toLowerCase();
  return TERMINAL_LIKE.some((word) => name.includes(word));
}

function parsedOutput(output: string | undefined): Record<string, unknown> | undefined {
  if (!output?.trim().startsWith('{')) return undefined;
  try {
    const value = JSON.parse(output) as unknown;
    return typeof value === 'object' && value !== null ? (value as Record<string, unknown>) : undefined;
  } catch {
    return undefined;
  }
}

const str = (v: unknown) => (typeof v === 'string' && v.trim() !== '' ? v : undefined);
const num = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) ? v : undefined);

function inputPath(input: Record<string, unknown> | undefined): string | undefined {
  if (!input) return undefined;
  return str(input.filePath) ?? str(input.file_path) ?? str(input.path) ?? str(input.file) ?? str(input.filename) ?? str(input.uri);
}

const fileName = (path: string) => path.replace(/\\/g, '/').split('/').filter(Boolean).pop() ?? path;

/** The one-line title of a tool call. */
export function toolCallTitle(part: ToolCallPart): string {
  const name = part.toolId.toLowerCase();
  const input = part.input;
  const path = inputPath(input);
  const out = parsedOutput(part.output);
  const query = input ? (str(input.query) ?? str(input.pattern) ?? str(input.q)) : undefined;
  const has = (...words: string[]) => words.some((w) => name.includes(w));
  if (name.includes('todo') || name.includes('plan')) {
    const todos = input?.todos;
    const n = Array.isArray(todos) ? todos.length : undefined;
    return n !== undefined ? `Updated ${String(n)} ${n === 1 ? 'task' : 'tasks'}` : 'Updated tasks';
  }
  if (name.includes('web_search')) return query ? `Searched web for \`${query}\`` : 'Searched web';
  if (has('read', 'view', 'get_file') && path) {
    const lines = num(out?.lines) ?? num(out?.lineCount) ?? num(out?.totalLines);
    return `Read \`${fileName(path)}\`${lines !== undefined ? `, ${String(lines)} lines` : ''}`;
  }
  if (has('write', 'edit', 'create', 'replace') && path) {
    const verb = out?.action === 'created' || (out?.action === undefined && has('create', 'write')) ? 'Created' : 'Edited';
    const lines = num(out?.lines) ?? num(out?.lineCount);
    return `${verb} \`${fileName(path)}\`${lines !== undefined ? ` ${String(lines)} lines` : ''}`;
  }
  if (name === 'ls' || has('list')) {
    const total = num(out?.total) ?? num(out?.count);
    return total !== undefined ? `Listed ${String(total)} files` : 'Listed files';
  }
  if (has('search', 'grep', 'find', 'glob')) {
    const matches = num(out?.matches) ?? num(out?.count) ?? num(out?.total);
    if (query && matches !== undefined) return `Searched \`${query}\` — ${String(matches)} ${matches === 1 ? 'match' : 'matches'}`;
    if (query) return `Searching for \`${query}\``;
    return 'Searching…';
  }
  const command = input && typeof input.command === 'string' ? input.command : undefined;
  if (command !== undefined && (isTerminalLike(name) || has('execute', 'bash', 'command'))) return `$ ${command.slice(0, 50)}`;
  return part.label ?? part.toolId.replace(/_/g, ' ');
}

export function ToolStreaming({ title }: { title: string }) {
  return (
    <div className="ac-tool-streaming">
      <ProgressStep message={`Preparing… ${title}`} active shimmer />
    </div>
  );
}

function ActionButton({ action, onClick }: { action: ConfirmationAction; onClick: () => void }) {
  return (
    <button type="button" className={cx('ac-btn', action.primary ? 'ac-btn--primary' : 'ac-btn--secondary')} onClick={onClick} title={action.keybinding ? `${action.label} (${action.keybinding})` : action.label}>
      {action.label}
      {action.keybinding && <kbd className="ac-keybinding">{action.keybinding}</kbd>}
    </button>
  );
}

export interface ToolConfirmationProps {
  part: Pick<ToolConfirmationPart, 'toolId' | 'toolCallId' | 'title' | 'message' | 'input' | 'actions'>;
  subtitle?: string | undefined;
}

export function ToolConfirmation({ part, subtitle }: ToolConfirmationProps) {
  const { callbacks } = useChatRenderContext();
  return (
    <div className="ac-tool-confirmation" data-testid="tool-confirmation" role="group" aria-label={part.title}>
      <div className="ac-tool-confirmation__header">
        <span className="ac-tool-confirmation__icon">
          <Icon name="shield" size={16} />
        </span>
        <div className="ac-tool-confirmation__title-group">
          <div className="ac-tool-confirmation__title">{part.title}</div>
          {subtitle && <div className="ac-tool-confirmation__subtitle">{subtitle}</div>}
        </div>
      </div>
      {part.message && <div className="ac-tool-confirmation__message">{part.message}</div>}
      {part.input && <pre className="ac-tool-confirmation__input">{part.input}</pre>}
      <div className="ac-tool-confirmation__actions">
        {part.actions.map((action) => (
          <ActionButton key={action.id} action={action} onClick={() => callbacks.onToolAction?.(part.toolCallId, action.id)} />
        ))}
      </div>
    </div>
  );
}

export function ToolConfirmationCarousel({ confirmations }: { confirmations: ToolConfirmationPart[] }) {
  const [index, setIndex] = useState(0);
  const count = confirmations.length;
  const at = Math.min(index, Math.max(0, count - 1));
  const current = confirmations[at];
  if (!current) return null;
  return (
    <div className="ac-tool-confirmation-carousel" data-testid="tool-confirmation-carousel">
      {count > 1 && (
        <div className="ac-tool-confirmation-carousel__nav">
          <button type="button" className="ac-icon-btn" aria-label="Previous" disabled={at === 0} onClick={() => setIndex(at - 1)}>
            <Icon name="chevron-right" className="ac-flip" />
          </button>
          <span className="ac-tool-confirmation-carousel__counter">
            {at + 1}/{count}
          </span>
          <button type="button" className="ac-icon-btn" aria-label="Next" disabled={at >= count - 1} onClick={() => setIndex(at + 1)}>
            <Icon name="chevron-right" />
          </button>
        </div>
      )}
      <ToolConfirmation part={current} />
    </div>
  );
}

export interface TerminalViewProps {
  command: string;
  cwd?: string | undefined;
  output?: string | undefined;
  exitCode?: number | undefined;
  isRunning?: boolean | undefined;
}

export function TerminalToolDisplay({ command, cwd, output, exitCode, isRunning }: TerminalViewProps) {
  const [expanded, setExpanded] = useState(false);
  const hasOutput = output !== undefined && output !== '';
  return (
    <div className="ac-terminal-tool" data-testid="terminal-tool-display">
      <div className="ac-terminal-tool__header">
        <span className="ac-terminal-tool__icon">{isRunning ? <Icon name="loading" spin size={14} /> : <Icon name="terminal" size={14} />}</span>
        <span className="ac-terminal-tool__prompt">$</span>
        <code className="ac-terminal-tool__command">{command}</code>
        {cwd && <span className="ac-terminal-tool__cwd">{cwd}</span>}
        <span className="ac-terminal-tool__actions">
          {exitCode !== undefined && (
            <span className={cx('ac-terminal-tool__exit-code', exitCode === 0 ? 'ac-terminal-tool__exit-code--success' : 'ac-terminal-tool__exit-code--error')}>
              Exit code {exitCode}
            </span>
          )}
          {hasOutput && (
            <button type="button" className="ac-btn ac-btn--small" onClick={() => setExpanded((e) => !e)} aria-expanded={expanded}>
              {expanded ? 'Collapse Output' : 'Expand Output'}
            </button>
          )}
        </span>
      </div>
      {hasOutput && expanded && (
        <div className="ac-terminal-tool__output">
          <pre className="ac-terminal-tool__pre">{output}</pre>
        </div>
      )}
    </div>
  );
}

export function TerminalCommand({ part }: { part: TerminalCommandPart }) {
  return <TerminalToolDisplay command={part.command} cwd={part.cwd} output={part.output} exitCode={part.exitCode} isRunning={part.isRunning} />;
}

function ToolProgress({ part, title }: { part: ToolCallPart; title: string }) {
  const [open, setOpen] = useState(false);
  const input = part.input && Object.keys(part.input).length > 0 ? JSON.stringify(part.input, null, 2) : undefined;
  return (
    <Collapsible
      className={cx('ac-tool-progress', `ac-tool-progress--${part.status}`)}
      title={<InlineCodeText text={title} />}
      titleText={title}
      open={open}
      onToggle={() => setOpen((o) => !o)}
      complete={part.status === 'complete'}
      icon={part.status === 'failed' ? 'error' : part.status === 'cancelled' ? 'circle-slash' : undefined}
      subtitle={STATUS_WORDS[part.status]}
      toggleClassName="ac-tool-progress__toggle"
    >
      <div className="ac-tool-progress__body">
        {input && (
          <div className="ac-tool-progress__section">
            <div className="ac-tool-progress__section-label">Input</div>
            <div className="ac-tool-progress__input-block">
              <pre className="ac-tool-progress__input-code">{input}</pre>
            </div>
          </div>
        )}
        {part.output !== undefined && (
          <div className="ac-tool-progress__section">
            <div className="ac-tool-progress__section-label">{part.status === 'failed' ? 'Error' : 'Output'}</div>
            <pre className="ac-tool-progress__output">{part.output}</pre>
          </div>
        )}
      </div>
    </Collapsible>
  );
}

const CONFIRM_ACTIONS: ConfirmationAction[] = [
  { id: 'allow-once', label: 'Allow Once', primary: true, keybinding: '⌘Enter' },
  { id: 'skip', label: 'Skip' },
];

function ToolCallDisplayImpl({ part }: { part: ToolCallPart }) {
  const title = toolCallTitle(part);
  let body: ReactNode;
  switch (part.status) {
    case 'streaming':
      body = <ToolStreaming title={title} />;
      break;
    case 'confirming':
      body = (
        <ToolConfirmation
          part={{ toolId: part.toolId, toolCallId: part.toolCallId, title, message: STATUS_WORDS.confirming, input: part.input ? JSON.stringify(part.input, null, 2) : '', actions: CONFIRM_ACTIONS }}
        />
      );
      break;
    case 'running':
      body = isTerminalLike(part.toolId) ? (
        <TerminalToolDisplay command={typeof part.input?.command === 'string' ? part.input.command : title} output={part.output} isRunning />
      ) : (
        <ProgressStep message={<InlineCodeText text={title} />} active shimmer />
      );
      break;
    case 'complete':
    case 'failed':
    case 'cancelled':
      body =
        part.output !== undefined && part.output !== '' ? (
          <ToolProgress part={part} title={title} />
        ) : (
          <ProgressStep message={<InlineCodeText text={title} />} active={false} icon={part.status === 'complete' ? 'pass' : part.status === 'failed' ? 'error' : 'circle-slash'} />
        );
      break;
  }
  return (
    <div className={cx('ac-tool-call', `ac-tool-call--${part.status}`)} data-testid="tool-call-display">
      {body}
    </div>
  );
}

export const ToolCallDisplay = memo(ToolCallDisplayImpl);
