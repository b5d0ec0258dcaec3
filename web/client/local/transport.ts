// The local transport: the library's operations as calls to a local runtime,
// and its run and thread event streams. The transport follows the runtime:
// when the connection has closed (the runtime exited or was replaced) the next
// call opens the runtime again with the same init.

import { ConfigurationError, isAbortError } from '../errors';
import type { RunEventEnvelope } from '../messages';
import { isObject, textOf } from '../json';
import type { AgentTransport, CallArgs, CallMethod, CallResult, McpProblem, McpServerListing, McpServerRecord, RunRef, SubscribeOptions, ThreadStreamItem, WatchOptions } from '../transport';
import type { TransportCapabilities } from '../types';
import type { LocalRuntimeConnection } from './connection';
import type { LocalInit, OpenResult } from './init';

/** What a transport opens the runtime again through once its connection has closed. */
export interface RuntimeOpener {
  open(init: LocalInit): Promise<{ connection: LocalRuntimeConnection; result: OpenResult }>;
}

export const AGENT_CLOSED = 'This local agent was closed';

/** The arguments without trailing undefined ones. */
function trimmed(args: readonly unknown[]): unknown[] {
  let end = args.length;
  while (end > 0 && args[end - 1] === undefined) end -= 1;
  return args.slice(0, end);
}

/**
 * The runtime's MCP listing, read member by member: servers without a name and problems without
 * a file or message are left out; a bare list (an older runtime's answer) is its servers.
 */
export function toMcpServerListing(answer: unknown): McpServerListing {
  const listing = Array.isArray(answer) ? { servers: answer } : isObject(answer) ? answer : {};
  const servers = Array.isArray(listing.servers) ? listing.servers : [];
  const problems = Array.isArray(listing.problems) ? listing.problems : [];
  return {
    servers: servers.filter((s): s is McpServerRecord => isObject(s) && typeof s.name === 'string' && s.name !== ''),
    problems: problems.flatMap((p): McpProblem[] => {
      if (!isObject(p)) return [];
      const file = textOf(p.file);
      const message = textOf(p.message);
      return file === undefined || message === undefined ? [] : [{ file, server: textOf(p.server) ?? null, message }];
    }),
    workspaceTrusted: listing.workspaceTrusted === true,
  };
}

export class LocalTransport implements AgentTransport {
  readonly runtime = 'local' as const;
  private connection: LocalRuntimeConnection;
  private handle: string;
  private caps: TransportCapabilities;
  private reopening: Promise<void> | null = null;
  private disposed = false;

  constructor(
    private readonly host: RuntimeOpener,
    readonly init: LocalInit,
    connection: LocalRuntimeConnection,
    opened: OpenResult,
  ) {
    this.connection = connection;
    this.handle = opened.handle;
    this.caps = opened.capabilities;
  }

  /** As the runtime's open answer gave them (again after a reopen). */
  get capabilities(): TransportCapabilities {
    return this.caps;
  }

  /** The connection and handle to use, opening the runtime again when it has stopped. */
  private async live(): Promise<{ connection: LocalRuntimeConnection; handle: string }> {
    if (this.disposed) throw new ConfigurationError(AGENT_CLOSED);
    if (this.connection.closed) {
      this.reopening ??= this.host
        .open(this.init)
        .then(({ connection, result }) => {
          this.connection = connection;
          this.handle = result.handle;
          this.caps = result.capabilities;
        })
        .finally(() => {
          this.reopening = null;
        });
      await this.reopening;
      if (this.disposed) throw new ConfigurationError(AGENT_CLOSED);
    }
    return { connection: this.connection, handle: this.handle };
  }

  /** One call to the runtime. */
  async call<M extends CallMethod>(method: M, ...args: CallArgs<M>): Promise<CallResult<M>> {
    const { connection, handle } = await this.live();
    return (await connection.request({ t: 'call', handle, method, args: trimmed(args) }).done) as CallResult<M>;
  }

