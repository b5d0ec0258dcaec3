// The chat session's message assembler: the client's assembler plus what a
// conversation needs on top of one run: resuming a failed run, replaying a run
// below its kept request, background notices as messages, reopening an answer
// that did not reach the run, and sub-agent marks for transcripts stored
// without them.

import { MessageAssembler } from '../../client/assembler';
import type { BackgroundNotices, InterruptPart, SnapshotOptions, StoredMessage, UIMessage, UIMessagePart } from '../../client/messages';
import { toUIMessages } from '../../client/uiMessages';
import { isObject, textOf } from '../../shell';

/** The ids of the "task" tool calls a stored ai message makes. */
function taskCallIds(message: StoredMessage): string[] {
  const ids: string[] = [];
  const lists = [message.tool_calls, message.toolCalls, Array.isArray(message.content) ? message.content : undefined];
  for (const list of lists) {
    if (!Array.isArray(list)) continue;
    for (const call of list) {
      if (!isObject(call)) continue;
      if (Array.isArray(message.content) && list === message.content && call.type !== 'tool_call') continue;
      const name = textOf(call.name) ?? (isObject(call.function) ? textOf(call.function.name) : undefined);
      const id = textOf(call.id);
      if (name === 'task' && id !== undefined && !ids.includes(id)) ids.push(id);
    }
  }
  return ids;
}

const roleOf = (message: StoredMessage) => (textOf(message.role) ?? textOf(message.type) ?? '').toLowerCase();
const isAiRole = (role: string) => ['ai', 'assistant', 'aimessage', 'aimessagechunk'].includes(role);
const parentOf = (message: StoredMessage) => textOf(message.parent_tool_call_id) ?? textOf(message.parentToolCallId);

/**
 * Marks sub-agent messages in a transcript stored without parent tool call
 * ids: while exactly one "task" call is open, the messages after it (up to its
 * tool result) belong to that call's sub-agent.
 */
export function markSubAgentMessages(stored: readonly StoredMessage[]): StoredMessage[] {
  if (stored.some((message) => isObject(message) && parentOf(message) !== undefined)) return [...stored];
  const open: string[] = [];
  return stored.map((message) => {
    if (!isObject(message)) return message;
    const resultOf = textOf(message.tool_call_id) ?? textOf(message.toolCallId);
    if (resultOf !== undefined && open.includes(resultOf)) {
      open.splice(open.indexOf(resultOf), 1);
      return message;
    }
    const marked = open.length === 1 && open[0] !== undefined ? { ...message, parent_tool_call_id: open[0] } : message;
    if (isAiRole(roleOf(message))) for (const id of taskCallIds(message)) open.push(id);
    return marked;
  });
}

/** Stored messages as transcript messages, with sub-agent marks added where they are missing. */
export function toChatUIMessages(stored: readonly StoredMessage[], settled: boolean): UIMessage[] {
  return toUIMessages(markSubAgentMessages(stored), { settled });
}

const withoutRunId = (message: UIMessage): UIMessage => {
  const copy = { ...message };
  delete copy.runId;
  return copy;
};

export class ChatMessageAssembler extends MessageAssembler {
  /** The run being followed, and the run being replayed when there is one. */
  private followed: string | null = null;
  private replayed: string | null = null;

  get replayedRunId(): string | null {
    return this.replayed;
  }

  override beginRun(runId: string): void {
    super.beginRun(runId);
    this.followed = runId;
    this.replayed = null;
  }

