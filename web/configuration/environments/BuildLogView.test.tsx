import { act, cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { environmentsApi } from '../../shell';
import { deferred } from '../shared/testing';
import { BuildLogView } from './BuildLogView';
import { normaliseEnvironment, type Environment } from './model';

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const environment = normaliseEnvironment({ id: 'env-1', name: 'Node', status: 'building', setupCommands: ['npm ci'], currentBuildId: 'b1' }) as Environment;
type LogAnswer = Awaited<ReturnType<typeof environmentsApi.buildLogs>>;
const answer = (...messages: string[]): LogAnswer => ({
  build: { id: 'b1', state: 'building', startedAt: '2024-01-01T00:00:00Z' },
  lines: messages.map((message, i) => ({ at: `2024-01-01T00:00:0${String(i)}Z`, message, stream: 'stdout' })),
});

describe('the build log while it builds', () => {
  it('asks again only once the answer in flight has landed: a slow answer does not double the lines', async () => {
    // The service answers every line without "since", and those after it with one.
    const all = answer('==> Step 1', 'installing');
    const slow = deferred<LogAnswer>();
    const logs = vi.spyOn(environmentsApi, 'buildLogs').mockImplementation((_id, since) => (since === undefined ? (logs.mock.calls.length === 1 ? slow.promise : Promise.resolve(all)) : Promise.resolve(answer())));
    render(<BuildLogView environment={environment} canManage={false} onEditSetup={() => {}} onBuildAgain={() => {}} />);
    expect(logs).toHaveBeenCalledTimes(1);
    // Two poll periods pass while the first answer is still on its way.
    await act(() => vi.advanceTimersByTimeAsync(6500));
    expect(logs).toHaveBeenCalledTimes(1);
    await act(async () => slow.resolve(all));
    expect(screen.getAllByText('installing')).toHaveLength(1);
    await act(() => vi.advanceTimersByTimeAsync(3000));
    expect(logs).toHaveBeenCalledTimes(2);
    expect(logs).toHaveBeenLastCalledWith('env-1', '2024-01-01T00:00:01Z');
    expect(screen.getAllByText('installing')).toHaveLength(1);
  });
});
