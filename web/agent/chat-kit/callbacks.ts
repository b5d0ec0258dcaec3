import type { ChatAttachment } from './types';

export interface FollowupClick {
  id: string;
  label: string;
  message: string;
  type: 'reply';
}

/** What the host application may do when the user acts in the transcript. All optional. */
export interface ChatCallbacks {
  onSendMessage?: ((message: string, attachments: ChatAttachment[]) => void) | undefined;
  onCancelResponse?: ((responseId: string) => void) | undefined;
  onRetryResponse?: ((responseId: string) => void) | undefined;
  onTryResponse?: ((responseId: string) => void) | undefined;
  onEditRequest?: ((requestId: string) => void) | undefined;
  onDeleteRequest?: ((requestId: string) => void) | undefined;
  onToolAction?: ((toolCallId: string, actionId: string) => void) | undefined;
  onConfirmationAction?: ((confirmationId: string, buttonId: string) => void) | undefined;
  onElicitationAction?: ((elicitationId: string, actionId: string) => void) | undefined;
  onPlanAction?: ((planTitle: string, action: 'approve' | 'reject', planId: string) => void) | undefined;
  onQuestionSubmit?: ((carouselId: string) => void) | undefined;
  onQuestionNavigate?: ((carouselId: string, index: number) => void) | undefined;
  onQuestionSkip?: ((carouselId: string) => void) | undefined;
  onVote?: ((responseId: string, vote: 'up' | 'down') => void) | undefined;
  onFollowupClick?: ((followup: FollowupClick) => void) | undefined;
  onCommandClick?: ((commandId: string, args: unknown[]) => void) | undefined;
  onReferenceClick?: ((uri: string) => void) | undefined;
  onFileOpen?: ((uri: string) => void) | undefined;
  onCodeApply?: ((code: string, language: string, filename?: string) => void) | undefined;
  onCodeCopy?: ((code: string) => void) | undefined;
  onAttachmentAdd?: ((attachment: ChatAttachment) => void) | undefined;
  onAttachmentRemove?: ((attachmentId: string) => void) | undefined;
  onTerminalFocus?: ((terminalId: string) => void) | undefined;
  onTerminalBackground?: ((terminalId: string) => void) | undefined;
  onPullRequestClick?: ((url: string) => void) | undefined;
  onUpgradeClick?: (() => void) | undefined;
  onSignInClick?: (() => void) | undefined;
  onTipDismiss?: ((tipId: string) => void) | undefined;
  onSubAgentOpen?: ((subAgentId: string) => void) | undefined;
  onBackgroundTaskOpen?: ((taskId: string, threadId?: string) => void) | undefined;
  onBackgroundTaskStop?: ((taskId: string) => void) | undefined;
  onSuggestNextClick?: ((message: string) => void) | undefined;
}

export type CallbackName = keyof ChatCallbacks;

export const CALLBACK_NAMES: readonly CallbackName[] = [
  'onSendMessage', 'onCancelResponse', 'onRetryResponse', 'onTryResponse', 'onEditRequest', 'onDeleteRequest',
  'onToolAction', 'onConfirmationAction', 'onElicitationAction', 'onPlanAction', 'onQuestionSubmit',
  'onQuestionNavigate', 'onQuestionSkip', 'onVote', 'onFollowupClick', 'onCommandClick', 'onReferenceClick',
  'onFileOpen', 'onCodeApply', 'onCodeCopy', 'onAttachmentAdd', 'onAttachmentRemove', 'onTerminalFocus',
  'onTerminalBackground', 'onPullRequestClick', 'onUpgradeClick', 'onSignInClick', 'onTipDismiss',
  'onSubAgentOpen', 'onBackgroundTaskOpen', 'onBackgroundTaskStop', 'onSuggestNextClick',
];
