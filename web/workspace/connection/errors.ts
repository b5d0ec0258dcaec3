import { errorText } from '../../shell';

/** A failed file or terminal operation of a workspace, with the service's status and code. */
export class IdeFileError extends Error {
  readonly status: number;
  readonly code: string;
  constructor(status: number, code: string, message: string) {
    super(message);
    this.name = 'IdeFileError';
    this.status = status;
    this.code = code;
  }
}

/** The file changed since the page read it; `etag` is the current one ("" when it is gone). */
export class EtagMismatch extends IdeFileError {
  readonly path: string;
  readonly etag: string;
  constructor(path: string, etag: string) {
    super(412, 'etag_mismatch', `${path} changed since it was read`);
    this.name = 'EtagMismatch';
    this.path = path;
    this.etag = etag;
  }
}

export const WORKSPACE_LOCKED_MESSAGE = 'The agent is working in this workspace';

export class WorkspaceLocked extends IdeFileError {
  constructor(message: string = WORKSPACE_LOCKED_MESSAGE) {
    super(423, 'workspace_locked', message);
    this.name = 'WorkspaceLocked';
  }
}

export class TooLarge extends IdeFileError {
  readonly size: number;
  readonly binary: boolean;
  constructor(size: number, binary: boolean, message: string) {
    super(413, 'too_large', message);
    this.name = 'TooLarge';
    this.size = size;
    this.binary = binary;
  }
}

/** The service says the workspace cannot be used (for now); the page waits for the user. */
export class IdeUnavailable extends Error {
  readonly reason: string;
  constructor(reason: string, message?: string) {
    super(message ?? `The IDE is unavailable (${reason})`);
    this.name = 'IdeUnavailable';
    this.reason = reason;
  }
}

export class TicketRefusedError extends Error {
  readonly status: number;
  constructor(status: number) {
    super(`ticket refused (${String(status)})`);
    this.name = 'TicketRefusedError';
    this.status = status;
  }
}

type ErrorRecord = { status?: unknown; code?: unknown; message?: unknown; etag?: unknown; size?: unknown; binary?: unknown };

function isErrorRecord(value: unknown): value is ErrorRecord & { status: number; code: string } {
  if (typeof value !== 'object' || value === null) return false;
  const record = value as ErrorRecord;
  return typeof record.status === 'number' && typeof record.code === 'string';
}

/** The error of a host workspace call: the host's error record as the matching class. */
export function toWorkspaceError(value: unknown, label: string): Error {
  if (isErrorRecord(value)) {
    const message = typeof value.message === 'string' ? value.message : `${label}: ${String(value.status)}`;
    if (value.status === 412) return new EtagMismatch(label, typeof value.etag === 'string' ? value.etag : '');
    if (value.status === 413) {
      return new TooLarge(typeof value.size === 'number' ? value.size : 0, value.binary === true, message);
    }
    return new IdeFileError(value.status, value.code, message);
  }
  if (value instanceof Error) return value;
  return new Error(errorText(value));
}

/** The host's error record status of a failure, when it has one. */
export function errorStatus(value: unknown): number | undefined {
  if (value instanceof IdeFileError) return value.status;
  if (typeof value === 'object' && value !== null && typeof (value as { status?: unknown }).status === 'number') {
    return (value as { status: number }).status;
  }
  return undefined;
}
