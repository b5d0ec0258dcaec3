// The chat kit: provider, theme, configuration, elements and the transcript components.
export { ChatProvider, useChatActions, useChatContext, useChatRenderContext, type ChatSession, type ChatContextValue } from './ChatProvider';
export { chatKitDefaults, resolveConfig, type ChatKitConfig } from './config';
export { chatKitTheme, themeProperty, themeStyle, THEME_TOKENS, type ChatKitTheme } from './theme';
export type { ChatCallbacks } from './callbacks';
export { relativeTime } from './relativeTime';
export * from './elements';
export { AgentChat } from './components/AgentChat';
export { MessageList } from './components/MessageList';
export { ContentPartRenderer } from './components/ContentPartRenderer';
export { TodoListDock } from './components/TodoListDock';
export { InlineDiff } from './components/changes';
export { lineDiff } from './lineDiff';
export type * from './types';
