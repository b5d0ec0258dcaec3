// Folds a run's live events into the transcript.
//
// Every change makes a new message object (with new parts) and a new version;
// a message list handed out is never changed afterwards, so views compare by
// identity. The cost of one event does not depend on the transcript's length:
// messages are found through an index by id and replaced in their slot, and
// the list a view reads is copied once per version, when it is read.

import { isObject, textOf, type Json } from './json';
import type {
  ArtifactPart,
  ContentBlock,
  RunEventEnvelope,
  InterruptPart,
  MessageUsage,
  SnapshotOptions,
  StoredMessage,
  TextPart,
  ToolInvocationPart,
  UIMessage,
  UIMessagePart,
} from './messages';
import { SUBAGENT_NAMESPACE_PREFIX } from './messages';
import { parseAttachments } from './records';
import { argsObject, newId, normaliseRole, timeOf, toolBase, TOOL_ERROR, toolDescription, toUIMessages } from './uiMessages';


/** Ids the runtime gives tool result messages; they never open a message of their own. */
const TOOL_RESULT_ID = /^run-[0-9a-f-]+-tool-/i;

const ROOT = 'root';

/** The stream key of a namespace: the sub-agent's "tools:…" element, else the root. */
export function namespaceKey(namespace: readonly string[] | undefined): string {
  const head = namespace?.[0];
  return head !== undefined && head.startsWith(SUBAGENT_NAMESPACE_PREFIX) ? head : ROOT;
}

interface StreamState {
  /** The message the stream is writing, or null between messages. */
  messageId: string | null;
  /** Content-block index → part index within that message. */
  blocks: Map<number, number>;
}

/** Parts worth keeping when a message is rebuilt from events or a snapshot. */
const isRichPart = (part: UIMessagePart): part is ArtifactPart => part.type === 'artifact';

function parseJsonObject(text: string): Json | undefined {
  try {
    const value: unknown = JSON.parse(text);
    return isObject(value) ? value : undefined;
  } catch {
    return undefined;
  }
}

/** Adds the artifacts of an earlier copy that `message` lacks. */
function keepArtifacts(message: UIMessage, earlier: UIMessage | undefined): UIMessage {
  if (!earlier) return message;
  const artifactIds = new Set(message.parts.filter(isRichPart).map((part) => part.id));
  const missing = earlier.parts.filter((part) => isRichPart(part) && (part.id === undefined || !artifactIds.has(part.id)));
  return missing.length > 0 ? { ...message, parts: [...message.parts, ...missing] } : message;
}

/** Adds the attachments of an earlier copy when `message` has none. */
function keepAttachments(message: UIMessage, earlier: UIMessage | undefined): UIMessage {
  return !message.attachments && earlier?.attachments ? { ...message, attachments: earlier.attachments } : message;
}

/** Keeps what an event or a snapshot does not carry again: artifacts and attachments. */
const keepRich = (message: UIMessage, earlier: UIMessage | undefined) => keepAttachments(keepArtifacts(message, earlier), earlier);

export class MessageAssembler {
  private list: UIMessage[] = [];
  private readonly index = new Map<string, number>();
  /** Tool call id → the id of the message holding it. */
  private readonly tools = new Map<string, string>();
  private readonly streams = new Map<string, StreamState>();
  /** Sub-agent namespace → agent name, from "updates" events. */
  private readonly agents = new Map<string, string>();
  /** Messages of a run being replayed, kept for their rich parts. */
  private rich = new Map<string, UIMessage>();
  private runId: string | null = null;
  private replayRunId: string | null = null;
  private version = 0;
  /** The copy handed to readers for the current version, made on first read. */
  private published: UIMessage[] | null = [];

  // -------------------------------------------------------------------------
  // Reading

  /** The transcript; the same array until the next change. */
  getMessages(): UIMessage[] {
    this.published ??= this.list.slice();
    return this.published;
  }

  getVersion(): number {
    return this.version;
  }

