// The task screen's transcript: the chat kit configured for the application.
import { useMemo, type ReactNode } from 'react';
import { ChatProvider, type ChatSession } from '../chat-kit/ChatProvider';
import type { ChatKitConfig } from '../chat-kit/config';
import { AgentChat } from '../chat-kit/components/AgentChat';
import type { ChatMessage } from '../chat-kit/types';
import { downloadAttachment, type AttachmentReader } from './attachments';
import { chatViewConfig, chatViewTheme } from './chatViewTheme';
import { openInBrowser } from './opener';
import '../chat-kit/styles.css';

export const NEW_CHAT_WELCOME = {
  title: 'What would you like to build?',
  subtitle: 'Ask Vantorelle to build, explain, review, or fix code in your workspace.',
  suggestions: [
    { label: 'Build a feature', message: 'Help me build a new feature.' },
    { label: 'Review the project', message: 'Review this project and suggest improvements.' },
    { label: 'Fix an issue', message: 'Help me investigate and fix an issue.' },
  ],
};

export const THREAD_WELCOME_SUBTITLE = 'This conversation is ready for its message history.';

export interface ChatViewProps {
  threadId?: string | null | undefined;
  sessionKey?: string | undefined;
  title?: string | undefined;
  messages: ChatMessage[];
  onSuggestionSelect?: ((message: string) => void) | undefined;
  onRetryResponse?: ((responseId: string) => void) | undefined;
  onTryResponse?: ((responseId: string) => void) | undefined;
  onToolAction?: ((toolCallId: string, actionId: string) => void) | undefined;
  onBackgroundTaskOpen?: ((taskId: string, threadId?: string) => void) | undefined;
  onBackgroundTaskStop?: ((taskId: string) => void) | undefined;
  messagesHeader?: ReactNode;
  messagesFooter?: ReactNode;
  isTryingAgain?: boolean | undefined;
  /** A run is active: retrying and trying again wait for it to end. */
  isRunActive?: boolean | undefined;
  /** Reads a thread attachment, for "attachment:" references. */
  attachmentContent?: AttachmentReader | undefined;
  /** Other file references (workspace files). */
  onFileOpen?: ((uri: string) => void) | undefined;
  hasOlderMessages?: boolean | undefined;
  isLoadingOlderMessages?: boolean | undefined;
  onLoadOlderMessages?: (() => void) | undefined;
}

/** The session id of a view: the session key, else the thread, else "new-chat". */
export function chatSessionId(sessionKey: string | undefined, threadId: string | null | undefined): string {
  return sessionKey ?? threadId ?? 'new-chat';
}

function ChatViewSession(props: ChatViewProps & { id: string }) {
  const { id, threadId, title, messages, attachmentContent, onFileOpen } = props;
  const session = useMemo<ChatSession>(() => ({ id, title: title ?? '', createdAt: 0, messages }), [id, title, messages]);
  const config = useMemo<Partial<ChatKitConfig>>(() => {
    const welcome = threadId
      ? { welcomeTitle: title ?? '', welcomeSubtitle: THREAD_WELCOME_SUBTITLE, welcomeSuggestions: [] }
      : { welcomeTitle: NEW_CHAT_WELCOME.title, welcomeSubtitle: NEW_CHAT_WELCOME.subtitle, welcomeSuggestions: NEW_CHAT_WELCOME.suggestions };
    return { ...chatViewConfig, ...welcome };
  }, [threadId, title]);

  const openFile = (uri: string) => {
    if (uri.startsWith('attachment:')) {
      if (!attachmentContent) return;
      downloadAttachment(uri.slice('attachment:'.length), attachmentContent).catch((error: unknown) => console.error('Could not download the attachment', error));
      return;
    }
    onFileOpen?.(uri);
  };

  return (
    <ChatProvider
      session={session}
      theme={chatViewTheme}
      config={config}
      className="ac-chat-view"
      onSendMessage={props.onSuggestionSelect ? (message) => props.onSuggestionSelect?.(message) : undefined}
      onReferenceClick={openInBrowser}
      onFileOpen={openFile}
      onRetryResponse={props.onRetryResponse}
      onTryResponse={props.onTryResponse}
      onToolAction={props.onToolAction}
      onBackgroundTaskOpen={props.onBackgroundTaskOpen}
      onBackgroundTaskStop={props.onBackgroundTaskStop}
    >
      <AgentChat
        messagesHeader={props.messagesHeader}
        messagesFooter={props.messagesFooter}
        isTryingAgain={props.isTryingAgain}
        isRunActive={props.isRunActive}
        hasOlder={props.hasOlderMessages}
        loadingOlder={props.isLoadingOlderMessages}
        onReachTop={props.onLoadOlderMessages}
      />
    </ChatProvider>
  );
}

/** The transcript of one task; rebuilt (scroll and state fresh) whenever its session id changes. */
export function ChatView(props: ChatViewProps) {
  const id = chatSessionId(props.sessionKey, props.threadId);
  return <ChatViewSession key={id} {...props} id={id} />;
}
