// The library's errors. Every failure the library raises is a VantorelleError
// (or one of its subclasses), with a stable `code` and whether trying again
// may help. `name` is set explicitly: class names do not survive minifying.

import { numberOf, textOf } from './json';

export interface ErrorOptions {
  code?: string;
  retryable?: boolean;
  status?: number;
  requestId?: string;
  cause?: unknown;
}

export class VantorelleError extends Error {
  override name = 'VantorelleError';
  code: string;
  retryable: boolean;
  status?: number;
  requestId?: string;

  constructor(message: string, options: ErrorOptions = {}) {
    super(message, options.cause === undefined ? undefined : { cause: options.cause });
    this.code = options.code ?? 'vantorelle_error';
    this.retryable = options.retryable ?? false;
    if (options.status !== undefined) this.status = options.status;
    if (options.requestId !== undefined) this.requestId = options.requestId;
  }
}

type SubclassOptions = Omit<ErrorOptions, 'code'> & { message?: string };

function withDefaults(options: SubclassOptions, code: string, status?: number): ErrorOptions {
  const result: ErrorOptions = { ...options, code };
  delete (result as SubclassOptions).message;
  if (result.status === undefined && status !== undefined) result.status = status;
  return result;
}

export class AuthenticationError extends VantorelleError {
  override name = 'AuthenticationError';
  constructor(options: SubclassOptions = {}) {
    super(options.message ?? 'Authentication failed', withDefaults(options, 'authentication_failed'));
  }
}

export class RateLimitError extends VantorelleError {
  override name = 'RateLimitError';
  retryAfterMs?: number;
  constructor(options: SubclassOptions & { retryAfterMs?: number } = {}) {
    const { retryAfterMs, ...rest } = options;
    super(options.message ?? 'Rate limited', { ...withDefaults(rest, 'rate_limited'), retryable: true });
    if (retryAfterMs !== undefined) this.retryAfterMs = retryAfterMs;
  }
}

export type LimitScope = 'org' | 'user';

export class LimitReachedError extends VantorelleError {
  override name = 'LimitReachedError';
  scope?: LimitScope;
  active?: number;
  max?: number;
  retryAfterMs?: number;
  constructor(options: SubclassOptions & { scope?: LimitScope; active?: number; max?: number; retryAfterMs?: number } = {}) {
    const { scope, active, max, retryAfterMs, ...rest } = options;
    super(options.message ?? 'The most tasks allowed at once are running', withDefaults(rest, 'limit_reached', 429));
    if (scope !== undefined) this.scope = scope;
    if (active !== undefined) this.active = active;
    if (max !== undefined) this.max = max;
    if (retryAfterMs !== undefined) this.retryAfterMs = retryAfterMs;
  }
}

export class ConfigurationError extends VantorelleError {
  override name = 'ConfigurationError';
  constructor(message: string, options: SubclassOptions = {}) {
    super(message, withDefaults(options, 'configuration_error'));
  }
}

export class AgentBusyError extends VantorelleError {
  override name = 'AgentBusyError';
  activeRunId?: string;
  constructor(options: SubclassOptions & { activeRunId?: string } = {}) {
    const { activeRunId, ...rest } = options;
    super(options.message ?? 'Thread already has an active run', withDefaults(rest, 'agent_busy', 409));
    if (activeRunId !== undefined) this.activeRunId = activeRunId;
  }
}

export class ThreadNotFoundError extends VantorelleError {
  override name = 'ThreadNotFoundError';
  constructor(threadId: string, options: SubclassOptions = {}) {
    super(options.message ?? `Thread not found: ${threadId}`, withDefaults(options, 'thread_not_found', 404));
  }
}

export class RunNotFoundError extends VantorelleError {
  override name = 'RunNotFoundError';
  constructor(runId: string, options: SubclassOptions = {}) {
    super(options.message ?? `Run not found: ${runId}`, withDefaults(options, 'run_not_found', 404));
  }
}

export class NetworkError extends VantorelleError {
  override name = 'NetworkError';
  constructor(message: string, options: SubclassOptions = {}) {
    super(message, { ...withDefaults(options, 'network_error'), retryable: options.retryable ?? true });
  }
}

export class StreamExpiredError extends VantorelleError {
  override name = 'StreamExpiredError';
  constructor(runId: string, options: SubclassOptions = {}) {
    super(options.message ?? `Event stream expired for run ${runId}`, withDefaults(options, 'stream_expired', 410));
  }
}

