// @vitest-environment node
// The local task library over the agent client's local transport, against the
// real runtime executable through a bridge that does the host's part.
import { beforeAll, describe, expect, it } from 'vitest';
import { Agent, createLocalTransport } from '../../client';
import { startLocalRuntime } from '../../client/testing/localRuntime';
import { createLocalTaskLibrary } from './localTaskLibrary';

const runtime = startLocalRuntime();
const { built } = runtime;
let folder: string;
beforeAll(() => {
  folder = runtime.folder;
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
