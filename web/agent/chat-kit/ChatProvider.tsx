import { createContext, useCallback, useContext, useLayoutEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { CALLBACK_NAMES, type CallbackName, type ChatCallbacks } from './callbacks';
import { resolveConfig, type ChatKitConfig, type ChatMode } from './config';
import { mergeTheme, themeStyle, type ChatKitTheme } from './theme';
import type { ChatAgent, ChatAttachment, ChatMessage, ChatResponse } from './types';

/** The conversation being shown. */
export interface ChatSession {
  id: string;
  title?: string;
  createdAt: number;
  messages: ChatMessage[];
}

export interface ChatContextValue {
  session: ChatSession;
  agents: ChatAgent[];
  activeAgent: ChatAgent | undefined;
  config: ChatKitConfig;
  theme: ChatKitTheme;
  callbacks: ChatCallbacks;
  attachments: ChatAttachment[];
  currentMode: ChatMode;
  setCurrentMode: (mode: ChatMode) => void;
  currentModelId: string | undefined;
  setCurrentModelId: (id: string) => void;
  isStreaming: boolean;
  streamingResponse: ChatResponse | undefined;
  isEmpty: boolean;
  lastResponse: ChatResponse | undefined;
}

export interface ChatRenderContextValue {
  config: ChatKitConfig;
  /** Only the callbacks that were given; each call goes to the latest function passed. */
  callbacks: ChatCallbacks;
}

const ChatContext = createContext<ChatContextValue | null>(null);
const ChatRenderContext = createContext<ChatRenderContextValue | null>(null);

export type ChatProviderProps = ChatCallbacks & {
  session: ChatSession;
  agents?: ChatAgent[];
  activeAgent?: ChatAgent;
  theme?: Partial<ChatKitTheme>;
  config?: Partial<ChatKitConfig>;
  className?: string;
  children?: ReactNode;
};

/**
 * Stable stand-ins for the defined callbacks: the set changes only when a
 * callback appears or disappears, never when a function is replaced.
 */
function useLatestCallbacks(props: ChatCallbacks): ChatCallbacks {
  const latest = useRef(props);
  useLayoutEffect(() => {
    latest.current = props;
  });
  const defined = CALLBACK_NAMES.filter((name) => typeof props[name] === 'function');
  const key = defined.join(',');
  return useMemo(() => {
    const out: Record<string, (...args: unknown[]) => void> = {};
    for (const name of key === '' ? [] : (key.split(',') as CallbackName[])) {
      out[name] = (...args: unknown[]) => {
        const fn = latest.current[name] as ((...a: unknown[]) => void) | undefined;
        fn?.(...args);
      };
    }
    return out as ChatCallbacks;
  }, [key]);
}

function lastAssistant(messages: ChatMessage[]): ChatResponse | undefined {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const message = messages[i];
    if (message?.role === 'assistant') return message;
  }
  return undefined;
}

function streamingOf(messages: ChatMessage[]): ChatResponse | undefined {
  for (let i = messages.length - 1; i >= 0; i -= 1) {
    const message = messages[i];
    if (message?.role === 'assistant' && message.state === 'streaming') return message;
  }
  return undefined;
}

export function ChatProvider(props: ChatProviderProps) {
  const { session, agents, activeAgent, theme, config, className, children } = props;
  const stable = useLatestCallbacks(props);
  const resolvedConfig = useMemo(() => resolveConfig(config), [config]);
  const resolvedTheme = useMemo(() => mergeTheme(theme), [theme]);
  const style = useMemo(() => themeStyle(resolvedTheme), [resolvedTheme]);
  const [ownAttachments, setOwnAttachments] = useState<ChatAttachment[]>([]);
  const [currentMode, setCurrentMode] = useState<ChatMode>('agent');
  const [currentModelId, setCurrentModelId] = useState<string | undefined>(undefined);

  // Without the host's attachment callbacks the provider keeps the list itself.
  const keepsAttachments = !('onAttachmentAdd' in stable) && !('onAttachmentRemove' in stable);
  const addOwn = useCallback((attachment: ChatAttachment) => setOwnAttachments((list) => [...list, attachment]), []);
  const removeOwn = useCallback((id: string) => setOwnAttachments((list) => list.filter((a) => a.id !== id)), []);
  const callbacks = useMemo<ChatCallbacks>(
    () => (keepsAttachments ? { ...stable, onAttachmentAdd: addOwn, onAttachmentRemove: removeOwn } : stable),
    [keepsAttachments, stable, addOwn, removeOwn],
  );

  const renderValue = useMemo<ChatRenderContextValue>(
    () => ({ config: resolvedConfig, callbacks: stable }),
    [resolvedConfig, stable],
  );

  const messages = session.messages;
  const chatValue = useMemo<ChatContextValue>(() => {
    const streamingResponse = streamingOf(messages);
    return {
      session,
      agents: agents ?? [],
      activeAgent,
      config: resolvedConfig,
      theme: resolvedTheme,
      callbacks,
      attachments: keepsAttachments ? ownAttachments : [],
      currentMode,
      setCurrentMode,
      currentModelId,
      setCurrentModelId,
      isStreaming: streamingResponse !== undefined,
      streamingResponse,
      isEmpty: messages.length === 0,
      lastResponse: lastAssistant(messages),
    };
  }, [session, messages, agents, activeAgent, resolvedConfig, resolvedTheme, callbacks, keepsAttachments, ownAttachments, currentMode, currentModelId]);

  return (
    <ChatRenderContext.Provider value={renderValue}>
      <ChatContext.Provider value={chatValue}>
        <div className={className ? `ac-root ${className}` : 'ac-root'} style={style}>
          {children}
        </div>
      </ChatContext.Provider>
    </ChatRenderContext.Provider>
  );
}

