// The transcript window: which stored messages of the thread are loaded, and
// how the view gets more of them. It owns the first load, the older pages, the
// reload after a run, a full reload, and the cursor of the next older page.
//
// One rule orders its loads: the loaded list is replaced only by the newest
// load that set out to replace it, and an older page is put in front only of
// the list it was asked for. Each load clears its own flag whoever wins.
//
// What is loaded never begins with a tool's result while older messages exist:
// its call is in an older message, and a result converted without it is lost
// (the call then reads as stopped once its page comes). A page that begins so
// is joined with the pages before it until it begins elsewhere.

import type { StoredMessage } from '../../client/messages';
import type { ThreadStatus } from '../../client/types';
import { isToolResult } from '../../client/uiMessages';
import { toChatUIMessages } from './assembler';
import type { LoadedTranscript, OlderPage } from './factories';
import type { ChatSessionState, SessionContext } from './sessionState';

/** Whether the messages of a thread in this status have ended (nothing streams into them). */
export const isSettled = (status: ThreadStatus) => status === 'idle' || status === 'error';

const seqOf = (message: StoredMessage | undefined) => (typeof message?.seq === 'number' ? message.seq : undefined);

/** The pages of a reload after a run, joined: oldest first, with the last page's paging. */
export interface ReloadedPages {
  messages: StoredMessage[];
  status: ThreadStatus;
  hasMoreMessages: boolean;
  nextBeforeSeq: number | null;
}

/**
 * Reads the transcript back after a run: pages from the newest back by `beforeSeq` until a page
 * begins at or below `oldest` (the oldest message loaded), so that every message from there to the
 * newest is in the answer, each once. The last page with messages gives the older cursor. Without
 * `oldest` the first page is the answer.
 */
export async function readBackTo(
  read: (beforeSeq: number | undefined) => Promise<LoadedTranscript>,
  oldest: number | undefined,
  stillWanted: () => boolean,
): Promise<ReloadedPages | null> {
  const pages: StoredMessage[][] = [];
  let answer: ReloadedPages | undefined;
  let beforeSeq: number | undefined;
  for (;;) {
    const page = await read(beforeSeq);
    if (!stillWanted()) return null;
    // Each page reads the thread's status again: the last read is the one kept.
    const status = page.status;
    // An empty page adds nothing: the pages before it say what is older.
    if (page.messages.length === 0) return answer ?? { messages: [], status, hasMoreMessages: page.hasMoreMessages, nextBeforeSeq: page.nextBeforeSeq };
    pages.unshift(page.messages);
    answer = { messages: pages.flat(), status, hasMoreMessages: page.hasMoreMessages, nextBeforeSeq: page.nextBeforeSeq };
    const first = seqOf(page.messages[0]);
    if (oldest === undefined || first === undefined || first <= oldest) return answer;
    const next = page.nextBeforeSeq;
    // Nothing older, or a cursor that does not move back: the answer is complete as it is.
    if (next === null || (beforeSeq !== undefined && next >= beforeSeq)) return answer;
    beforeSeq = next;
  }
}

/**
 * `page` with the older pages before it (read by `older`) while it begins with a tool's result and
 * older messages exist; null when `stillWanted` says the load was overtaken meanwhile.
 */
export async function reachBackToCalls(
  page: OlderPage,
  older: (beforeSeq: number) => Promise<OlderPage>,
  stillWanted: () => boolean,
): Promise<OlderPage | null> {
  let joined = page;
  for (;;) {
    const first = joined.messages[0];
    const cursor = joined.nextBeforeSeq;
    if (first === undefined || !isToolResult(first) || !joined.hasMore || cursor === null) return joined;
    const before = await older(cursor);
    if (!stillWanted()) return null;
    // Only what lies before the page joins it; a cursor that does not move back ends the search.
    const firstSeq = seqOf(first);
    const messages = before.messages.filter((message) => firstSeq === undefined || (seqOf(message) ?? -Infinity) < firstSeq);
    if (messages.length === 0 || (before.nextBeforeSeq !== null && before.nextBeforeSeq >= cursor)) return joined;
    joined = { messages: [...messages, ...joined.messages], hasMore: before.hasMore, nextBeforeSeq: before.nextBeforeSeq };
  }
}

export class TranscriptWindow {
  /** The cursor of the next older page; null when there is none. */
  private cursor: number | null = null;
  /** Rises whenever a load sets out to replace the loaded list (and when the thread changes). */
  private epoch = 0;
  /** The older-page load under way. */
  private older: object | null = null;

  constructor(private readonly ctx: SessionContext) {}

  /** Forgets the thread's window (the session's state is reset beside it). */
  reset(): void {
    this.epoch += 1;
    this.cursor = null;
    this.older = null;
  }

  private paging(hasMore: boolean, nextBeforeSeq: number | null): Partial<ChatSessionState> {
    this.cursor = nextBeforeSeq;
    return { hasOlderMessages: hasMore && nextBeforeSeq !== null };
  }

