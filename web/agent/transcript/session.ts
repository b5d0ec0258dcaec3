// What the transcript needs from a task's chat session. The chat session
// implements this; the transcript reads nothing else of it.

import type { BackgroundTaskRecord, UIMessage } from '../../client/messages';
import type { AttachmentReader } from './attachments';
import type { RerunPlan } from './model/retry';

export interface TranscriptSession {
  readonly threadId: string | null;
  /** The conversation as UIMessages; a change gives new objects for what changed only. */
  readonly messages: readonly UIMessage[];
  /** A run is shown live (loading, or the thread busy). */
  readonly isStreaming: boolean;
  /**
   * A run is active as the session holds it (until a stopped run has ended, and while a run's end
   * is settled): retries wait, as the service would refuse them or the session queue them.
   */
  readonly isRunActive: boolean;
  /** The run's progress label, if any. */
  readonly progressStep: string | null;
  /** The thread's background tasks by id. */
  readonly backgroundTasks?: ReadonlyMap<string, BackgroundTaskRecord> | undefined;
  /** The run last followed, the fallback for retries. */
  readonly runId: string | null;
  readonly hasOlderMessages: boolean;
  readonly isLoadingOlderMessages: boolean;
  loadOlderMessages(): void;
  prepareRerun(runId: string): Promise<RerunPlan>;
  reloadThread(): Promise<void>;
  submitMessage(text: string, attachmentIds: string[]): void | Promise<void>;
  retryRun(runId: string, options: { model: string }): Promise<unknown>;
  /** Answers the pending approval for one call ("allow", "deny", "allow-once", "skip"). */
  answerApproval(toolCallId: string, choice: string): void;
  /** Reads an attachment of the thread. */
  readonly attachmentContent?: AttachmentReader | undefined;
}