export function useChatContext(): ChatContextValue {
  const value = useContext(ChatContext);
  if (!value) {
    throw new Error('useChatContext must be used within a <ChatProvider>. Wrap your component tree with <ChatProvider>.');
  }
  return value;
}

const EMPTY_RENDER: ChatRenderContextValue = Object.freeze({ config: resolveConfig(), callbacks: {} });

/** The configuration and the defined callbacks; outside a provider the defaults and none. */
export function useChatRenderContext(): ChatRenderContextValue {
  return useContext(ChatRenderContext) ?? EMPTY_RENDER;
}

export interface ChatActions {
  sendMessage: (message: string, attachments?: ChatAttachment[]) => void;
  cancelResponse: (responseId?: string) => void;
  retryResponse: (responseId: string) => void;
  tryResponse: (responseId: string) => void;
  editRequest: (requestId: string) => void;
  deleteRequest: (requestId: string) => void;
  toolAction: (toolCallId: string, actionId: string) => void;
  elicitationAction: (elicitationId: string, actionId: string) => void;
  planAction: (planTitle: string, action: 'approve' | 'reject', planId: string) => void;
  vote: (responseId: string, vote: 'up' | 'down') => void;
  followupClick: NonNullable<ChatCallbacks['onFollowupClick']>;
  commandClick: (commandId: string, args?: unknown[]) => void;
  referenceClick: (uri: string) => void;
  fileOpen: (uri: string) => void;
  codeApply: (code: string, language: string, filename?: string) => void;
  codeCopy: (code: string) => void;
  attachmentAdd: (attachment: ChatAttachment) => void;
  attachmentRemove: (attachmentId: string) => void;
  terminalFocus: (terminalId: string) => void;
  terminalBackground: (terminalId: string) => void;
  pullRequestClick: (url: string) => void;
  upgradeClick: () => void;
  signInClick: () => void;
  tipDismiss: (tipId: string) => void;
  subAgentOpen: (subAgentId: string) => void;
  suggestNextClick: (message: string) => void;
  canSend: boolean;
  canCancel: boolean;
}

/** One function per callback, each doing nothing when its callback is absent. */
export function useChatActions(): ChatActions {
  const { callbacks: c, isStreaming, streamingResponse } = useChatContext();
  const streamingId = streamingResponse?.id;
  return useMemo<ChatActions>(
    () => ({
      sendMessage: (message, attachments = []) => c.onSendMessage?.(message, attachments),
      cancelResponse: (responseId) => {
        const id = responseId ?? streamingId;
        if (id !== undefined) c.onCancelResponse?.(id);
      },
      retryResponse: (id) => c.onRetryResponse?.(id),
      tryResponse: (id) => c.onTryResponse?.(id),
      editRequest: (id) => c.onEditRequest?.(id),
      deleteRequest: (id) => c.onDeleteRequest?.(id),
      toolAction: (id, action) => c.onToolAction?.(id, action),
      elicitationAction: (id, action) => c.onElicitationAction?.(id, action),
      planAction: (title, action, id) => c.onPlanAction?.(title, action, id),
      vote: (id, vote) => c.onVote?.(id, vote),
      followupClick: (followup) => c.onFollowupClick?.(followup),
      commandClick: (id, args = []) => c.onCommandClick?.(id, args),
      referenceClick: (uri) => c.onReferenceClick?.(uri),
      fileOpen: (uri) => c.onFileOpen?.(uri),
      codeApply: (code, language, filename) => c.onCodeApply?.(code, language, filename),
      codeCopy: (code) => c.onCodeCopy?.(code),
      attachmentAdd: (attachment) => c.onAttachmentAdd?.(attachment),
      attachmentRemove: (id) => c.onAttachmentRemove?.(id),
      terminalFocus: (id) => c.onTerminalFocus?.(id),
      terminalBackground: (id) => c.onTerminalBackground?.(id),
      pullRequestClick: (url) => c.onPullRequestClick?.(url),
      upgradeClick: () => c.onUpgradeClick?.(),
      signInClick: () => c.onSignInClick?.(),
      tipDismiss: (id) => c.onTipDismiss?.(id),
      subAgentOpen: (id) => c.onSubAgentOpen?.(id),
      suggestNextClick: (message) => c.onSuggestNextClick?.(message),
      canSend: !isStreaming && c.onSendMessage !== undefined,
      canCancel: isStreaming && c.onCancelResponse !== undefined,
    }),
    [c, isStreaming, streamingId],
  );
}