  createThread: AgentTransport['createThread'] = (...a) => this.call('createThread', ...a);
  listThreads: AgentTransport['listThreads'] = (...a) => this.call('listThreads', ...a);
  getThread: AgentTransport['getThread'] = (...a) => this.call('getThread', ...a);
  getMessages: AgentTransport['getMessages'] = (...a) => this.call('getMessages', ...a);
  getTranscript: AgentTransport['getTranscript'] = (...a) => this.call('getTranscript', ...a);
  deleteThread: AgentTransport['deleteThread'] = (...a) => this.call('deleteThread', ...a);
  updateThread: AgentTransport['updateThread'] = (...a) => this.call('updateThread', ...a);
  startRun: AgentTransport['startRun'] = (...a) => this.call('startRun', ...a);
  getRun: AgentTransport['getRun'] = (...a) => this.call('getRun', ...a);
  listRuns: AgentTransport['listRuns'] = (...a) => this.call('listRuns', ...a);
  getActiveRun: AgentTransport['getActiveRun'] = (...a) => this.call('getActiveRun', ...a);
  cancelRun: AgentTransport['cancelRun'] = (...a) => this.call('cancelRun', ...a);
  respond: AgentTransport['respond'] = (...a) => this.call('respond', ...a);
  retryRun: AgentTransport['retryRun'] = (...a) => this.call('retryRun', ...a);
  prepareRerun: AgentTransport['prepareRerun'] = (...a) => this.call('prepareRerun', ...a);
  submitPrMetadata: AgentTransport['submitPrMetadata'] = (...a) => this.call('submitPrMetadata', ...a);
  listArtifacts: AgentTransport['listArtifacts'] = (...a) => this.call('listArtifacts', ...a);
  getGitDiff: AgentTransport['getGitDiff'] = (...a) => this.call('getGitDiff', ...a);
  uploadAttachment: AgentTransport['uploadAttachment'] = (...a) => this.call('uploadAttachment', ...a);
  getAttachmentContent: AgentTransport['getAttachmentContent'] = (...a) => this.call('getAttachmentContent', ...a);
  deleteAttachment: AgentTransport['deleteAttachment'] = (...a) => this.call('deleteAttachment', ...a);
  listMcpServers: AgentTransport['listMcpServers'] = async (...a) => toMcpServerListing(await this.call('listMcpServers', ...a));
  getMcpServer: AgentTransport['getMcpServer'] = (...a) => this.call('getMcpServer', ...a);
  addMcpServer: AgentTransport['addMcpServer'] = (...a) => this.call('addMcpServer', ...a);
  removeMcpServer: AgentTransport['removeMcpServer'] = (...a) => this.call('removeMcpServer', ...a);
  setMcpServerEnabled: AgentTransport['setMcpServerEnabled'] = (...a) => this.call('setMcpServerEnabled', ...a);
  trustMcpWorkspace: AgentTransport['trustMcpWorkspace'] = (...a) => this.call('trustMcpWorkspace', ...a);
  beginMcpSignIn: AgentTransport['beginMcpSignIn'] = (...a) => this.call('beginMcpSignIn', ...a);
  completeMcpSignIn: AgentTransport['completeMcpSignIn'] = (...a) => this.call('completeMcpSignIn', ...a);
  cancelMcpSignIn: AgentTransport['cancelMcpSignIn'] = (...a) => this.call('cancelMcpSignIn', ...a);
  signOutMcpServer: AgentTransport['signOutMcpServer'] = (...a) => this.call('signOutMcpServer', ...a);
  setMcpClientSecret: AgentTransport['setMcpClientSecret'] = (...a) => this.call('setMcpClientSecret', ...a);
  setMcpServerSecret: AgentTransport['setMcpServerSecret'] = (...a) => this.call('setMcpServerSecret', ...a);
  listBackgroundTasks: AgentTransport['listBackgroundTasks'] = (...a) => this.call('listBackgroundTasks', ...a);
  getBackgroundTaskOutput: AgentTransport['getBackgroundTaskOutput'] = (...a) => this.call('getBackgroundTaskOutput', ...a);
  stopBackgroundTask: AgentTransport['stopBackgroundTask'] = (...a) => this.call('stopBackgroundTask', ...a);
  respondBackgroundTask: AgentTransport['respondBackgroundTask'] = (...a) => this.call('respondBackgroundTask', ...a);
  setBackgroundApprovals: AgentTransport['setBackgroundApprovals'] = (...a) => this.call('setBackgroundApprovals', ...a);
  backgroundWaiting: AgentTransport['backgroundWaiting'] = (...a) => this.call('backgroundWaiting', ...a);
  continueBackground: AgentTransport['continueBackground'] = (...a) => this.call('continueBackground', ...a);
  compactThread: AgentTransport['compactThread'] = (...a) => this.call('compactThread', ...a);
  listAgentFiles: AgentTransport['listAgentFiles'] = (...a) => this.call('listAgentFiles', ...a);

