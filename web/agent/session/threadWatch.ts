// Runs started elsewhere: the thread watch (a run it announces is attached,
// a custom event of the thread is handled) and the page becoming visible
// again (a run that started meanwhile is joined).

import type { Agent } from '../../client/agent';
import { UnsupportedOperationError } from '../../client/errors';
import type { RunInfo } from '../../client/types';
import { isTerminalRunStatus } from '../../client/types';
import type { SessionFactory } from './factories';
import type { RunDriver } from './runDriver';
import type { EventRouter } from './runRouting';
import { closeQuietly, type SessionContext } from './sessionState';

export const WATCH_RETRY_FIRST_MS = 1000;
export const WATCH_RETRY_MAX_MS = 15_000;
export const WATCH_BUSY_POLL_MS = 250;

export class ThreadWatch {
  constructor(
    private readonly ctx: SessionContext,
    private readonly driver: RunDriver,
    private readonly router: EventRouter,
  ) {}

  /**
   * Watches the thread until `signal` ends (the thread is left): opened again after 1, 2, 4 … 15 s
   * when it fails, and over for good when the runtime has no thread stream.
   */
  async watch(threadId: string, createdHere: boolean, signal: AbortSignal): Promise<void> {
    const ctx = this.ctx;
    const factory = ctx.factoryOf(threadId);
    // Cancel raises the thread generation without leaving the thread: the watch ends with the thread's abort signal.
    const current = () => !signal.aborted && ctx.state.threadId === threadId;
    let delay = WATCH_RETRY_FIRST_MS;
    let first = true;
    while (current()) {
      let agent: Agent | null = null;
      try {
        agent = await factory.open(threadId);
        if (!current()) return;
        if (!first) ctx.options.onThreadRefollowed?.(threadId);
        const includeActive = first ? createdHere : true;
        for await (const item of agent.watchThread(signal, { includeActive })) {
          if (!current()) return;
          delay = WATCH_RETRY_FIRST_MS;
          if (item.type === 'run') await this.watchedRun(item.run, factory, current);
          else if (item.type === 'event' && item.event.method.startsWith('custom')) this.router.customEnvelope(item.event);
        }
      } catch (error) {
        if (error instanceof UnsupportedOperationError) return;
      } finally {
        closeQuietly(agent);
      }
      first = false;
      if (!current()) return;
      try {
        await ctx.sleep(delay, signal);
      } catch {
        return;
      }
      delay = Math.min(delay * 2, WATCH_RETRY_MAX_MS);
    }
  }

  /**
   * A run the thread watch saw: attached unless it is the one followed. Only a run in hand takes
   * the run generation, so a look that fails leaves what is under way (a run's end being settled,
   * the queue's next message) alone.
   */
  private async watchedRun(record: RunInfo, factory: SessionFactory, current: () => boolean): Promise<void> {
    const ctx = this.ctx;
    if (this.driver.runId === record.id) return;
    while (ctx.state.isLoading && this.driver.runId !== record.id) {
      await ctx.sleep(WATCH_BUSY_POLL_MS);
      if (!current()) return;
    }
    if (this.driver.runId === record.id) return;
    if (!ctx.state.threadId) return;
    if (isTerminalRunStatus(record.status)) {
      // A run that ended elsewhere: its messages come with the transcript.
      const gen = ctx.runGen;
      await this.driver.settleEnd(null, () => gen === ctx.runGen);
      return;
    }
    const seen = ctx.runGen;
    let agent: Agent | null = null;
    try {
      agent = await factory.open(record.threadId);
      const found = await this.driver.recordOf(agent, record.id);
      if (seen !== ctx.runGen || !current() || this.driver.runId === record.id) return;
      this.driver.replay(agent, found, { error: null });
      agent = null;
    } catch {
      // Not attached: the next announcement or a visible page tries again.
    } finally {
      closeQuietly(agent);
    }
  }

  /**
   * The page became visible again: a run that started meanwhile is joined. Only a run found
   * takes the run generation, so a look that finds none leaves what is under way alone; the
   * end of a run being settled is not interrupted either.
   */
  visibilityChanged(): void {
    const ctx = this.ctx;
    const document = ctx.options.document;
    const threadId = ctx.state.threadId;
    if (!document || document.visibilityState !== 'visible' || !threadId || ctx.state.isLoading || this.driver.engaged) return;
    const seen = ctx.runGen;
    const factory = ctx.factoryOf(threadId);
    void (async () => {
      let agent: Agent | null = null;
      try {
        agent = await factory.open(threadId);
        const record = await agent.transport.getActiveRun(threadId);
        if (!record || seen !== ctx.runGen || this.driver.engaged || ctx.state.threadId !== threadId) return;
        this.driver.replay(agent, record);
        agent = null;
      } catch {
        // Nothing joined; the thread watch still follows runs started elsewhere.
      } finally {
        closeQuietly(agent);
      }
    })();
  }
}