  /** A transcript (or the pages read back after a run) reaching back to the calls of the results it begins with. */
  private async reachBack<T extends LoadedTranscript>(threadId: string, transcript: T, stillWanted: () => boolean, signal?: AbortSignal): Promise<T | null> {
    if (!stillWanted()) return null;
    const factory = this.ctx.factoryOf(threadId);
    const page = { messages: transcript.messages, hasMore: transcript.hasMoreMessages, nextBeforeSeq: transcript.nextBeforeSeq };
    const joined = await reachBackToCalls(page, (beforeSeq) => factory.loadOlder(threadId, beforeSeq, signal), stillWanted);
    if (!joined) return null;
    if (joined === page) return transcript;
    return { ...transcript, messages: joined.messages, hasMoreMessages: joined.hasMore, nextBeforeSeq: joined.nextBeforeSeq };
  }

  /** Replaces the loaded list; true when it was still this load's to replace. `extra` is read once the list is in. */
  private replace(epoch: number, messages: readonly StoredMessage[], status: ThreadStatus, extra: () => Partial<ChatSessionState>): boolean {
    if (epoch !== this.epoch) return false;
    this.epoch += 1;
    this.ctx.assembler.loadMessages(messages, { settled: isSettled(status) });
    this.ctx.publisher.cancel();
    this.ctx.update({ messages: this.ctx.assembler.getMessages(), threadStatus: status, ...extra() });
    return true;
  }

  /**
   * The first load of a thread: the newest page, shown with its paging. Returns the transcript
   * (for the thread's status), or null when the thread was left meanwhile. The thread-loading
   * flag goes off in every case.
   */
  async loadFirst(threadId: string, signal: AbortSignal, patch: (transcript: LoadedTranscript) => Partial<ChatSessionState>): Promise<LoadedTranscript | null> {
    const epoch = ++this.epoch;
    this.ctx.update({ isThreadLoading: true });
    try {
      const factory = this.ctx.factoryOf(threadId);
      const transcript = await this.reachBack(threadId, await factory.loadTranscript(threadId, signal), () => !signal.aborted, signal);
      if (!transcript) return null;
      const shown = () => ({ ...this.paging(transcript.hasMoreMessages, transcript.nextBeforeSeq), isThreadLoading: false, ...patch(transcript) });
      if (!this.replace(epoch, transcript.messages, transcript.status, shown)) {
        this.ctx.update({ isThreadLoading: false });
      }
      return transcript;
    } catch (error) {
      if (!signal.aborted) this.ctx.update({ isThreadLoading: false });
      throw error;
    }
  }

  /**
   * The transcript again after a run, from the newest message back to the oldest one loaded
   * (`stillWanted` says whether the run's end still owns the view). Dropped when it finds nothing
   * while messages are shown, when a run is loading, and when it fails.
   */
  async reloadAfterRun(threadId: string, stillWanted: () => boolean, signal?: AbortSignal): Promise<void> {
    const epoch = ++this.epoch;
    const oldest = this.ctx.assembler.oldestLoadedSeq() ?? undefined;
    const factory = this.ctx.factoryOf(threadId);
    const current = () => epoch === this.epoch && stillWanted() && signal?.aborted !== true;
    let answer: ReloadedPages | null;
    try {
      const pages = await readBackTo((beforeSeq) => factory.reloadTranscript(threadId, oldest, beforeSeq, signal), oldest, current);
      answer = pages && (await this.reachBack(threadId, pages, current, signal));
    } catch {
      return;
    }
    if (!answer || !current() || this.ctx.state.isLoading) return;
    if (answer.messages.length === 0 && this.ctx.state.messages.length > 0) return;
    const pages = answer;
    this.replace(epoch, pages.messages, pages.status, () => this.paging(pages.hasMoreMessages, pages.nextBeforeSeq));
  }

  /** The newest page again, in place of everything loaded (`stillWanted` as above). */
  async reload(threadId: string, stillWanted: () => boolean): Promise<void> {
    const epoch = ++this.epoch;
    const current = () => epoch === this.epoch && stillWanted();
    const transcript = await this.reachBack(threadId, await this.ctx.factoryOf(threadId).loadTranscript(threadId), current);
    if (!transcript || !current() || this.ctx.state.isLoading) return;
    this.replace(epoch, transcript.messages, transcript.status, () => this.paging(transcript.hasMoreMessages, transcript.nextBeforeSeq));
  }

  /** The page before the oldest loaded message, put in front; one at a time. */
  async loadOlder(threadId: string, signal?: AbortSignal): Promise<void> {
    const cursor = this.cursor;
    if (cursor === null || this.older !== null) return;
    const load = {};
    const epoch = this.epoch;
    this.older = load;
    this.ctx.update({ isLoadingOlderMessages: true });
    // A list replaced meanwhile has its own cursor: this page may not fit in front of it.
    const current = () => this.older === load && epoch === this.epoch;
    try {
      const factory = this.ctx.factoryOf(threadId);
      const first = await factory.loadOlder(threadId, cursor, signal);
      if (!current()) return;
      const page = await reachBackToCalls(first, (beforeSeq) => factory.loadOlder(threadId, beforeSeq, signal), current);
      if (!page || !current()) return;
      this.ctx.assembler.prependMessages(toChatUIMessages(page.messages, true));
      this.ctx.publisher.cancel();
      this.ctx.update({ messages: this.ctx.assembler.getMessages(), ...this.paging(page.hasMore, page.nextBeforeSeq) });
    } catch (error) {
      if (this.older === load) this.ctx.options.onError?.(error);
    } finally {
      if (this.older === load) {
        this.older = null;
        this.ctx.update({ isLoadingOlderMessages: false });
      }
    }
  }
}