  /**
   * The events of one request, in order; ends when the request ends. A failure
   * is thrown after the queued events unless the caller aborted. Aborting, or
   * leaving early, cancels the request.
   */
  private async *events(message: Record<string, unknown>, signal: AbortSignal | undefined): AsyncGenerator<unknown> {
    if (signal?.aborted) return;
    const { connection, handle } = await this.live();
    const queue: unknown[] = [];
    let wake: (() => void) | null = null;
    let finished = false;
    let failure: { error: unknown } | null = null;
    const notify = () => {
      wake?.();
      wake = null;
    };
    const request = connection.request({ ...message, handle }, (event) => {
      queue.push(event);
      notify();
    });
    request.done.then(
      () => {
        finished = true;
        notify();
      },
      (error: unknown) => {
        failure = { error };
        finished = true;
        notify();
      },
    );
    const onAbort = () => {
      connection.cancel(request.id);
      notify();
    };
    signal?.addEventListener('abort', onAbort, { once: true });
    try {
      for (;;) {
        if (signal?.aborted) return;
        if (queue.length > 0) {
          yield queue.shift();
          continue;
        }
        if (finished) break;
        await new Promise<void>((resolve) => {
          wake = resolve;
        });
      }
      const failed = failure as { error: unknown } | null;
      if (failed && !signal?.aborted && !isAbortError(failed.error)) throw failed.error;
    } finally {
      signal?.removeEventListener('abort', onAbort);
      if (!finished) connection.cancel(request.id);
    }
  }

  async *subscribe(run: RunRef, options: SubscribeOptions = {}, signal?: AbortSignal): AsyncGenerator<RunEventEnvelope> {
    const afterSeq = options.afterSeq ?? -1;
    const message: Record<string, unknown> = { t: 'subscribe', run: { id: run.id, threadId: run.threadId } };
    if (afterSeq >= 0) message.from = afterSeq;
    for await (const event of this.events(message, signal)) {
      const envelope = event as RunEventEnvelope;
      if (typeof envelope?.seq === 'number' && envelope.seq <= afterSeq) continue;
      yield envelope;
    }
  }

  async *watchThread(threadId: string, signal?: AbortSignal, options: WatchOptions = {}): AsyncGenerator<ThreadStreamItem> {
    const message: Record<string, unknown> = { t: 'watch', threadId };
    if (options.includeActive === true) message.includeActive = true;
    for await (const event of this.events(message, signal)) yield event as ThreadStreamItem;
  }

  /** Ends the handle once; a failure to tell the runtime is ignored. */
  async dispose(): Promise<void> {
    if (this.disposed) return;
    this.disposed = true;
    if (this.connection.closed) return;
    await this.connection
      .request({ t: 'dispose', handle: this.handle })
      .done.catch(() => undefined);
  }
}
