import type { ReactNode } from 'react';
import { useChatContext } from '../ChatProvider';
import { InputArea, Welcome } from './InputArea';
import { MessageList } from './MessageList';
import { TodoListDock } from './TodoListDock';

export interface AgentChatProps {
  messagesHeader?: ReactNode;
  messagesFooter?: ReactNode;
  lastResponseFooter?: ReactNode;
  isTryingAgain?: boolean | undefined;
  /** A run is active: retrying and trying again wait for it to end. */
  isRunActive?: boolean | undefined;
  onReachTop?: (() => void) | undefined;
  hasOlder?: boolean | undefined;
  loadingOlder?: boolean | undefined;
}

function Announcer() {
  const { config, isStreaming, streamingResponse, lastResponse } = useChatContext();
  if (!config.announceMessages) return null;
  let text = '';
  if (isStreaming) text = `${streamingResponse?.agent.name ?? 'Assistant'} is responding`;
  else if (lastResponse?.state === 'complete') text = `${lastResponse.agent.name} responded`;
  else if (lastResponse?.state === 'failed') text = `Error: ${lastResponse.error?.message ?? 'The response failed'}`;
  return (
    <div className="ac-sr-only" role="status" aria-live="polite">
      {text}
    </div>
  );
}

/** The whole chat: welcome or transcript, the to-do dock, the input, and announcements. */
export function AgentChat({ messagesHeader, messagesFooter, lastResponseFooter, isTryingAgain, isRunActive, onReachTop, hasOlder, loadingOlder }: AgentChatProps) {
  const { session, config, isEmpty } = useChatContext();
  return (
    <div className="ac-agent-chat ac-chat" data-testid="agent-chat">
      {isEmpty && config.showWelcome ? (
        <Welcome />
      ) : (
        <MessageList
          messages={session.messages}
          header={messagesHeader}
          footer={messagesFooter}
          lastResponseFooter={lastResponseFooter}
          isTryingAgain={isTryingAgain}
          isRunActive={isRunActive}
          onReachTop={hasOlder ? onReachTop : undefined}
          hasOlder={hasOlder}
          loadingOlder={loadingOlder}
        />
      )}
      {config.showTodoList && (
        <div className="ac-slot ac-todo-slot" style={{ maxWidth: config.maxWidth }}>
          <TodoListDock messages={session.messages} threadId={session.id} />
        </div>
      )}
      {config.showInput && <InputArea />}
      <Announcer />
    </div>
  );
}
