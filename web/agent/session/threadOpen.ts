// Opening a thread: its transcript (through the transcript window), its
// title, the run a busy thread is running (replayed and followed), its runs'
// pull requests and the failed run of a thread in error, and its artifacts.

import type { Agent } from '../../client/agent';
import type { RunInfo } from '../../client/types';
import { isObject, textOf } from '../../shell';
import { RUN_FAILED, toSessionError } from './errors';
import type { LoadedTranscript } from './factories';
import type { RunDriver } from './runDriver';
import { closeQuietly, lastErrorPart, type ChatSessionState, type SessionContext } from './sessionState';
import type { TranscriptWindow } from './transcriptWindow';

export const RUN_PAGE_SIZE = 50;
export const MAX_RUN_PAGES = 10;

/** What the first transcript says of the thread beside its messages: busy, or its last error. */
function statusPatch(ctx: SessionContext, transcript: LoadedTranscript): Partial<ChatSessionState> {
  const patch: Partial<ChatSessionState> = {};
  if (transcript.status === 'busy' || transcript.status === 'interrupted') patch.isLoading = true;
  if (transcript.status === 'error') {
    const part = lastErrorPart(ctx.assembler.getMessages());
    patch.error = part ? { message: part.message, ...(part.code ? { code: part.code } : {}), ...(part.billing ? { billing: part.billing } : {}) } : { message: RUN_FAILED };
  }
  return patch;
}

/** The thread's runs: pages of 50, at most 10 pages (transports that do not page answer once). */
async function listRuns(agent: Agent): Promise<RunInfo[]> {
  const runs = await agent.listRuns();
  return runs.slice(-RUN_PAGE_SIZE * MAX_RUN_PAGES);
}

/**
 * Opens `threadId` under run generation `runGen`; leaving the thread aborts `signal` and with it
 * everything here. A cancel does not: the run the load finds is the one it cancels.
 */
export async function openThread(ctx: SessionContext, window: TranscriptWindow, driver: RunDriver, threadId: string, runGen: number, signal: AbortSignal): Promise<void> {
  const factory = ctx.factoryOf(threadId);
  const current = () => !signal.aborted;
  // Whether this load still owns isLoading (a send, join or attach since then owns it).
  const ownsRun = () => runGen === ctx.runGen;
  let agent: Agent | null = null;
  // Whether the agent went to the run it found (the run's agent is closed with the run).
  let handed = false;
  try {
    const transcript = await window.loadFirst(threadId, signal, (loaded) => statusPatch(ctx, loaded));
    if (!transcript || !current()) return;
    const live = transcript.status === 'busy' || transcript.status === 'interrupted';

    agent = await factory.open(threadId);
    if (!current()) return;
    const title = agent.thread.title?.trim();
    // "New session" is the service's placeholder, not a title.
    if (title && title !== 'New session') ctx.update({ threadTitle: title });
    if (live && ownsRun()) {
      const record = await agent.transport.getActiveRun(threadId);
      if (!current()) return;
      if (record && ownsRun()) {
        driver.replay(agent, record);
        handed = true;
      } else if (ownsRun()) {
        // No run to cancel: a cancel asked for meanwhile is over.
        driver.dropCancelRequest();
        ctx.update({ isLoading: false });
        // The run ended as the thread opened: the transcript read while it ran is read again.
        await driver.settleEnd(null, ownsRun);
        if (!current()) return;
      }
    }

    const runs = await listRuns(agent);
    if (!current()) return;
    const patch: Partial<ChatSessionState> = {};
    if (transcript.status === 'error' && ctx.state.runId === null) {
      const failed = runs.findLast((run) => run.status === 'failed');
      if (failed) patch.runId = failed.id;
    }
    if (ctx.state.prState === null) {
      const created = runs.flatMap((run) => run.prs).flatMap((pr) => {
        const prUrl = textOf(pr.url) ?? textOf(pr.prUrl);
        return prUrl ? [{ prUrl, repo: textOf(pr.repo) ?? '', branch: textOf(pr.branch) ?? '', baseBranch: textOf(pr.baseBranch) ?? '' }] : [];
      });
      if (created.length > 0) patch.prState = { created, failed: [] };
    }
    if ((ctx.options.artifactHydration ?? 'eager') === 'eager') {
      const artifacts = await factory.loadArtifacts();
      if (!current()) return;
      if (artifacts.length > 0) patch.artifacts = artifacts.filter(isObject);
    }
    if (Object.keys(patch).length > 0) ctx.update(patch);
  } catch (error) {
    if (!current()) return;
    if (ownsRun()) driver.dropCancelRequest();
    ctx.update({ error: toSessionError(error), ...(ownsRun() ? { isLoading: false } : {}) });
  } finally {
    if (!handed) closeQuietly(agent);
  }
}
