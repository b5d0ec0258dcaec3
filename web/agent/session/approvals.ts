// Answering approval requests: one answer per interrupt at a time, the calls
// of one interrupt answered one by one, and automatic approval for local
// tasks in "auto" mode.

import type { InterruptPart, UIMessage } from '../../client/messages';
import { interruptConfirmations } from '../transcript/model/interrupts';
import type { ApprovalResponse, SessionInterrupt } from './chatSession';
import { ResumeNotSentError } from './errors';
import { isObject } from '../../shell';

export const approves = (choice: string) => choice === 'allow' || choice === 'allow-once';

export interface ApprovalTarget {
  interrupt: SessionInterrupt | undefined;
  runId: string | null;
  resolveInterrupt(interruptId: string, decision: string, reason?: string): void;
  reopenInterrupt(interruptId: string): void;
  resumeAndStream(runId: string, response: ApprovalResponse): Promise<void>;
}

/** The tool call ids an interrupt asks about, in order (as the transcript shows them). */
export function interruptCallIds(interrupt: SessionInterrupt): string[] {
  const part: InterruptPart = { type: 'interrupt', interruptId: interrupt.interruptId, payload: interrupt.payload, resumable: true, state: 'pending' };
  return interruptConfirmations(part).map((confirmation) => confirmation.toolCallId);
}

export const isToolApproval = (interrupt: SessionInterrupt) =>
  interrupt.interruptType === 'hitl_approval' ||
  (typeof interrupt.payload === 'object' && interrupt.payload !== null && (interrupt.payload as { interruptType?: unknown }).interruptType === 'hitl_approval');

export interface ApprovalAnswers {
  /** Answers the pending interrupt as a whole. */
  answer(choice: string): Promise<void>;
  /** Answers one call; with several calls the response goes once every call has its answer. */
  answerCall(toolCallId: string, choice: string): Promise<void>;
  /** Answers "allow" once per interrupt id when enabled and the interrupt is a tool approval. */
  autoApprove(enabled: boolean): Promise<void>;
  /** The calls of an interrupt answered so far (hidden from the shown messages). */
  answered(interruptId: string): ReadonlySet<string>;
  /** Called whenever the answered calls change. */
  onChange(listener: () => void): () => void;
  /** The session answers go to from now on. */
  setTarget(target: ApprovalTarget): void;
}

const NONE: ReadonlySet<string> = new Set();

export function createApprovalAnswers(initial: ApprovalTarget): ApprovalAnswers {
  let current = initial;
  const target = () => current;
  const answering = new Set<string>();
  const calls = new Map<string, Map<string, string>>();
  const automatic = new Set<string>();
  const listeners = new Set<() => void>();
  const changed = () => {
    for (const listener of [...listeners]) listener();
  };

  async function send(interrupt: SessionInterrupt, runId: string, shown: 'approved' | 'rejected', response: ApprovalResponse): Promise<void> {
    const session = target();
    answering.add(interrupt.interruptId);
    session.resolveInterrupt(interrupt.interruptId, shown);
    try {
      await session.resumeAndStream(runId, response);
    } catch (error) {
      // Nothing reached the run: the request is shown pending again.
      session.reopenInterrupt(interrupt.interruptId);
      if (!(error instanceof ResumeNotSentError)) console.warn('The approval could not be sent:', error);
    } finally {
      answering.delete(interrupt.interruptId);
      if (calls.delete(interrupt.interruptId)) changed();
    }
  }

  function pending(): { interrupt: SessionInterrupt; runId: string } | null {
    const { interrupt, runId } = target();
    if (!interrupt || runId === null || answering.has(interrupt.interruptId)) return null;
    return { interrupt, runId };
  }

  const answers: ApprovalAnswers = {
    async answer(choice) {
      const open = pending();
      if (!open) return;
      const yes = approves(choice);
      await send(open.interrupt, open.runId, yes ? 'approved' : 'rejected', { decision: yes ? 'approve' : 'reject' });
    },

    async answerCall(toolCallId, choice) {
      const open = pending();
      if (!open) return;
      const ids = interruptCallIds(open.interrupt);
      if (ids.length <= 1) {
        await answers.answer(choice);
        return;
      }
      if (!ids.includes(toolCallId)) return;
      const given = calls.get(open.interrupt.interruptId) ?? new Map<string, string>();
      given.set(toolCallId, choice);
      calls.set(open.interrupt.interruptId, given);
      changed();
      if (!ids.every((id) => given.has(id))) return;
      const decisions = ids.map((id) => ({ decision: approves(given.get(id) ?? '') ? 'approve' : 'reject' }));
      const all = decisions.every((d) => d.decision === 'approve');
      const any = decisions.some((d) => d.decision === 'approve');
      await send(open.interrupt, open.runId, any ? 'approved' : 'rejected', { decision: all ? 'approve' : 'reject', decisions });
    },

    async autoApprove(enabled) {
      const open = pending();
      if (!enabled || !open || automatic.has(open.interrupt.interruptId) || !isToolApproval(open.interrupt)) return;
      automatic.add(open.interrupt.interruptId);
      await answers.answer('allow');
    },

    answered: (interruptId) => new Set(calls.get(interruptId)?.keys() ?? NONE),

    onChange(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },

    setTarget(next) {
      current = next;
    },
  };
  return answers;
}

/** The messages with the answered calls of a pending interrupt left out of its requests. */
export function withoutAnsweredCalls(messages: UIMessage[], interruptId: string, answered: ReadonlySet<string>): UIMessage[] {
  if (answered.size === 0) return messages;
  return messages.map((message) => {
    const at = message.parts.findIndex((part) => part.type === 'interrupt' && part.interruptId === interruptId && part.state === 'pending');
    const part = at < 0 ? undefined : (message.parts[at] as InterruptPart);
    if (!part || !isObject(part.payload)) return message;
    const key = Array.isArray(part.payload.action_requests) ? 'action_requests' : Array.isArray(part.payload.actionRequests) ? 'actionRequests' : null;
    if (!key) return message;
    const ids = interruptCallIds({ interruptId, payload: part.payload, resumable: true });
    // The calls left keep the ids they were shown with (ids given by position would shift).
    const requests = (part.payload[key] as unknown[]).flatMap((entry, index) => {
      const id = ids[index] ?? '';
      if (answered.has(id)) return [];
      return [isObject(entry) && typeof entry.id !== 'string' ? { ...entry, id } : entry];
    });
    const parts = message.parts.slice();
    parts[at] = { ...part, payload: { ...part.payload, [key]: requests } };
    return { ...message, parts };
  });
}
