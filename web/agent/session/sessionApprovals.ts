// Approvals in the session: answering the followed run's request, resolving
// and reopening requests in the transcript, and what a Stop does to a request
// the run is paused at (it reads as rejected, "Stopped", until the cancel
// fails and puts it back).

import type { AgentRun } from '../../client/run';
import type { RespondInput } from '../../client/transport';
import type { ChatMessageAssembler } from './assembler';
import { ResumeNotSentError } from './errors';
import type { ApprovalResponse, SessionContext, SessionInterrupt } from './sessionState';

export const STOPPED_REASON = 'Stopped';

/** What a cancel asks of the approvals. */
export interface StopsApprovals {
  /** The request the followed run is paused at, shown as stopped; undefined when there is none. */
  stopPaused(): SessionInterrupt | undefined;
  /** The request a failed cancel leaves pending again. */
  restorePaused(paused: SessionInterrupt): void;
}

export interface FollowsRuns {
  followedRun(): AgentRun | null;
  follow(run: AgentRun, gen: number): Promise<void>;
}

/** An approval answer as the run takes it (the client's members, and the service's own names). */
export function respondInput(response: ApprovalResponse): RespondInput {
  const common = {
    editedSpec: response.edited_spec ?? null,
    rejectionReason: response.rejection_reason ?? null,
    ...(response.decisions ? { decisions: response.decisions.map(({ decision }) => ({ decision, rejectionReason: null })) } : {}),
  };
  if (response.decision === 'edit') return { decision: 'edit', args: response.edited_spec ?? {}, ...common };
  if (response.decision === 'reject') return { decision: 'reject', ...(response.rejection_reason ? { reason: response.rejection_reason } : {}), ...common };
  return { decision: 'approve', ...common };
}

export class SessionApprovals implements StopsApprovals {
  private runs: FollowsRuns | null = null;

  constructor(private readonly ctx: SessionContext) {}

  /** The run driver the answers go through (set once both exist). */
  bind(runs: FollowsRuns): void {
    this.runs = runs;
  }

  async resumeAndStream(runId: string, response: ApprovalResponse): Promise<void> {
    const runs = this.runs;
    const run = runs?.followedRun() ?? null;
    if (!runs || run?.id !== runId) throw new ResumeNotSentError(runId);
    const gen = this.ctx.runGen;
    // The run handle follows the run on by itself once the answer is taken.
    await run.respond(respondInput(response));
    if (gen !== this.ctx.runGen || run !== runs.followedRun()) return;
    this.ctx.update({ interrupt: undefined, isLoading: true });
    void runs.follow(run, gen);
  }

  resolveInterrupt(interruptId: string, decision: string, reason?: string): void {
    this.ctx.assembler.resolveInterrupt(interruptId, decision, reason);
    this.ctx.publish(true);
  }

  reopenInterrupt(interruptId: string): void {
    this.ctx.assembler.reopenInterrupt(interruptId);
    this.ctx.publish(true);
  }

  stopPaused(): SessionInterrupt | undefined {
    const paused = this.ctx.state.interrupt;
    if (!paused) return undefined;
    this.ctx.update({ interrupt: undefined });
    this.resolveInterrupt(paused.interruptId, 'rejected', STOPPED_REASON);
    return paused;
  }

  restorePaused(paused: SessionInterrupt): void {
    this.reopenInterrupt(paused.interruptId);
    this.ctx.update({ interrupt: paused });
  }

  appendPartToLastAIMessage(part: Parameters<ChatMessageAssembler['appendPartToLastAIMessage']>[0]): void {
    this.ctx.assembler.appendPartToLastAIMessage(part);
    this.ctx.publish();
  }
}
