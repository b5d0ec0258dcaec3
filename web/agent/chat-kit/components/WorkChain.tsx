import { memo, useState } from 'react';
import { Collapsible, cx, Icon, StatusIcon } from '../elements';
import type { WorkChainItem, WorkChainPart, WorkStep } from '../types';
import { MarkdownContent } from './Markdown';
import { ToolConfirmation } from './tools';

export function workChainSubtitle(chain: WorkChainPart): string {
  const { completedSteps, totalSteps, linesAdded, linesRemoved } = chain.outcome;
  const total = `${String(totalSteps)} ${totalSteps === 1 ? 'step' : 'steps'}`;
  const live = chain.state === 'running' || chain.state === 'waiting';
  // A title that already counts the steps ("Finished 12 steps") is not repeated.
  const steps = live ? `${String(completedSteps)}/${String(totalSteps)} steps` : chain.title.endsWith(total) ? '' : total;
  const lines = linesAdded > 0 || linesRemoved > 0 ? `+${String(linesAdded)} −${String(linesRemoved)}` : '';
  return [steps, lines].filter((t) => t !== '').join(' · ');
}

function Step({ step }: { step: WorkStep }) {
  const [showOutput, setShowOutput] = useState(false);
  const target = step.filename ?? step.command ?? step.detail;
  const isCommand = step.category === 'command';
  const hasCounts = step.linesAdded !== undefined && (step.linesAdded > 0 || (step.linesRemoved ?? 0) > 0);
  return (
    <li className={cx('ac-work-chain__tool', `ac-work-chain__tool--${step.status}`)} data-step-id={step.id}>
      <div className={cx('ac-work-chain__command-step', isCommand && step.output && 'ac-work-chain__command-step--expandable')}>
        <StatusIcon status={step.status} size={13} />
        <Icon name={step.icon} size={13} className="ac-work-chain__tool-icon" />
        <span className="ac-work-chain__tool-label">{step.label}</span>
        {target && (
          <span className={cx('ac-work-chain__command', step.filename === undefined && 'ac-work-chain__command--code')} title={step.fullPath ?? target}>
            {target}
          </span>
        )}
        {hasCounts && (
          <span className="ac-thinking__diff-stats">
            <span className="ac-thinking__diff-added">+{step.linesAdded ?? 0}</span>
            <span className="ac-thinking__diff-removed">−{step.linesRemoved ?? 0}</span>
          </span>
        )}
        {isCommand && step.output && (
          <button type="button" className="ac-btn ac-btn--small ac-work-chain__command-details" aria-expanded={showOutput} onClick={() => setShowOutput((s) => !s)}>
            {showOutput ? 'Hide output' : 'Output'}
            <Icon name="chevron-down" size={12} className="ac-btn__dropdown-arrow" />
          </button>
        )}
      </div>
      {isCommand && showOutput && step.output && <pre className="ac-work-chain__command-output">{step.output}</pre>}
    </li>
  );
}

function Item({ item, running }: { item: WorkChainItem; running: boolean }) {
  switch (item.kind) {
    case 'tool':
      return <Step step={item.tool} />;
    case 'narration':
      return (
        <li className={item.reasoning ? 'ac-work-chain__reasoning' : 'ac-work-chain__narration'}>
          <MarkdownContent content={item.content} />
        </li>
      );
    case 'result':
      return (
        <li className="ac-work-chain__result">
          <div className="ac-work-chain__result-label">{running ? 'Writing result' : 'Result'}</div>
          <MarkdownContent content={item.content} />
        </li>
      );
    case 'interrupt':
      return (
        <li className="ac-work-chain__interrupt">
          {item.resolved ? (
            <span className="ac-work-chain__resolved">
              <Icon name="pass" size={13} /> Approval resolved
            </span>
          ) : (
            item.confirmations.map((confirmation) => <ToolConfirmation key={confirmation.toolCallId} part={confirmation} />)
          )}
        </li>
      );
  }
}

function WorkChainImpl({ part }: { part: WorkChainPart }) {
  const opensByItself = part.state === 'running' || part.state === 'waiting' || part.state === 'failed' || part.defaultOpen === true;
  const [userOpen, setUserOpen] = useState<boolean | null>(null);
  const open = userOpen ?? opensByItself;
  const running = part.state === 'running';
  return (
    <Collapsible
      testId="work-chain"
      className={cx('ac-work-chain', `ac-work-chain--${part.state}`)}
      title={part.title}
      titleText={part.title}
      open={open}
      loading={running}
      complete={part.state === 'completed'}
      icon={part.state === 'failed' ? 'error' : part.state === 'waiting' ? 'debug-pause' : undefined}
      subtitle={workChainSubtitle(part)}
      onToggle={() => setUserOpen(!open)}
    >
      <ul className="ac-work-chain__items">
        {part.items.map((item) => (
          <Item key={item.id} item={item} running={running} />
        ))}
      </ul>
    </Collapsible>
  );
}

export const WorkChain = memo(WorkChainImpl);