  /** One message by id, without copying the list. */
  getMessage(id: string): UIMessage | undefined {
    const at = this.index.get(id);
    return at === undefined ? undefined : this.list[at];
  }

  get length(): number {
    return this.list.length;
  }

  /** True while some stream is writing a message. */
  isStreaming(): boolean {
    for (const stream of this.streams.values()) if (stream.messageId !== null) return true;
    return false;
  }

  /** The smallest seq among the loaded messages, or null. */
  oldestLoadedSeq(): number | null {
    let oldest: number | null = null;
    for (const message of this.list) {
      if (typeof message.seq === 'number' && (oldest === null || message.seq < oldest)) oldest = message.seq;
    }
    return oldest;
  }

  // -------------------------------------------------------------------------
  // Runs

  beginRun(runId: string): void {
    this.runId = runId;
    this.replayRunId = null;
    this.rich = new Map();
  }

  /**
   * Starts replaying a run from its first event: its messages leave the list
   * (from its human message up to the next human message of another run, and
   * any other message already seen for it) and are kept aside for their rich
   * parts; streaming state is cleared.
   */
  beginRunReplay(runId: string): void {
    this.runId = runId;
    this.replayRunId = runId;
    const kept: UIMessage[] = [];
    const removed = new Map<string, UIMessage>();
    let inRun = false;
    for (const message of this.list) {
      if (message.role === 'human') inRun = message.runId === runId;
      if (inRun || message.runId === runId) removed.set(message.id, message);
      else kept.push(message);
    }
    this.rich = removed;
    this.streams.clear();
    if (removed.size > 0) this.replaceAll(kept);
  }

  // -------------------------------------------------------------------------
  // Live events

  handleMessagesEvent(data: Json, namespace?: readonly string[]): void {
    const key = namespaceKey(namespace);
    switch (data.event) {
      case 'message-start':
        this.messageStart(data, key);
        return;
      case 'content-block-start':
        this.blockStart(data, key, namespace);
        return;
      case 'content-block-delta':
        this.blockDelta(data, key, namespace);
        return;
      case 'content-block-finish':
        this.blockFinish(data, key);
        return;
      case 'message-finish':
        this.messageFinish(data, key);
        return;
      case 'error':
        this.messageError(data, key);
        return;
      default:
        return;
    }
  }

  handleToolsEvent(data: Json, namespace?: readonly string[]): void {
    const callId = textOf(data.toolCallId);
    if (callId === undefined) return;
    switch (data.event) {
      case 'tool-started': {
        const input = argsObject(data.input);
        const key = namespaceKey(namespace);
        let found = this.findTool(callId);
        if (!found) {
          // A tool that no message announced: it joins the open message, else the last ai one.
          const holder = this.streamMessage(key) ?? this.lastMessage('ai');
          if (!holder) return;
          const name = textOf(data.toolName) ?? 'unknown';
          this.updateMessage(holder.id, (message) => ({
            ...message,
            parts: [...message.parts, { type: 'tool-invocation', toolCallId: callId, toolName: name, input, state: 'partial', partialArgs: '' }],
          }));
          this.tools.set(callId, holder.id);
          found = this.findTool(callId);
          if (!found) return;
        }
        const { part } = found;
        if (part.state === 'completed' || part.state === 'error') return;
        const effective = Object.keys(part.input).length > 0 ? part.input : input;
        const description =
          textOf(data.description) || textOf(data.invocationMessage) || part.description || toolDescription(part.toolName, effective);
        const subAgent = this.subAgentOf(namespace);
        const running: ToolInvocationPart = {
          ...toolBase(part),
          input: effective,
          state: 'running',
          ...(description === undefined ? {} : { description }),
          ...subAgent,
        };
        this.replacePart(found.messageId, found.partIndex, running);
        return;
      }
      case 'tool-output-delta': {
        const found = this.findTool(callId);
        if (found?.part.state !== 'running') return;
        const delta = textOf(data.delta) ?? '';
        this.replacePart(found.messageId, found.partIndex, { ...found.part, streamingOutput: (found.part.streamingOutput ?? '') + delta });
        return;
      }
      case 'tool-finished': {
        const found = this.findTool(callId);
        if (!found) return;
        this.replacePart(found.messageId, found.partIndex, { ...toolBase(found.part), state: 'completed', output: data.output ?? null });
        return;
      }
      case 'tool-error': {
        const found = this.findTool(callId);
        if (!found) return;
        this.replacePart(found.messageId, found.partIndex, {
          ...toolBase(found.part),
          state: 'error',
          message: textOf(data.message) || TOOL_ERROR,
        });
        return;
      }
      default:
        return;
    }
  }

