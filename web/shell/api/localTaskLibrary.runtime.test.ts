// @vitest-environment node
// The local task library over the agent client's local transport, against the
// real runtime executable through a bridge that does the host's part.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Agent, createLocalTransport, LocalRuntimeHost, registerLocalRuntimeHost } from '../../client';
import { startCloud, type Cloud } from '../../client/testing/devService.mjs';
import { createRuntimeBridge, makeFolder, runtimeBuilt, RUNTIME_EXE, type RuntimeBridge } from '../../client/testing/runtimeBridge.mjs';
import { createLocalTaskLibrary } from './localTaskLibrary';

const built = runtimeBuilt();
if (!built) console.warn(`${RUNTIME_EXE} is not built: the runtime tests are skipped (cmake --build --preset dev --target vantorelle-runtime)`);

let cloud: Cloud;
let bridge: RuntimeBridge;
let folder: string;
let removeFolder = () => {};

beforeAll(async () => {
  if (!built) return;
  cloud = await startCloud({ gatewayOpen: true });
  bridge = createRuntimeBridge({ gatewayUrl: cloud.origin });
  registerLocalRuntimeHost(new LocalRuntimeHost(() => bridge.openPort()));
  ({ path: folder, remove: removeFolder } = makeFolder({ 'README.md': '# Notes\n' }));
});

afterAll(async () => {
  if (!built) return;
  registerLocalRuntimeHost(null);
  await bridge.dispose();
  await cloud.close();
  removeFolder();
});

describe.skipIf(!built)('the local task library against the runtime executable', () => {
  it('connects the task library: local tasks are listed, renamed, pinned and deleted through the runtime', async () => {
    const library = createLocalTaskLibrary(folder, createLocalTransport, { titleOf: () => undefined, setTitle: () => {}, forget: () => {} });
    const agent = await Agent.create({ local: { cwd: folder } });
    const listed = await library.list();
    expect(listed.threads.map((t) => (t as { id: string }).id)).toContain(agent.threadId);
    expect(await library.update(agent.threadId, { title: 'Renamed', pinned: true })).toMatchObject({ title: 'Renamed', pinned: true });
    expect(await library.workspaceOf(agent.threadId)).toBe(folder);
    await library.delete(agent.threadId);
    expect((await library.list()).threads.map((t) => (t as { id: string }).id)).not.toContain(agent.threadId);
    await agent.close();
  });
});
