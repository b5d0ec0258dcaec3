import type { ComponentType } from 'react';
import type { ChatAttachment, ContentPart, ContentPartKind } from './types';

export type ChatMode = 'ask' | 'agent' | 'edit';

export interface ChatModel {
  id: string;
  name: string;
}

/** Props of a component that draws one content part in place of the kit's own. */
export interface ContentPartOverrideProps {
  part: ContentPart;
  messageId: string;
  isStreaming: boolean;
}

export interface AttachmentOverrideProps {
  attachment: ChatAttachment;
  onRemove?: (() => void) | undefined;
}

export interface ChatKitConfig {
  maxWidth: number;
  showWelcome: boolean;
  welcomeTitle: string;
  welcomeSubtitle?: string | undefined;
  welcomeSuggestions: WelcomeSuggestion[];
  placeholder: string;
  maxInputHeight: number;
  showModePicker: boolean;
  showModelPicker: boolean;
  availableModes: ChatMode[];
  availableModels: ChatModel[];
  enableAttachments: boolean;
  enableStreamingAnimation: boolean;
  streamingWordsPerSecond: number;
  enableMath: boolean;
  enableVirtualization: boolean;
  showVoteButtons: boolean;
  showCopyButton: boolean;
  showResponseDetails: boolean;
  showTokenUsage: boolean;
  showTodoList: boolean;
  ariaLabel: string;
  announceMessages: boolean;
  contentPartOverrides: Partial<Record<ContentPartKind | (string & {}), ComponentType<ContentPartOverrideProps>>>;
  attachmentOverrides: Partial<Record<ChatAttachment['type'], ComponentType<AttachmentOverrideProps>>>;
  showInput: boolean;
  enableSyntaxHighlighting: boolean;
}

export interface WelcomeSuggestion {
  label: string;
  message: string;
  icon?: string | undefined;
}

export const chatKitDefaults: Readonly<ChatKitConfig> = Object.freeze<ChatKitConfig>({
  maxWidth: 950,
  showWelcome: true,
  welcomeTitle: 'How can I help you?',
  welcomeSuggestions: [],
  placeholder: 'Type a message...',
  maxInputHeight: 250,
  showModePicker: true,
  showModelPicker: true,
  availableModes: ['ask', 'agent', 'edit'],
  availableModels: [],
  enableAttachments: true,
  enableStreamingAnimation: true,
  streamingWordsPerSecond: 80,
  enableMath: true,
  enableVirtualization: true,
  showVoteButtons: true,
  showCopyButton: true,
  showResponseDetails: true,
  showTokenUsage: false,
  showTodoList: true,
  ariaLabel: 'Chat',
  announceMessages: true,
  contentPartOverrides: {},
  attachmentOverrides: {},
  showInput: true,
  enableSyntaxHighlighting: true,
});

/** The defaults overridden member by member by `config`. */
export function resolveConfig(config?: Partial<ChatKitConfig>): ChatKitConfig {
  const out: ChatKitConfig = { ...chatKitDefaults };
  if (!config) return out;
  for (const key of Object.keys(config) as (keyof ChatKitConfig)[]) {
    const value = config[key];
    if (value !== undefined) (out as unknown as Record<string, unknown>)[key] = value;
  }
  return out;
}