  /** Learns sub-agent names: {agents: {namespace: name}} or {namespace, agentName}. */
  handleUpdatesEvent(data: Json, namespace?: readonly string[]): void {
    if (isObject(data.agents)) {
      for (const [ns, name] of Object.entries(data.agents)) if (typeof name === 'string') this.agents.set(ns, name);
    }
    const agentName = textOf(data.agentName) ?? textOf(data.agent_name);
    const ns = textOf(data.namespace) ?? (namespaceKey(namespace) === ROOT ? undefined : namespace?.[0]);
    if (agentName !== undefined && ns !== undefined) this.agents.set(ns, agentName);
  }

  /** An approval request: on the open ai message, else the last ai message. */
  handleInterrupt(data: Json): void {
    const interruptId = textOf(data.interruptId) ?? textOf(data.id);
    if (interruptId === undefined) return;
    const part: InterruptPart = { type: 'interrupt', interruptId, payload: data.payload ?? null, resumable: true, state: 'pending' };
    const open = this.streamMessage(ROOT);
    const holder = open?.role === 'ai' ? open : this.lastMessage('ai');
    if (!holder) {
      this.append({ id: `interrupt-${interruptId}`, role: 'ai', parts: [part], createdAt: Date.now(), ...this.runTag() });
      return;
    }
    const at = holder.parts.findIndex((p) => p.type === 'interrupt' && p.interruptId === interruptId);
    if (at < 0) {
      this.updateMessage(holder.id, (message) => ({ ...message, parts: [...message.parts, part] }));
      return;
    }
    if ((holder.parts[at] as InterruptPart).state === 'resolved') return;
    this.replacePart(holder.id, at, part);
  }

  /** The most recent interrupt with this id becomes resolved. */
  resolveInterrupt(interruptId: string, decision: string, reason?: string): void {
    for (let i = this.list.length - 1; i >= 0; i -= 1) {
      const message = this.list[i];
      if (!message) continue;
      for (let p = message.parts.length - 1; p >= 0; p -= 1) {
        const part = message.parts[p];
        if (part?.type !== 'interrupt' || part.interruptId !== interruptId) continue;
        const resolved: InterruptPart = { ...part, state: 'resolved', decision };
        if (reason !== undefined) resolved.rejectionReason = reason;
        this.replacePart(message.id, p, resolved);
        return;
      }
    }
  }

  /** Adds an artifact to the last ai message, unless one with its id is there. */
  appendPartToLastAIMessage(part: UIMessagePart): void {
    const last = this.lastMessage('ai');
    if (!last) return;
    if (part.type === 'artifact' && part.id !== undefined && last.parts.some((p) => p.type === 'artifact' && p.id === part.id)) return;
    this.updateMessage(last.id, (message) => ({ ...message, parts: [...message.parts, part] }));
  }

  // -------------------------------------------------------------------------
  // Snapshots and whole lists

