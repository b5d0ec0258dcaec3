// The task transcript: the transcript model, the chat view and its session seam.
export { ChatView, chatSessionId, type ChatViewProps } from './ChatView';
export { TaskTranscript, useTranscriptMessages, type TaskTranscriptProps } from './TaskTranscript';
export type { TranscriptSession } from './session';
export { createTranscriptModel, toChatMessages, hasBackgroundStart, type TranscriptInput } from './model/toChatMessages';
export { groupTranscriptParts } from './model/grouping';
export { toolStepLabels } from './model/toolSteps';
export { retryResponse, tryResponseAgain } from './model/retry';
export { downloadAttachment, useAttachmentImages, type AttachmentReader } from './attachments';
