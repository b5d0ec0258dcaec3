import { VantorelleError } from '../../client/errors';
import type { BillingNotice } from '../../client/messages';

/** An approval answer for a run the session is not following: nothing was sent. */
export class ResumeNotSentError extends VantorelleError {
  override name = 'ResumeNotSentError';
  readonly runId: string;
  constructor(runId: string) {
    super(`Resume failed: run ${runId} is not the run being followed`, { code: 'RESUME_NOT_SENT' });
    this.runId = runId;
  }
}

/** What the session shows of a failure. */
export interface SessionError {
  message: string;
  code?: string;
  billing?: BillingNotice;
}

export const RUN_CANCELLED = 'Run cancelled';
export const RUN_FAILED = 'Run failed';

/** The session's form of any failure: its message and, for the library's errors, its code. */
export function toSessionError(error: unknown): SessionError {
  if (error instanceof VantorelleError) return { message: error.message || RUN_FAILED, code: error.code };
  if (error instanceof Error) return { message: error.message || RUN_FAILED };
  if (typeof error === 'object' && error !== null && typeof (error as { message?: unknown }).message === 'string') {
    const value = error as { message: string; code?: unknown; billing?: unknown };
    return {
      message: value.message,
      ...(typeof value.code === 'string' ? { code: value.code } : {}),
      ...(value.billing && typeof value.billing === 'object' ? { billing: value.billing as BillingNotice } : {}),
    };
  }
  return { message: typeof error === 'string' && error !== '' ? error : RUN_FAILED };
}

/** A session error as an Error for callbacks that take one. */
export function asError(error: SessionError): Error & { code?: string; billing?: BillingNotice } {
  const out: Error & { code?: string; billing?: BillingNotice } = new Error(error.message);
  if (error.code !== undefined) out.code = error.code;
  if (error.billing !== undefined) out.billing = error.billing;
  return out;
}