  /**
   * A snapshot of the messages. Scope "run" updates the replayed run's
   * messages by id; scope "thread" replaces the list; without a scope a
   * snapshot replaces the list only when it is not shorter and nothing streams.
   */
  applySnapshot(messages: readonly (UIMessage | StoredMessage)[], options?: SnapshotOptions): void {
    const snapshot = asUIMessages(messages);
    const target = this.replayRunId ?? this.runId;
    if (options?.scope === 'run') {
      if (options.runId !== undefined && target !== null && options.runId !== target) return;
      const runId = options.runId ?? target;
      const open = this.openMessageIds();
      for (const message of snapshot) {
        if (open.has(message.id)) continue;
        let next = message.role === 'human' && runId !== null ? { ...message, runId } : message;
        next = keepRich(next, this.getMessage(message.id) ?? this.rich.get(message.id));
        const at = this.index.get(message.id);
        if (at === undefined) this.append(next);
        else this.writeSlot(at, next, true);
      }
      return;
    }
    if (options?.scope === 'thread') {
      if (options.runId !== undefined && this.replayRunId !== null && options.runId !== this.replayRunId) return;
      this.replaceAll(snapshot.map((message) => keepRich(message, this.getMessage(message.id) ?? this.rich.get(message.id))));
      return;
    }
    if (snapshot.length < this.list.length || this.openMessageIds().size > 0) return;
    const humans = this.list.filter((message) => message.role === 'human');
    let humanIndex = 0;
    const next = snapshot.map((message) => {
      const earlier = this.getMessage(message.id);
      if (message.role === 'human') {
        const previous = earlier ?? humans[humanIndex];
        humanIndex += 1;
        return keepAttachments(message, previous);
      }
      return message.role === 'ai' ? keepArtifacts(message, earlier) : message;
    });
    this.streams.clear();
    this.replaceAll(next);
  }

  /** Stored messages as the transcript (settled unless told otherwise). */
  loadMessages(messages: readonly StoredMessage[], options: { settled?: boolean } = { settled: true }): void {
    this.setUIMessages(toUIMessages(messages, options));
  }

  setUIMessages(messages: readonly UIMessage[]): void {
    this.streams.clear();
    this.replaceAll([...messages]);
  }

  /** Older messages in front; those already present are left out. */
  prependMessages(messages: readonly UIMessage[]): void {
    const older = messages.filter((message) => !this.index.has(message.id));
    if (older.length === 0) return;
    const seen = new Set<string>();
    const fresh = older.filter((message) => !seen.has(message.id) && seen.add(message.id));
    this.list = [...fresh, ...this.list];
    this.reindex();
    this.changed();
  }

  clear(): void {
    this.streams.clear();
    this.agents.clear();
    this.rich = new Map();
    this.runId = null;
    this.replayRunId = null;
    this.replaceAll([]);
  }

  // -------------------------------------------------------------------------
  // messages events

  private stream(key: string): StreamState {
    let stream = this.streams.get(key);
    if (!stream) {
      stream = { messageId: null, blocks: new Map() };
      this.streams.set(key, stream);
    }
    return stream;
  }

  private streamMessage(key: string): UIMessage | undefined {
    const id = this.streams.get(key)?.messageId;
    return id === null || id === undefined ? undefined : this.getMessage(id);
  }

  private openMessageIds(): Set<string> {
    const ids = new Set<string>();
    for (const stream of this.streams.values()) {
      if (stream.messageId !== null && stream.blocks.size > 0) ids.add(stream.messageId);
    }
    return ids;
  }

  private runTag(): { runId?: string } {
    return this.runId === null ? {} : { runId: this.runId };
  }

  /** A sub-agent's id is the tool call that started it, as stored messages name it. */
  private subAgentOf(namespace: readonly string[] | undefined): { subAgentId?: string; agentName?: string } {
    const key = namespaceKey(namespace);
    if (key === ROOT) return {};
    const agentName = this.agents.get(key);
    return { subAgentId: key.slice(SUBAGENT_NAMESPACE_PREFIX.length), ...(agentName === undefined ? {} : { agentName }) };
  }

