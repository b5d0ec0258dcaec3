// The agent client library, below the shell and without React: errors and the
// HTTP client, run events and the message assembler, the cloud and local
// transports, the run handle and the validator's entry point. It knows the host
// only through the runtime port the shell registers.

export * from './errors';
export * from './messages';
export * from './types';
export * from './transport';
export { createAuthenticator, resolveAuth, type AuthDescription, type Authenticator } from './auth';
export { SdkHttpClient, toError, type SdkRequest, type SdkHttpClientOptions } from './http';
export { MessageAssembler, applyEnvelope, customEventName, namespaceKey } from './assembler';
export { toUIMessages, toolDescription, normaliseRole, STOPPED_BEFORE_FINISHED } from './uiMessages';
export { parseAttachment, parseAttachments, parseBillingNotice, parseRunError, parseBackgroundNotices, parseBackgroundTaskUpdate, parseBackgroundTaskCount } from './records';
export { SseParser, sseEvents, type SseEvent } from './sse';
export { CloudTransport, CLOUD_CAPABILITIES, type CloudTransportOptions, type StreamMode } from './cloud';
export { LocalRuntimeConnection, type RuntimePort } from './local/connection';
export { LocalRuntimeHost, localRuntimeHost, registerLocalRuntimeHost, registeredLocalRuntimeHost, createLocalTransport, type LocalOptions, type LocalInit, type CanUseTool } from './local/host';
export { LocalTransport } from './local/transport';
export { McpServers, AgentFiles } from './local/facades';
export { RunEventDeriver, type RunEvent, type RunResult, type RunState, type TodoItem } from './deriver';
export { AgentRun, type RunSnapshot } from './run';
export { Agent, type AgentOptions, type SendOptions } from './agent';
export { z } from './zod';
