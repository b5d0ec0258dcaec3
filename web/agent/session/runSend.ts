// Sending a message as a run: the request shown at once, the agent opened
// (a new thread when there is none), the composer's files uploaded, the run
// started (a queued message meeting "agent_busy" is tried again) and handed
// to the run driver.

import type { Agent } from '../../client/agent';
import { AgentBusyError, VantorelleError } from '../../client/errors';
import type { RunInfo } from '../../client/types';
import type { HitlSetting, StartRunInput } from '../../client/transport';
import { toSessionError } from './errors';
import { factoryForNew } from './factories';
import type { RunDriver } from './runDriver';
import { toRunRequest, type RunRequest, type SubmitInput } from './runRequest';
import type { SessionQueue } from './sessionQueue';
import { closeQuietly, type SessionContext, type SubmitOptions } from './sessionState';

/** Waits before sending a queued message again after "agent_busy". */
export const BUSY_RETRY_DELAYS_MS = [500, 1000, 2000, 4000] as const;

const isBusyError = (error: unknown) => error instanceof AgentBusyError || (error instanceof VantorelleError && error.code === 'agent_busy');

export interface SendHooks {
  /** A thread this send created: its id, before the run starts. */
  created(threadId: string): void;
  /**
   * The thread may be announced: a run of it has started, or the send that created it was
   * stopped (a thread created here is announced with its first run, or then).
   */
  announce(threadId: string): void;
}

export class RunSender {
  constructor(
    private readonly ctx: SessionContext,
    private readonly driver: RunDriver,
    private readonly queue: SessionQueue,
    private readonly hooks: SendHooks,
  ) {}

  async send(input: SubmitInput, options: SubmitOptions, fromQueue: boolean): Promise<void> {
    const ctx = this.ctx;
    let messageId: string = crypto.randomUUID();
    if (options.optimisticValues) {
      const before = new Set(ctx.assembler.getMessages().map((message) => message.id));
      const shown = options.optimisticValues(ctx.assembler.getMessages());
      const added = shown.findLast((message) => message.role === 'human' && !before.has(message.id));
      if (added) messageId = added.id;
      ctx.assembler.setUIMessages(shown);
    }
    const gen = ++ctx.runGen;
    this.driver.dropCancelRequest();
    this.driver.detach();
    ctx.update({
      messages: ctx.assembler.getMessages(),
      isLoading: true,
      error: null,
      interrupt: undefined,
      runId: null,
      prState: null,
      progressStep: null,
      todoList: [],
    });
    // A newer send, join, retry or attach takes the run generation, and with it the flags set here.
    const current = () => gen === ctx.runGen;
    let agent: Agent | null = null;
    try {
      const request = toRunRequest(input);
      const threadId = ctx.state.threadId;
      const factory = threadId ? ctx.factoryOf(threadId) : factoryForNew(ctx.options.factories, request.defaults);
      agent = await factory.open(threadId ?? undefined, request.defaults);
      if (!current()) return;
      if (threadId === null) this.hooks.created(agent.threadId);
      if (this.driver.cancelPending) {
        // Cancelled while the agent opened: the send is abandoned. A thread it created is the
        // session's all the same, announced now (no run will announce it), not left behind.
        this.driver.dropCancelRequest();
        if (threadId === null) this.hooks.announce(agent.threadId);
        this.driver.next();
        return;
      }
      const attachments = [...(request.attachments ?? [])];
      for (const [index, file] of (options.files ?? []).entries()) {
        const bytes = typeof file.bytes === 'function' ? await file.bytes() : file.bytes;
        const attachment = await agent.uploadAttachment({ filename: file.filename, ...(file.mimeType ? { mimeType: file.mimeType } : {}), bytes });
        if (!current()) return;
        attachments.push(attachment.id);
        options.onUploaded?.(index, attachment);
      }
      const record = await this.startRun(agent, request, messageId, attachments, fromQueue, current);
      if (!current()) return;
      ctx.assembler.beginRun(record.id);
      this.tagRequest(messageId, record.id);
      ctx.options.onCreated?.({ run_id: record.id, thread_id: agent.threadId });
      this.hooks.announce(agent.threadId);
      this.driver.attach(agent, this.driver.newRun(agent, record, gen), gen);
      agent = null;
    } catch (error) {
      if (!current()) return;
      this.driver.dropCancelRequest();
      this.queue.clear();
      ctx.update({ isLoading: false, error: toSessionError(error) });
      ctx.options.onError?.(error);
    } finally {
      // An agent not handed to a run is closed here, whoever ended the send.
      closeQuietly(agent);
    }
  }

  /** Tags the request shown for a run with the run's id, so the run's own copy is not shown twice. */
  private tagRequest(messageId: string, runId: string): void {
    const message = this.ctx.assembler.getMessage(messageId);
    if (message?.role !== 'human') return;
    this.ctx.assembler.applySnapshot([{ ...message, runId }], { scope: 'run', runId });
    this.ctx.publish();
  }

  private async startRun(
    agent: Agent,
    request: RunRequest,
    messageId: string,
    attachments: string[],
    fromQueue: boolean,
    current: () => boolean,
  ): Promise<RunInfo> {
    const defaults = request.defaults;
    const options: NonNullable<StartRunInput['options']> = {};
    if (request.model) options.model = request.model;
    if (request.mode) options.mode = request.mode;
    // The runtime reads {tools}; the client passes it through.
    if (defaults.hitl) options.hitl = defaults.hitl as unknown as HitlSetting;
    if (request.images) options.images = request.images;
    const run: StartRunInput = {
      // The request keeps the id of the message shown for it, so a reload shows the same message.
      input: { text: request.text, id: messageId, ...(attachments.length > 0 ? { attachments } : {}) },
      agent: (defaults.agent ?? { system: 'agent' }) as NonNullable<StartRunInput['agent']>,
      options,
      idempotencyKey: crypto.randomUUID(),
    };
    // Skills travel as {name, args?}; the client passes them through.
    if (request.asks) run.asks = request.asks as unknown as NonNullable<StartRunInput['asks']>;
    for (let attempt = 0; ; attempt += 1) {
      try {
        return await agent.transport.startRun(agent.threadId, run);
      } catch (error) {
        const delay = BUSY_RETRY_DELAYS_MS[attempt];
        if (!fromQueue || !isBusyError(error) || delay === undefined || !current()) throw error;
        await this.ctx.sleep(delay);
        if (!current()) throw error;
      }
    }
  }
}
