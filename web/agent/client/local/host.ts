// The local runtime host: opens the runtime (one connection at a time, made
// again once the runtime has stopped) and hands out transports over it.

import { localRuntimeHost as shellRuntimeHost } from '../../../shell/localRuntime';
import { ConfigurationError, UnsupportedOperationError } from '../errors';
import type { RespondInput } from '../transport';
import type { TransportCapabilities } from '../types';
import { LocalRuntimeConnection, type RuntimePort } from './connection';
import { LocalTransport } from './transport';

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

export const CUSTOM_TOOLS_REFUSED = 'local.customTools are not supported when the local runtime runs in another process';

/** The init as it travels: without the members that stay in the page. */
function wireInit(init: LocalInit): Record<string, unknown> {
  const local: Record<string, unknown> = { ...init.local };
  const customTools = init.local.customTools;
  if (customTools !== undefined && customTools.length > 0) throw new ConfigurationError(CUSTOM_TOOLS_REFUSED);
  delete local.customTools;
  delete local.canUseTool;
  return { local, ...(init.mcpServers === undefined ? {} : { mcpServers: init.mcpServers }) };
}

export class LocalRuntimeHost {
  private connection: LocalRuntimeConnection | null = null;

  constructor(private readonly openPort: () => RuntimePort) {}

  /** The open connection, or a new one when there is none or it has closed. */
  connect(): LocalRuntimeConnection {
    if (!this.connection || this.connection.closed) this.connection = new LocalRuntimeConnection(this.openPort());
    return this.connection;
  }

  async open(init: LocalInit): Promise<{ connection: LocalRuntimeConnection; result: OpenResult }> {
    const message = { t: 'open', init: wireInit(init) };
    const connection = this.connect();
    const result = (await connection.request(message).done) as OpenResult;
    return { connection, result };
  }

  async createLocalTransport(init: LocalInit): Promise<LocalTransport> {
    const { connection, result } = await this.open(init);
    return new LocalTransport(this, init, connection, result);
  }

  close(): void {
    this.connection?.close();
    this.connection = null;
  }
}

// ---------------------------------------------------------------------------
// The host registered at start-up

let registered: LocalRuntimeHost | null = null;
let fromShell: { source: unknown; host: LocalRuntimeHost } | null = null;

export function registerLocalRuntimeHost(host: LocalRuntimeHost | null): void {
  registered = host;
}

export const NO_LOCAL_RUNTIME_REASON = 'local agents cannot run inside a browser page: they run in the desktop app';

/**
 * The runtime host: the one registered, else one over the desktop shell's
 * runtime port; without either (a browser page) local agents are unsupported.
 */
export function localRuntimeHost(): LocalRuntimeHost {
  if (registered) return registered;
  const shell = shellRuntimeHost();
  if (shell) {
    if (fromShell?.source !== shell) fromShell = { source: shell, host: new LocalRuntimeHost(() => shell.openPort()) };
    return fromShell.host;
  }
  throw new UnsupportedOperationError('local runtime', NO_LOCAL_RUNTIME_REASON);
}
