// The local runtime host: opens the runtime (one connection at a time, made
// again once the runtime has stopped) and hands out transports over it.

import { ConfigurationError, UnsupportedOperationError } from '../errors';
import { LocalRuntimeConnection, type RuntimePort } from './connection';
import type { LocalInit, OpenResult } from './init';
import { registeredHost, setRegisteredHost } from './registration';
import { LocalTransport, type RuntimeOpener } from './transport';

export type { CanUseTool, LocalInit, LocalOptions, OpenResult, ToolApprovalRequest } from './init';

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

export class LocalRuntimeHost implements RuntimeOpener {
  private connection: LocalRuntimeConnection | null = null;

  /** `libraryDir`: the folder of the task library, where calls that belong to no task open the runtime. */
  constructor(
    private readonly openPort: () => RuntimePort,
    readonly libraryDir = '',
  ) {}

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

  /**
   * Opens the runtime on a connection of its own for `work` (calls that belong together, such as
   * a sign-in's begin, complete and cancel, reach one runtime process); the handle is disposed and
   * the connection closed in every case.
   */
  async withOwnRuntime<T>(init: LocalInit, work: (transport: LocalTransport) => Promise<T>): Promise<T> {
    const own = new LocalRuntimeHost(this.openPort, this.libraryDir);
    try {
      const transport = await own.createLocalTransport(init);
      try {
        return await work(transport);
      } finally {
        await transport.dispose();
      }
    } finally {
      own.close();
    }
  }

  close(): void {
    this.connection?.close();
    this.connection = null;
  }
}

// ---------------------------------------------------------------------------
// The host registered at start-up

/** Tests register their own host; the desktop bridge names its runtime with `registerLocalRuntime`. */
export function registerLocalRuntimeHost(host: LocalRuntimeHost | null): void {
  setRegisteredHost(host);
}

/** The registered host, or null (a browser page, or an app without local runs). */
export function registeredLocalRuntimeHost(): LocalRuntimeHost | null {
  const { setup, host } = registeredHost();
  if (host || !setup) return host;
  const made = new LocalRuntimeHost(setup.openPort, setup.libraryDir);
  setRegisteredHost(made);
  return made;
}

export const NO_LOCAL_RUNTIME_REASON = 'local agents cannot run inside a browser page: they run in the desktop app';

/** The registered runtime host; without one (a browser page) local agents are unsupported. */
export function localRuntimeHost(): LocalRuntimeHost {
  const host = registeredLocalRuntimeHost();
  if (host) return host;
  throw new UnsupportedOperationError('local runtime', NO_LOCAL_RUNTIME_REASON);
}

/** A local transport on the registered host: what the task library lists and changes local tasks through. */
export function createLocalTransport(init: LocalInit): Promise<LocalTransport> {
  return localRuntimeHost().createLocalTransport(init);
}
