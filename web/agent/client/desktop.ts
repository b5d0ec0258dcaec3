// The desktop application's hook-up: local tasks in the task list go to the
// local runtime through this library's local transport.

import { registerLocalTransportFactory } from '../../shell/localRuntime';
import { localRuntimeHost } from './local/host';

/**
 * Registers the local transport factory for the shell's local task library,
 * so renaming, pinning, archiving, deleting and listing "local-" tasks reach
 * the runtime. Call once at start-up, after the desktop bridge has started.
 */
export function connectLocalTaskLibrary(): void {
  registerLocalTransportFactory((options) => localRuntimeHost().createLocalTransport(options));
}
