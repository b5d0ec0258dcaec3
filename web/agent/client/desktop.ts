// The desktop application's hook-up: local tasks in the task list go to the
// local runtime through this library's local transport.

import { registerLocalTransportFactory } from '../../shell/localRuntime';

/**
 * Registers the local transport factory for the shell's local task library,
 * so renaming, pinning, archiving, deleting and listing "local-" tasks reach
 * the runtime. Call once at start-up, after the desktop bridge has started.
 */
export function connectLocalTaskLibrary(): void {
  // The transport loads with the first local task operation, not with the page.
  registerLocalTransportFactory(async (options) => (await import('./local/host')).localRuntimeHost().createLocalTransport(options));
}