export class InvalidInputError extends VantorelleError {
  override name = 'InvalidInputError';
  field?: string;
  constructor(message: string, options: SubclassOptions & { field?: string } = {}) {
    const { field, ...rest } = options;
    super(message, withDefaults(rest, 'invalid_input', 400));
    if (field !== undefined) this.field = field;
  }
}

export class UnsupportedOperationError extends VantorelleError {
  override name = 'UnsupportedOperationError';
  operation: string;
  constructor(operation: string, reason: string, options: SubclassOptions = {}) {
    super(options.message ?? `${operation} is not supported: ${reason}`, withDefaults(options, 'unsupported_operation'));
    this.operation = operation;
  }
}

export class ProtocolVersionError extends VantorelleError {
  override name = 'ProtocolVersionError';
  serverVersion: string;
  constructor(serverVersion: string, minimum: string, options: SubclassOptions = {}) {
    super(
      options.message ?? `Server protocol ${serverVersion} is older than the minimum supported ${minimum}`,
      withDefaults(options, 'protocol_version_unsupported'),
    );
    this.serverVersion = serverVersion;
  }
}

/** The agent protocol version this library speaks. */
export const PROTOCOL_VERSION = '1.14.0';

/** True for an error the caller's abort caused. */
export function isAbortError(error: unknown): boolean {
  return (
    typeof error === 'object' &&
    error !== null &&
    ((error as { name?: unknown }).name === 'AbortError' || (error as { name?: unknown }).name === 'TimeoutError')
  );
}

/** The reason an aborted signal carries, or an error "Aborted". */
export function abortReason(signal: AbortSignal | undefined): unknown {
  const reason: unknown = signal?.reason;
  return reason === undefined ? new DOMException('Aborted', 'AbortError') : reason;
}

// ---------------------------------------------------------------------------
// Errors as they travel between processes

/** An error as the local runtime sends it. */
export interface WireError {
  name?: unknown;
  message?: unknown;
  code?: unknown;
  retryable?: unknown;
  status?: unknown;
  requestId?: unknown;
  extra?: unknown;
}


const REBUILDERS: Record<string, (message: string, extra: Record<string, unknown>) => VantorelleError> = {
  VantorelleError: (message) => new VantorelleError(message),
  AuthenticationError: (message) => new AuthenticationError({ message }),
  RateLimitError: (message) => new RateLimitError({ message }),
  LimitReachedError: (message) => new LimitReachedError({ message }),
  ConfigurationError: (message) => new ConfigurationError(message),
  AgentBusyError: (message) => new AgentBusyError({ message }),
  ThreadNotFoundError: (message) => new ThreadNotFoundError('', { message }),
  RunNotFoundError: (message) => new RunNotFoundError('', { message }),
  NetworkError: (message) => new NetworkError(message),
  StreamExpiredError: (message) => new StreamExpiredError('', { message }),
  UnsupportedOperationError: (message, extra) => new UnsupportedOperationError(textOf(extra.operation) ?? '', '', { message }),
  ProtocolVersionError: (message, extra) => new ProtocolVersionError(textOf(extra.serverVersion) ?? '', '', { message }),
};

/**
 * The error a peer described: the class by its name (unknown names give a
 * VantorelleError), with its message, code, retry flag, status, request id and
 * extra members, and a stack that says where it came from.
 */
export function rebuildError(wire: WireError, origin = 'local runtime'): VantorelleError {
  const wireName = textOf(wire.name) ?? 'VantorelleError';
  const message = textOf(wire.message) ?? 'Unknown error';
  const extra =
    typeof wire.extra === 'object' && wire.extra !== null && !Array.isArray(wire.extra) ? (wire.extra as Record<string, unknown>) : {};
  const rebuild = Object.hasOwn(REBUILDERS, wireName) ? REBUILDERS[wireName] : undefined;
  const error = rebuild ? rebuild(message, extra) : new VantorelleError(message);
  const code = textOf(wire.code);
  if (code !== undefined) error.code = code;
  if (typeof wire.retryable === 'boolean') error.retryable = wire.retryable;
  const status = numberOf(wire.status);
  if (status !== undefined) error.status = status;
  else delete error.status;
  const requestId = textOf(wire.requestId);
  if (requestId !== undefined) error.requestId = requestId;
  for (const [key, value] of Object.entries(extra)) {
    if (key === 'name' || key === 'message' || key === 'stack' || key === '__proto__' || key === 'constructor') continue;
    (error as unknown as Record<string, unknown>)[key] = value;
  }
  error.name = wireName;
  error.stack = `${wireName}: ${message}\n    at (${origin})`;
  return error;
}
