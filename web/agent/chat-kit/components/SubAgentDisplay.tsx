import { useState } from 'react';
import { Collapsible, Icon } from '../elements';
import type { SubAgentPart } from '../types';
import { ContentPartList } from './ContentPartRenderer';

export function SubAgentDisplay({ part, messageId }: { part: SubAgentPart; messageId: string }) {
  const running = part.status === 'running';
  const [open, setOpen] = useState(part.autoExpand === true || (part.isStreaming === true && running));
  const [opened, setOpened] = useState(open);
  const title = part.description.length > 100 ? `${part.description.slice(0, 100)}…` : part.description;
  return (
    <Collapsible
      testId="sub-agent-display"
      className="ac-sub-agent"
      title={title}
      titleText={title}
      icon="robot"
      open={open}
      loading={running}
      complete={part.status === 'complete'}
      onToggle={() => {
        setOpen((o) => !o);
        setOpened(true);
      }}
    >
      <div className="ac-sub-agent__body">
        {opened && (
          <div className="ac-sub-agent__child">
            <ContentPartList parts={part.parts} messageId={messageId} isStreaming={part.isStreaming === true} />
          </div>
        )}
        {(part.agentName || part.model || part.credits !== undefined) && (
          <div className="ac-sub-agent__footer">
            {part.agentName && (
              <span className="ac-sub-agent__name">
                <Icon name="robot" size={12} /> {part.agentName}
              </span>
            )}
            {part.model && <span className="ac-sub-agent__model">{part.model}</span>}
            {part.credits !== undefined && <span className="ac-sub-agent__credits">{part.credits === 1 ? '1 credit' : `${String(part.credits)} credits`}</span>}
          </div>
        )}
      </div>
    </Collapsible>
  );
}
