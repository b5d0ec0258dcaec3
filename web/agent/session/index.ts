// The chat session and the task chat hooks: what the chat screens use.
export { ChatSession, type ChatSessionState, type SessionInterrupt, type SubmitOptions, type ApprovalResponse } from './chatSession';
export { ChatMessageAssembler } from './assembler';
export { ResumeNotSentError, type SessionError } from './errors';
export { sessionFactories, chatApiUrl, type SessionFactories, type SessionFactory } from './factories';
export { toRunRequest, type SubmitInput, type Configurable } from './runRequest';
export { useChatSession } from './useChatSession';
export { useStartTask, useTaskChatSession, routeCustomEvent, type StartTarget, type TaskFolder, type SubmitMessageArgs } from './taskChat';
export { agentFields, modelFields, agentSlug, type AgentSelection, type ChatModel } from './requestFields';
export { fallbackTitle, generateSessionTitle } from './titles';
export { useBackgroundTasksStore, useThreadBackgroundTasks, createBackgroundOperations } from './backgroundTasks';
export { usePluginSyncStore } from './pluginSync';
export { checkLocalImages, prepareLocalImages, localImagePayload, type LocalImage, type LocalImageAttachment } from './localImages';
export { taskChatDeps } from './deps';
export { desktopBackgroundTasks } from './desktop';