  private messageStart(data: Json, key: string): void {
    const role = normaliseRole(data.role ?? 'ai');
    const id = textOf(data.id) || newId();
    if (role === 'tool' || TOOL_RESULT_ID.test(id) || this.index.has(id)) return;
    const message: UIMessage = { id, role, parts: [], createdAt: Date.now(), ...this.runTag() };
    if (isObject(data.metadata)) {
      message.metadata = data.metadata;
      const attachments = parseAttachments(data.metadata.attachments);
      if (attachments.length > 0) message.attachments = attachments;
    }
    this.append(keepRich(message, this.rich.get(id)));
    const stream = this.stream(key);
    stream.messageId = id;
    stream.blocks = new Map();
  }

  private newBlockPart(block: ContentBlock | undefined, namespace: readonly string[] | undefined): UIMessagePart {
    const subAgent = this.subAgentOf(namespace);
    const type = block?.type;
    if (type === 'reasoning') return { type: 'reasoning', text: textOf(block?.reasoning) ?? textOf(block?.text) ?? '' };
    if (type === 'tool_call') {
      return {
        type: 'tool-invocation',
        toolCallId: textOf(block?.id) || newId(),
        toolName: textOf(block?.name) || 'unknown',
        input: {},
        ...subAgent,
        state: 'partial',
        partialArgs: '',
      };
    }
    // Text, and any other kind of block, is a text part.
    const part: TextPart = { type: 'text', text: type === 'text' ? (textOf(block?.text) ?? '') : '' };
    if (subAgent.subAgentId !== undefined) part.subAgentId = subAgent.subAgentId;
    return part;
  }

  /** Adds a part for a block of the stream's open message and records it. */
  private openBlock(key: string, index: number, part: UIMessagePart): void {
    const message = this.streamMessage(key);
    if (!message) return;
    const stream = this.stream(key);
    stream.blocks.set(index, message.parts.length);
    this.updateMessage(message.id, (m) => ({ ...m, parts: [...m.parts, part] }));
    if (part.type === 'tool-invocation') this.tools.set(part.toolCallId, message.id);
  }

  private blockStart(data: Json, key: string, namespace: readonly string[] | undefined): void {
    const index = typeof data.index === 'number' ? data.index : 0;
    const content = isObject(data.content) ? (data.content as ContentBlock) : undefined;
    this.openBlock(key, index, this.newBlockPart(content, namespace));
  }

  private blockDelta(data: Json, key: string, namespace: readonly string[] | undefined): void {
    const index = typeof data.index === 'number' ? data.index : 0;
    const delta = isObject(data.delta) ? data.delta : undefined;
    if (!delta) return;
    const message = this.streamMessage(key);
    if (!message) return;
    const stream = this.stream(key);
    const fields = delta.type === 'block-delta' && isObject(delta.fields) ? delta.fields : undefined;

    if (!stream.blocks.has(index)) {
      // A block that never announced its start.
      if (fields?.type === 'tool_call_chunk' && typeof fields.id === 'string' && typeof fields.name === 'string') {
        this.openBlock(key, index, this.newBlockPart({ type: 'tool_call', id: fields.id, name: fields.name }, namespace));
      } else if (delta.type === 'text-delta') {
        this.openBlock(key, index, this.newBlockPart({ type: 'text' }, namespace));
      } else if (delta.type === 'reasoning-delta') {
        this.openBlock(key, index, this.newBlockPart({ type: 'reasoning' }, namespace));
      } else {
        return;
      }
    }
    const partIndex = stream.blocks.get(index);
    const current = partIndex === undefined ? undefined : this.getMessage(message.id)?.parts[partIndex];
    if (partIndex === undefined || !current) return;

    if (delta.type === 'text-delta' && (current.type === 'text' || current.type === 'reasoning')) {
      const text = textOf(delta.text) ?? '';
      if (text !== '') this.replacePart(message.id, partIndex, { ...current, text: current.text + text });
    } else if (delta.type === 'reasoning-delta' && (current.type === 'reasoning' || current.type === 'text')) {
      const text = textOf(delta.reasoning) ?? textOf(delta.text) ?? '';
      if (text !== '') this.replacePart(message.id, partIndex, { ...current, text: current.text + text });
    } else if (fields && current.type === 'tool-invocation' && current.state === 'partial') {
      const chunk = textOf(fields.partial_json) ?? '';
      const partialArgs = current.partialArgs + chunk;
      const parsed = parseJsonObject(partialArgs);
      this.replacePart(message.id, partIndex, { ...current, partialArgs, ...(parsed ? { input: parsed } : {}) });
    }
  }

