// @vitest-environment node
// Agents and their runs against the dev service's cloud routes.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { Agent } from './agent';
import { startCloud, type Cloud } from './testing/devService.mjs';

let cloud: Cloud;

beforeAll(async () => {
  cloud = await startCloud();
  await cloud.addScripts({ 'agent-approve': [{ tool: 'run_command', args: { command: 'make test' } }, { text: 'Tests pass.' }] });
});
afterAll(() => cloud.close());

const options = () => ({ cloud: { baseUrl: cloud.apiBaseUrl, stream: 'sse' as const, repos: ['merrowfeld/demo'] } });

describe('Agent on the cloud', () => {
  it('sends, follows the run to its result and keeps its transcript', async () => {
    const agent = await Agent.create(options());
    const run = await agent.send('SCRIPT:list-and-read');
    const result = await run.wait();
    expect(result).toMatchObject({ status: 'completed', text: 'Listed the folder and read README.md.', threadId: agent.threadId });
    expect(result.usage.inputTokens).toBeGreaterThan(0);
    expect(result.durationMs).toBeGreaterThanOrEqual(0);
    expect(run.snapshot().messages.map((m) => m.role)).toEqual(['human', 'ai', 'ai']);
    expect((await agent.messages()).items.map((m) => m.id)).toEqual(run.snapshot().messages.map((m) => m.id));
    await agent.close();
  });

  it('stops at an approval with an interrupted result, and finishes once approved', async () => {
    const agent = await Agent.create({ ...options(), cloud: { ...options().cloud, approvals: 'commands' } });
    const run = await agent.send('SCRIPT:agent-approve');
    const paused = await run.wait();
    expect(paused.status).toBe('interrupted');
    expect(run.snapshot().interrupt).toMatchObject({ payload: { toolName: 'run_command', input: { command: 'make test' } } });
    await run.respond('approve');
    expect(await run.wait()).toMatchObject({ status: 'completed', text: 'Tests pass.' });
    const resumed = await Agent.resume(agent.threadId, { cloud: { baseUrl: cloud.apiBaseUrl, stream: 'sse' } });
    expect((await resumed.listRuns())[0]).toMatchObject({ id: run.id, status: 'completed' });
    await agent.close();
  });

  it('prompt: create, send, wait, close; a run retried gives a new run', async () => {
    const result = await Agent.prompt('SCRIPT:hello', options());
    expect(result.status).toBe('completed');
    const agent = await Agent.create(options());
    const first = await agent.send('SCRIPT:server-error');
    expect(await first.wait()).toMatchObject({ status: 'failed', error: { message: 'scripted gateway failure', retryable: true } });
    const again = await first.retry();
    expect(again.id).not.toBe(first.id);
    expect((await again.wait()).status).toBe('failed');
    expect(await agent.getRun(again.id).then((r) => r.wait())).toMatchObject({ status: 'failed' });
    await agent.close();
  });
});
