// For tests against the real runtime executable: the dev service (its model
// gateway open), a bridge that does the host's part, a folder to open the
// runtime on, and the client's runtime host registered over the bridge for
// the file's tests. Without a built runtime nothing starts and `built` is false.
import { afterAll, beforeAll } from 'vitest';
import { LocalRuntimeHost, registerLocalRuntimeHost } from '../local/host';
import { startCloud, type Cloud } from './devService.mjs';
import { createRuntimeBridge, makeFolder, runtimeBuilt, RUNTIME_EXE, type BridgePort, type RuntimeBridge } from './runtimeBridge.mjs';

export interface LocalRuntimeSetup {
  readonly built: boolean;
  /** Every port the host has opened, in order (one runtime process each). */
  readonly ports: BridgePort[];
  cloud: Cloud;
  bridge: RuntimeBridge;
  folder: string;
}

/** Registers the setup with the file's beforeAll and afterAll. */
export function startLocalRuntime(files: Record<string, string> = { 'README.md': '# Notes\n' }): LocalRuntimeSetup {
  const built = runtimeBuilt();
  if (!built) console.warn(`${RUNTIME_EXE} is not built: the runtime tests are skipped (cmake --build --preset dev --target vantorelle-runtime)`);
  const setup = { built, ports: [] as BridgePort[] } as LocalRuntimeSetup;
  let removeFolder = () => {};
  beforeAll(async () => {
    if (!built) return;
    setup.cloud = await startCloud({ gatewayOpen: true });
    setup.bridge = createRuntimeBridge({ gatewayUrl: setup.cloud.origin });
    registerLocalRuntimeHost(
      new LocalRuntimeHost(() => {
        const port = setup.bridge.openPort();
        setup.ports.push(port);
        return port;
      }),
    );
    ({ path: setup.folder, remove: removeFolder } = makeFolder(files));
  });
  afterAll(async () => {
    if (!built) return;
    registerLocalRuntimeHost(null);
    await setup.bridge.dispose();
    await setup.cloud.close();
    removeFolder();
  });
  return setup;
}