  private blockFinish(data: Json, key: string): void {
    const index = typeof data.index === 'number' ? data.index : 0;
    const stream = this.streams.get(key);
    const partIndex = stream?.blocks.get(index);
    const message = this.streamMessage(key);
    if (!stream || partIndex === undefined) return;
    stream.blocks.delete(index);
    const current = message?.parts[partIndex];
    if (!message || current?.type !== 'tool-invocation' || current.state !== 'partial') return;
    const content = isObject(data.content) ? data.content : {};
    const finalId = textOf(content.id) || current.toolCallId;
    const finalName = textOf(content.name) || current.toolName;
    const input = content.args !== undefined ? argsObject(content.args) : (parseJsonObject(current.partialArgs) ?? {});
    if (finalId !== current.toolCallId) {
      this.tools.delete(current.toolCallId);
      this.tools.set(finalId, message.id);
    }
    this.replacePart(message.id, partIndex, { ...current, toolCallId: finalId, toolName: finalName, input });
  }

  private messageFinish(data: Json, key: string): void {
    const stream = this.streams.get(key);
    const message = this.streamMessage(key);
    if (!stream) return;
    stream.messageId = null;
    stream.blocks = new Map();
    const usage = isObject(data.usage) ? (data.usage as MessageUsage) : undefined;
    if (!message || !usage) return;
    const metadata: Record<string, unknown> = { ...message.metadata };
    if (typeof usage.inputTokens === 'number') metadata.inputTokens = usage.inputTokens;
    if (typeof usage.outputTokens === 'number') metadata.outputTokens = usage.outputTokens;
    this.updateMessage(message.id, (m) => ({ ...m, metadata }));
  }

  private messageError(data: Json, key: string): void {
    const holder = this.streamMessage(key) ?? this.lastMessage('ai');
    if (!holder) return;
    const part: UIMessagePart = {
      type: 'error',
      message: textOf(data.message) || 'Message error',
      ...(typeof data.code === 'string' ? { code: data.code } : {}),
    };
    this.updateMessage(holder.id, (message) => ({ ...message, parts: [...message.parts, part] }));
  }

  // -------------------------------------------------------------------------
  // The list

  private lastMessage(role: UIMessage['role']): UIMessage | undefined {
    for (let i = this.list.length - 1; i >= 0; i -= 1) {
      const message = this.list[i];
      if (message?.role === role) return message;
    }
    return undefined;
  }

  private findTool(callId: string): { messageId: string; partIndex: number; part: ToolInvocationPart } | undefined {
    const messageId = this.tools.get(callId);
    const message = messageId === undefined ? undefined : this.getMessage(messageId);
    if (!message) return undefined;
    for (let i = message.parts.length - 1; i >= 0; i -= 1) {
      const part = message.parts[i];
      if (part?.type === 'tool-invocation' && part.toolCallId === callId) return { messageId: message.id, partIndex: i, part };
    }
    return undefined;
  }

  private replacePart(messageId: string, partIndex: number, part: UIMessagePart): void {
    this.updateMessage(messageId, (message) => {
      const parts = message.parts.slice();
      parts[partIndex] = part;
      return { ...message, parts };
    });
  }

  private updateMessage(id: string, change: (message: UIMessage) => UIMessage): void {
    const at = this.index.get(id);
    const current = at === undefined ? undefined : this.list[at];
    if (at === undefined || !current) return;
    this.writeSlot(at, change(current));
  }

