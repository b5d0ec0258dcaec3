// What a local agent opens the runtime with, and what the runtime answers.

import type { RespondInput } from '../transport';
import type { TransportCapabilities } from '../types';

/** What the agent may be asked before a tool runs; the answer goes back as the run's response. */
export interface ToolApprovalRequest {
  interruptId: string;
  toolName?: string;
  input?: unknown;
  payload: unknown;
}

export type CanUseTool = (request: ToolApprovalRequest) => RespondInput | Promise<RespondInput>;

/** The local options of an agent: its working folder and what the runtime needs besides. */
export interface LocalOptions {
  cwd: string;
  /** Tools written in the page cannot run in the runtime's process: must be empty. */
  customTools?: unknown[];
  /** Answers approval requests automatically. Stays in the page. */
  canUseTool?: CanUseTool;
  [key: string]: unknown;
}

export interface LocalInit {
  local: LocalOptions;
  mcpServers?: Record<string, unknown>;
}

export interface OpenResult {
  handle: string;
  capabilities: TransportCapabilities;
}
