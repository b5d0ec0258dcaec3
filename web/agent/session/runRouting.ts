// Routing a followed run's envelopes into the transcript and the session's
// state, and the custom events of runs and of the thread.

import { customEventName } from '../../client/assembler';
import { todoItems } from '../../client/deriver';
import type { RunEventEnvelope, StoredMessage } from '../../client/messages';
import { parseBackgroundNotices } from '../../client/records';
import { normaliseRole } from '../../client/uiMessages';
import { isObject, type Json, textOf } from '../../shell';
import type { SessionContext } from './sessionState';

export class EventRouter {
  constructor(
    private readonly ctx: SessionContext,
    /** The run the session follows, if any (background notices are its messages). */
    private readonly followedRunId: () => string | undefined,
  ) {}

  /** One envelope of the run `runId`, followed under run generation `gen`. */
  route(envelope: RunEventEnvelope, gen: number, runId: string): void {
    const ctx = this.ctx;
    if (gen !== ctx.runGen) return;
    const data: Json = isObject(envelope.params.data) ? envelope.params.data : {};
    const namespace = Array.isArray(envelope.params.namespace) ? envelope.params.namespace : [];
    switch (envelope.method) {
      case 'messages':
        if (data.event === 'message-start' && normaliseRole(data.role ?? 'ai') === 'human' && this.requestShown(runId)) return;
        ctx.assembler.handleMessagesEvent(data, namespace);
        ctx.publish();
        return;
      case 'tools':
        ctx.assembler.handleToolsEvent(data, namespace);
        if (data.event === 'tool-started' && data.toolName === 'write_todos' && isObject(data.input)) {
          ctx.update({ todoList: todoItems(data.input.todos) });
        }
        ctx.publish();
        return;
      case 'updates':
        ctx.assembler.handleUpdatesEvent(data, namespace);
        return;
      case 'values': {
        if (!Array.isArray(data.messages)) return;
        const scope = data.snapshot_scope === 'run' || data.snapshot_scope === 'thread' ? data.snapshot_scope : undefined;
        const snapshotRun = textOf(data.run_id);
        ctx.assembler.applySnapshot(data.messages as StoredMessage[], scope ? { scope, ...(snapshotRun ? { runId: snapshotRun } : {}) } : undefined);
        ctx.publish();
        return;
      }
      case 'lifecycle': {
        if (namespace[0]?.startsWith('tools:')) return;
        const event = textOf(data.event);
        if (event === 'started') ctx.update({ runStatus: 'running', progressStep: null, todoList: [] });
        else if (event === 'running') ctx.update({ runStatus: 'running' });
        else if (event === 'completed' || event === 'failed' || event === 'interrupted' || event === 'cancelled') ctx.update({ runStatus: event });
        return;
      }
      case 'input': {
        const interruptId = textOf(data.interruptId);
        if (interruptId === undefined) return;
        if (data.event === 'input.requested') {
          ctx.assembler.handleInterrupt(data);
          const interruptType = textOf(data.interruptType);
          ctx.update({ interrupt: { interruptId, payload: data.payload ?? null, resumable: true, ...(interruptType ? { interruptType } : {}) } });
          ctx.publish(true);
        } else if (data.event === 'input.resolved') {
          ctx.assembler.resolveInterrupt(interruptId, textOf(data.decision) ?? 'approve', textOf(data.reason));
          if (ctx.state.interrupt?.interruptId === interruptId) ctx.update({ interrupt: undefined });
          ctx.publish();
        }
        return;
      }
      case 'errors':
        return;
      case 'custom':
      default:
        this.customEnvelope(envelope, data);
        return;
    }
  }

  /** An envelope whose method names a custom event (a run's, or one the thread watch saw). */
  customEnvelope(envelope: RunEventEnvelope, data: Json = isObject(envelope.params.data) ? envelope.params.data : {}): void {
    const name = customEventName(envelope.method, data);
    if (name !== undefined) this.custom(name, data, envelope);
  }

  /** The run's request is already shown (the optimistic message, or the kept one of a replay). */
  private requestShown(runId: string): boolean {
    const messages = this.ctx.assembler.getMessages();
    const last = messages.findLast((message) => message.role === 'human' && message.metadata?.notice !== true);
    return last?.runId === runId;
  }

  private custom(name: string, data: Json, envelope: RunEventEnvelope): void {
    const ctx = this.ctx;
    const payload = data.payload ?? (name === 'custom:artifact' ? data : undefined);
    switch (name) {
      case 'background.update': {
        const notices = parseBackgroundNotices(payload);
        if (notices) {
          ctx.assembler.addBackgroundUpdate(notices, this.followedRunId());
          ctx.publish();
        }
        break;
      }
      case 'pr.created':
      case 'pr.failed': {
        const value = isObject(payload) ? payload : {};
        const prState = ctx.state.prState ?? { created: [], failed: [] };
        const repo = textOf(value.repo) ?? '';
        const branch = textOf(value.branch) ?? '';
        ctx.update({
          prState:
            name === 'pr.created'
              ? { ...prState, created: [...prState.created, { prUrl: textOf(value.prUrl) ?? textOf(value.url) ?? '', repo, branch, baseBranch: textOf(value.baseBranch) ?? '' }] }
              : { ...prState, failed: [...prState.failed, { error: textOf(value.error) ?? textOf(value.message) ?? '', repo, branch }] },
        });
        break;
      }
      case 'run.progress': {
        const label = isObject(payload) ? textOf(payload.label) : undefined;
        if (label !== undefined) ctx.update({ progressStep: label });
        break;
      }
      case 'custom:artifact': {
        if (!isObject(payload)) break;
        const metadata = isObject(payload.metadata) ? payload.metadata : {};
        const artifact: Json = { ...payload };
        if (artifact.thumbnailUrl === undefined && metadata.thumbnailUrl !== undefined) artifact.thumbnailUrl = metadata.thumbnailUrl;
        if (artifact.artifactState === undefined) artifact.artifactState = 'hot';
        const id = textOf(artifact.id);
        ctx.update({ artifacts: [...ctx.state.artifacts, artifact] });
        ctx.assembler.appendPartToLastAIMessage({ type: 'artifact', payload: artifact, createdAt: Date.now(), ...(id === undefined ? {} : { id }) });
        ctx.publish();
        break;
      }
      default:
        break;
    }
    ctx.options.onCustom?.({ name, payload, envelope });
  }
}
