// The messages typed while a run is busy: at most five, each tagged with the
// thread generation it was typed in, sent one after another as runs end.

import { contentText, lastHumanMessage, type SubmitInput } from './runRequest';
import type { QueuedMessage, SessionContext, SubmitOptions } from './sessionState';

export const MAX_QUEUED = 5;

export interface QueueItem extends QueuedMessage {
  input: SubmitInput;
  options: SubmitOptions;
  generation: number;
}

const queuedText = (input: SubmitInput) => contentText(lastHumanMessage(input.messages)?.content);

export class SessionQueue {
  private items: QueueItem[] = [];

  constructor(private readonly ctx: SessionContext) {}

  private publish(): void {
    this.ctx.update({ queued: this.items.map(({ id, text, fileCount }) => ({ id, text, fileCount })) });
  }

  /** Queues a message; a sixth one is dropped. */
  push(input: SubmitInput, options: SubmitOptions): void {
    if (this.items.length >= MAX_QUEUED) return;
    this.items.push({ id: crypto.randomUUID(), text: queuedText(input), fileCount: options.files?.length ?? 0, input, options, generation: this.ctx.threadGen });
    this.publish();
  }

  remove(id: string): void {
    const before = this.items.length;
    this.items = this.items.filter((item) => item.id !== id);
    if (this.items.length !== before) this.publish();
  }

  /** Empties the queue (a failed run, a thread left). */
  clear(): void {
    if (this.items.length === 0 && this.ctx.state.queued.length === 0) return;
    this.items = [];
    this.publish();
  }

  /** The queue keeps running under a new thread generation (a cancel). */
  retag(): void {
    for (const item of this.items) item.generation = this.ctx.threadGen;
  }

  /** The next message of the current generation, taken off the queue (older ones are dropped). */
  take(): QueueItem | undefined {
    const before = this.items.length;
    let item: QueueItem | undefined;
    while ((item = this.items.shift()) && item.generation !== this.ctx.threadGen);
    if (this.items.length !== before) this.publish();
    return item;
  }
}
