import { describe, expect, it, vi } from 'vitest';
import { deferred } from '../client/testing/deferred';
import { latestLoad, latestLoads, type LoadOutcome } from './latestLoad';


const outcome = () => ({ apply: vi.fn(), fail: vi.fn(), settle: vi.fn() }) satisfies LoadOutcome<string>;

describe('the latest load', () => {
  it('applies only the newest answer, whichever lands first, and settles both', async () => {
    for (const order of ['older first', 'newer first'] as const) {
      const series = latestLoad();
      const [older, newer] = [deferred<string>(), deferred<string>()];
      const [a, b] = [outcome(), outcome()];
      const first = series.run(() => older.promise, a);
      const second = series.run(() => newer.promise, b);
      if (order === 'older first') {
        older.resolve('old');
        await first;
        newer.resolve('new');
      } else {
        newer.resolve('new');
        await second;
        older.resolve('old');
      }
      await Promise.all([first, second]);
      expect(a.apply).not.toHaveBeenCalled();
      expect(a.settle).toHaveBeenCalledWith(false);
      expect(b.apply).toHaveBeenCalledWith('new');
      expect(b.settle).toHaveBeenCalledWith(true);
    }
  });

  it('a superseded load neither applies nor fails, and still settles; a current failure fails', async () => {
    const series = latestLoad();
    const held = deferred<string>();
    const dropped = outcome();
    const running = series.run(() => held.promise, dropped);
    series.supersede();
    held.reject(new Error('late'));
    await running;
    expect(dropped.fail).not.toHaveBeenCalled();
    expect(dropped.settle).toHaveBeenCalledWith(false);

    const failing = outcome();
    await series.run(() => Promise.reject(new Error('now')), failing);
    expect(failing.fail).toHaveBeenCalledWith(new Error('now'));
    expect(failing.settle).toHaveBeenCalledWith(true);
  });

  it('a load of several steps asks its ticket between them', async () => {
    const series = latestLoad();
    const step = deferred<undefined>();
    const seen: boolean[] = [];
    const running = series.run(async (ticket) => {
      seen.push(ticket.current);
      await step.promise;
      seen.push(ticket.current);
      return 'x';
    }, outcome());
    series.begin();
    step.resolve(undefined);
    await running;
    expect(seen).toEqual([true, false]);
  });

  it('keys keep their own series; superseding all reaches every key', async () => {
    const loads = latestLoads();
    const a = loads.of('a').begin();
    const b = loads.of('b').begin();
    loads.of('a').begin();
    expect([a.current, b.current]).toEqual([false, true]);
    const c = loads.of('b').begin();
    loads.supersede();
    expect(c.current).toBe(false);
    expect(loads.of('b').begin().current).toBe(true);
  });
});
