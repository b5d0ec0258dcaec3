// Re-running a response: retry (the same request again, through a rerun the
// runtime prepares) and try again (continue the failed run with another model).

import type { ChatMessage, ChatResponse } from '../../chat-kit/types';

export interface RerunPlan {
  message_text: string;
  attachment_ids: string[];
}

export interface RetryDeps {
  prepareRerun: (runId: string) => Promise<RerunPlan>;
  reloadThread: () => Promise<void>;
  submitMessage: (text: string, attachmentIds: string[]) => void | Promise<void>;
  /** Aborting it skips the reload after the submit. */
  signal?: AbortSignal | undefined;
  /** How long after the submit the thread is reloaded once more (ms). */
  reloadDelayMs?: number | undefined;
}

export const RETRY_RUN_MISSING = 'Unable to determine the run to retry. The run ID is missing. Please refresh and try again.';
export const TRY_RUN_MISSING = 'Unable to determine the failed run to try again. The run ID is missing from the error message.';

function responseOf(messages: readonly ChatMessage[], responseId: string): ChatResponse | undefined {
  const found = messages.find((m) => m.id === responseId);
  return found?.role === 'assistant' ? found : undefined;
}

/** Re-runs the request that produced the response `responseId`. */
export async function retryResponse(
  responseId: string,
  messages: readonly ChatMessage[],
  fallbackRunId: string | null | undefined,
  deps: RetryDeps,
): Promise<void> {
  const response = responseOf(messages, responseId);
  const runId = response?.error?.runId ?? response?.runId ?? fallbackRunId ?? undefined;
  if (!runId) throw new Error(RETRY_RUN_MISSING);
  const plan = await deps.prepareRerun(runId);
  await deps.reloadThread();
  await deps.submitMessage(plan.message_text, plan.attachment_ids);
  const signal = deps.signal;
  setTimeout(() => {
    if (signal?.aborted) return;
    deps.reloadThread().catch((error: unknown) => console.error('Post-submit reload failed:', error));
  }, deps.reloadDelayMs ?? 600);
}

/** The run that "Try again" continues: the response's error run, else the fallback. */
export function tryAgainRun(responseId: string, messages: readonly ChatMessage[], fallbackRunId: string | null | undefined): string {
  const response = responseOf(messages, responseId);
  const runId = response?.error?.runId ?? fallbackRunId ?? undefined;
  if (!runId) throw new Error(TRY_RUN_MISSING);
  return runId;
}

/** Continues the failed run of `responseId` with `model`. */
export async function tryResponseAgain(
  responseId: string,
  messages: readonly ChatMessage[],
  fallbackRunId: string | null | undefined,
  model: string,
  retryRun: (runId: string, options: { model: string }) => Promise<unknown>,
): Promise<void> {
  await retryRun(tryAgainRun(responseId, messages, fallbackRunId), { model });
}