  /**
   * Replays a run from its first event. Unlike the client's replay, the run's
   * request stays: the replayed range begins after the human message of this
   * run (or of `previousRunId`, the run it continues) and runs to the next
   * human message of another run. The removed messages are kept for their
   * rich parts.
   */
  override beginRunReplay(runId: string, previousRunId?: string): void {
    const kept: UIMessage[] = [];
    const removed: UIMessage[] = [];
    let inRun = false;
    for (const message of this.getMessages()) {
      if (message.role === 'human') {
        inRun = message.runId === runId || (previousRunId !== undefined && message.runId === previousRunId);
        kept.push(message);
        continue;
      }
      if (inRun || message.runId === runId) removed.push(message);
      else kept.push(message);
    }
    // The client's replay removes every message tagged with the run from a
    // human message of it on: hide the kept requests from it, tag the removed
    // messages, replay, then put the requests back as they were.
    const masked = kept.map((message) => (message.role === 'human' && message.runId === runId ? withoutRunId(message) : message));
    super.setUIMessages([...masked, ...removed.map((message) => ({ ...message, runId }))]);
    super.beginRunReplay(runId);
    super.setUIMessages(kept);
    this.followed = runId;
    this.replayed = runId;
  }

  /**
   * Continues a failed run as `runId` (try again): the last ai message loses
   * its error parts, and the new run is followed as a replay.
   */
  resumeRun(runId: string): void {
    const list = this.getMessages();
    let last = -1;
    for (let i = list.length - 1; i >= 0; i -= 1) {
      if (list[i]?.role === 'ai') {
        last = i;
        break;
      }
    }
    const message = last >= 0 ? list[last] : undefined;
    if (message?.parts.some((part) => part.type === 'error')) {
      const next = list.slice();
      next[last] = { ...message, parts: message.parts.filter((part) => part.type !== 'error') };
      super.setUIMessages(next);
    } else {
      super.setUIMessages(list);
    }
    super.beginRunReplay(runId);
    this.followed = runId;
    this.replayed = runId;
  }

  /** Notices of finished background work, as a human message of its own (once per message id). */
  addBackgroundUpdate(notice: BackgroundNotices, runId?: string): void {
    if (this.getMessage(notice.messageId)) return;
    const message: UIMessage = {
      id: notice.messageId,
      role: 'human',
      parts: [],
      createdAt: Date.now(),
      metadata: { notice: true, background: { automatic: notice.automatic, notices: notice.notices } },
      ...(runId === undefined ? {} : { runId }),
    };
    this.writeMessages([message], runId);
  }

  /** The most recent resolved interrupt with this id becomes pending again. */
  reopenInterrupt(interruptId: string): void {
    const list = this.getMessages();
    for (let i = list.length - 1; i >= 0; i -= 1) {
      const message = list[i];
      if (!message) continue;
      const at = message.parts.findLastIndex((part) => part.type === 'interrupt' && part.interruptId === interruptId);
      if (at < 0) continue;
      const part = message.parts[at] as InterruptPart;
      if (part.state !== 'resolved') return;
      const reopened: InterruptPart = { ...part, state: 'pending' };
      delete reopened.decision;
      delete reopened.rejectionReason;
      const parts: UIMessagePart[] = message.parts.slice();
      parts[at] = reopened;
      this.writeMessages([{ ...message, parts }], message.runId);
      return;
    }
  }

  /** Loading a transcript also ends a replay. */
  override loadMessages(messages: readonly StoredMessage[], options: { settled?: boolean } = { settled: true }): void {
    this.setUIMessages(toChatUIMessages(messages, options.settled === true));
    this.endReplay();
  }

  private endReplay(): void {
    if (this.replayed === null) return;
    this.replayed = null;
    if (this.followed !== null) super.beginRun(this.followed);
  }

  /** Writes messages by id (appending new ones) without disturbing what streams. */
  private writeMessages(messages: UIMessage[], runId: string | undefined): void {
    const options: SnapshotOptions = { scope: 'run', ...(runId === undefined ? {} : { runId }) };
    const target = this.replayed ?? this.followed;
    // A run snapshot of another run than the followed one is ignored: write it as the followed run's.
    if (runId !== undefined && target !== null && runId !== target) delete options.runId;
    this.applySnapshot(messages, options);
  }
}
