import { createLocalRuntimePort, type LocalRuntimePort } from './runtimePort';

/** What the agent client library's local runtime connects through. */
export interface LocalRuntimeHost {
  libraryDir: string;
  openPort(): LocalRuntimePort;
}

let registered: LocalRuntimeHost | null = null;

export function registerLocalRuntime(host: LocalRuntimeHost | null): void {
  registered = host;
}

/** The local runtime host, or null when this build or configuration has none. */
export function localRuntimeHost(): LocalRuntimeHost | null {
  return registered;
}

export function createLocalRuntimeHost(libraryDir: string): LocalRuntimeHost {
  return { libraryDir, openPort: createLocalRuntimePort };
}

/**
 * The thread operations of the agent client library's local transport that the
 * task library uses. The transport itself lives with the agent client; until it
 * registers a factory, local task operations fail with a clear message.
 */
export interface LocalThreadTransport {
  listThreads(args: Record<string, unknown>): Promise<unknown>;
  getThread(id: string): Promise<unknown>;
  updateThread(id: string, patch: Record<string, unknown>): Promise<unknown>;
  deleteThread(id: string): Promise<unknown>;
  getTranscript(id: string, options?: Record<string, unknown>): Promise<unknown>;
  getGitDiff(id: string): Promise<unknown>;
}

export type LocalTransportFactory = (options: { local: { cwd: string } }) => Promise<LocalThreadTransport> | LocalThreadTransport;

let transportFactory: LocalTransportFactory | null = null;

export function registerLocalTransportFactory(factory: LocalTransportFactory | null): void {
  transportFactory = factory;
}

export function localTransportFactory(): LocalTransportFactory {
  return (options) => {
    if (!transportFactory) throw new Error('The local agent runtime is not available in this build');
    return transportFactory(options);
  };
}