  /**
   * Puts a new message object in its slot. The list a view holds is a copy
   * (made when it was read), so writing the slot changes nothing it sees.
   */
  private writeSlot(at: number, message: UIMessage, withTools = false): void {
    this.list[at] = message;
    if (withTools) this.indexTools(message);
    this.changed();
  }

  private append(message: UIMessage): void {
    this.index.set(message.id, this.list.length);
    this.list.push(message);
    this.indexTools(message);
    this.changed();
  }

  private replaceAll(messages: UIMessage[]): void {
    this.list = messages;
    this.reindex();
    this.changed();
  }

  private reindex(): void {
    this.index.clear();
    this.tools.clear();
    this.list.forEach((message, at) => {
      this.index.set(message.id, at);
      this.indexTools(message);
    });
  }

  private indexTools(message: UIMessage): void {
    for (const part of message.parts) if (part.type === 'tool-invocation') this.tools.set(part.toolCallId, message.id);
  }

  private changed(): void {
    this.version += 1;
    this.published = null;
  }
}

/** Snapshot items as transcript messages: UI messages as they are, stored ones converted. */
function asUIMessages(messages: readonly (UIMessage | StoredMessage)[]): UIMessage[] {
  const ui = messages.every((message) => Array.isArray((message as UIMessage).parts));
  return ui ? [...(messages as UIMessage[])] : toUIMessages(messages as StoredMessage[]);
}

/** The name of a custom event: the method's own ("custom:artifact") or the data's `event`. */
export function customEventName(method: string, data: Json): string | undefined {
  if (method !== 'custom') return method.startsWith('custom:') ? method : undefined;
  return textOf(data.event) ?? textOf(data.name);
}

/**
 * Routes one envelope to the assembler: messages, tools and updates events,
 * "values" as a snapshot of the run, approval requests and their answers,
 * and artifacts.
 */
export function applyEnvelope(assembler: MessageAssembler, envelope: RunEventEnvelope, runId?: string): void {
  const data = isObject(envelope.params.data) ? (envelope.params.data as Json) : {};
  const namespace = Array.isArray(envelope.params.namespace) ? envelope.params.namespace : [];
  switch (envelope.method) {
    case 'messages':
      assembler.handleMessagesEvent(data, namespace);
      return;
    case 'tools':
      assembler.handleToolsEvent(data, namespace);
      return;
    case 'updates':
      assembler.handleUpdatesEvent(data, namespace);
      return;
    case 'values':
      if (Array.isArray(data.messages)) {
        assembler.applySnapshot(data.messages as StoredMessage[], runId === undefined ? { scope: 'run' } : { scope: 'run', runId });
      }
      return;
    case 'input':
      if (data.event === 'input.requested') assembler.handleInterrupt(data);
      else if (data.event === 'input.resolved' && typeof data.interruptId === 'string') {
        assembler.resolveInterrupt(data.interruptId, textOf(data.decision) ?? 'approve', textOf(data.reason));
      }
      return;
    case 'lifecycle':
    case 'errors':
    case 'custom':
      if (customEventName(envelope.method, data) === 'custom:artifact') appendArtifact(assembler, data, envelope);
      return;
    default:
      if (customEventName(envelope.method, data) === 'custom:artifact') appendArtifact(assembler, data, envelope);
      return;
  }
}

function appendArtifact(assembler: MessageAssembler, data: Json, envelope: RunEventEnvelope): void {
  const payload = data.payload ?? data;
  const id = isObject(payload) ? (textOf(payload.id) ?? textOf(data.id)) : textOf(data.id);
  const createdAt = typeof data.createdAt === 'number' ? data.createdAt : (timeOf(envelope.params.timestamp) ?? Date.now());
  assembler.appendPartToLastAIMessage({ type: 'artifact', payload, createdAt, ...(id === undefined ? {} : { id }) });
}
