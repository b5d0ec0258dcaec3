// The transcript window over both factories, each reading from a fake of its
// peer's paging: the dev service's messages pages for the cloud, the
// runtime's getTranscript for local tasks. Runs are played by the scripted
// transport; what a run stores is added to the fake peer before it ends.
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { StoredMessage } from '../../client/messages';
import type { LocalTaskLibrary } from '../../shell';
import { ChatSession } from './chatSession';
import { createCloudFactory, createLocalFactory, type SessionFactory } from './factories';
import { reachBackToCalls } from './transcriptWindow';
import { scriptedFactories, ScriptedTransport } from './testing/scriptedTransport';

interface Row {
  seq: number;
  id: string;
  role: 'human' | 'ai' | 'tool';
  content: string;
  /** An approval record: the cloud stores one beside the messages, the runtime none. */
  approval?: boolean;
  /** The tool calls of an ai message, or the call a tool result answers, as both peers store them. */
  toolCalls?: { id: string; name: string; args: Record<string, unknown> }[];
  toolCallId?: string;
}

/** A row's message as both peers store it. */
const storedOf = (row: Row): StoredMessage => ({
  id: row.id,
  role: row.role,
  content: row.content,
  ...(row.toolCalls ? { tool_calls: row.toolCalls } : {}),
  ...(row.toolCallId ? { tool_call_id: row.toolCallId, status: 'success' } : {}),
});

/** A thread's stored rows, read back as each peer pages them. */
class Peer {
  rows: Row[] = [];
  /** `approvals`: every 37th row is an approval record (the cloud counts it in its pages). */
  constructor(private readonly approvals = true) {}
  /** The next older-page request waits for `release`. */
  private heldOlder: { seen: () => void } | null = null;
  private release: (() => void) | null = null;
  requests: Record<string, unknown>[] = [];

  add(count: number, label = 'm'): void {
    for (let i = 0; i < count; i += 1) {
      const seq = this.rows.length + 1;
      const approval = this.approvals && seq % 37 === 0;
      this.rows.push({ seq, id: `${label}${seq}`, role: seq % 2 === 1 ? 'human' : 'ai', content: `${label}${seq}`, ...(approval ? { approval } : {}) });
    }
  }

  /** An ai message calling `calls` tools (each "make <n>"), then their results in turn ("built <n>"). */
  addToolCalls(calls: number): void {
    const seq = this.rows.length + 1;
    const ids = Array.from({ length: calls }, (_, i) => `call-${String(seq)}-${String(i + 1)}`);
    this.rows.push({ seq, id: `m${String(seq)}`, role: 'ai', content: '', toolCalls: ids.map((id, i) => ({ id, name: 'run_command', args: { command: `make ${String(i + 1)}` } })) });
    for (const [i, id] of ids.entries()) this.rows.push({ seq: seq + 1 + i, id: `m${String(seq + 1 + i)}`, role: 'tool', content: `built ${String(i + 1)}`, toolCallId: id });
  }

  /** The message ids in order, as the conversation should show them (a tool result is shown in its call). */
  ids(): string[] {
    return this.rows.filter((row) => !row.approval && row.role !== 'tool').map((row) => row.id);
  }

  /** Holds the next older-page request; resolves once it has arrived. */
  holdOlder(): Promise<void> {
    return new Promise((resolve) => {
      this.heldOlder = { seen: resolve };
    });
  }

  releaseOlder(): void {
    this.release?.();
    this.release = null;
  }

  private async gate(older: boolean): Promise<void> {
    if (!older || !this.heldOlder) return;
    const held = this.heldOlder;
    this.heldOlder = null;
    const wait = new Promise<void>((resolve) => (this.release = resolve));
    held.seen();
    await wait;
  }

  /** The dev service's messages page: `fromSeq` pages forward from it, else the newest below `beforeSeq`. */
  async cloudPage(params: URLSearchParams): Promise<unknown> {
    this.requests.push(Object.fromEntries(params));
    await this.gate(params.has('beforeSeq') && !params.has('fromSeq'));
    const limit = Number(params.get('limit') ?? 100);
    const toRow = (row: Row) =>
      row.approval
        ? { seq: row.seq, kind: 'approval', hiddenAt: null, approval: { id: `ap-${row.seq}` } }
        : { seq: row.seq, kind: 'message', hiddenAt: null, message: storedOf(row) };
    if (params.has('fromSeq')) {
      const rows = this.rows.filter((row) => row.seq >= Number(params.get('fromSeq')));
      const page = rows.slice(0, limit);
      return { rows: page.map(toRow), hasMore: rows.length > page.length, nextBeforeSeq: null };
    }
    const before = params.has('beforeSeq') ? Number(params.get('beforeSeq')) : Infinity;
    const rows = this.rows.filter((row) => row.seq < before);
    const page = rows.slice(Math.max(0, rows.length - limit));
    const hasMore = rows.length > page.length;
    return { rows: page.map(toRow), hasMore, nextBeforeSeq: hasMore ? page[0]!.seq : null };
  }

  /** The runtime's getTranscript: the newest messages at or after `fromSeq` and below `beforeSeq`. */
  async localPage(options: { limit?: number; fromSeq?: number; beforeSeq?: number }): Promise<unknown> {
    this.requests.push({ ...options });
    await this.gate(options.beforeSeq !== undefined && options.fromSeq === undefined);
    const limit = options.limit ?? 100;
    const inRange = this.rows.filter((row) => !row.approval && row.seq >= (options.fromSeq ?? -Infinity) && row.seq < (options.beforeSeq ?? Infinity));
    const page = inRange.slice(Math.max(0, inRange.length - limit));
    const first = page[0]?.seq;
    const hasMore = inRange.length > page.length || (first !== undefined && options.fromSeq !== undefined && this.rows.some((row) => !row.approval && row.seq < first));
    const messages: StoredMessage[] = page.map((row) => ({ ...storedOf(row), seq: row.seq }));
    return { status: 'idle', messages, hasMore, nextBeforeSeq: hasMore && first !== undefined ? first : null };
  }
}

const THREAD = { cloud: 'th-long', local: 'local-long' } as const;

let session: ChatSession | null = null;
afterEach(() => session?.deactivate());

function openSession(runtime: 'cloud' | 'local', peer: Peer) {
  const transport = new ScriptedTransport(runtime);
  transport.addThread(THREAD[runtime]);
  const scripted = scriptedFactories(transport).cloud;
  const pageFetch = (input: RequestInfo | URL) => {
    const url = new URL(String(input));
    if (url.pathname.endsWith('/messages')) return peer.cloudPage(url.searchParams).then((body) => Response.json(body));
    return Promise.resolve(Response.json({ id: THREAD.cloud, status: 'idle' }));
  };
  const library = { transcript: (_id: string, options?: Record<string, unknown>) => peer.localPage(options ?? {}) } as unknown as LocalTaskLibrary;
  const base = runtime === 'cloud' ? createCloudFactory({ apiUrl: 'http://api.test/v1', fetch: pageFetch as typeof fetch, origin: 'http://page.test' }) : createLocalFactory(library);
  // Transcripts from the fake peer; agents and runs from the scripted transport.
  const factory: SessionFactory = { ...base, open: scripted.open, with: scripted.with };
  session = new ChatSession({ factories: { cloud: factory, local: factory }, messagePublishIntervalMs: 0 });
  session.activate();
  session.setThreadId(THREAD[runtime]);
  return { session, transport, state: () => session!.getState() };
}

const shownIds = (s: ChatSession) => s.getState().messages.map((message) => message.id);

/** The tool calls shown, in order: each as its command and what it came to. */
const shownCalls = (s: ChatSession) =>
  s.getState().messages.flatMap((message) =>
    message.parts.flatMap((part) => {
      if (part.type !== 'tool-invocation') return [];
      const outcome = part.state === 'completed' ? String(part.output) : `${part.state} ${part.state === 'error' ? part.message : ''}`;
      return [`${String(part.input.command)}: ${outcome}`];
    }),
  );

/** Sends a message whose run stores a request and a reply, and waits for the end it settles. */
async function runOnce(transport: ScriptedTransport, s: ChatSession, peer: Peer): Promise<void> {
  await s.submit({ messages: [{ role: 'human', content: 'one more' }] });
  const runId = transport.lastRun().record.id;
  peer.add(2, 'new');
  transport.say(runId, `new${peer.rows.length}`, 'the reply');
  transport.finish(runId);
  await vi.waitFor(() => expect(s.getState()).toMatchObject({ isLoading: false, runStatus: 'completed' }));
  await vi.waitFor(() => expect(shownIds(s).at(-1)).toBe(peer.rows.at(-1)!.id));
}

/** Loads older pages until there are none; every load must settle. */
async function loadAllOlder(s: ChatSession): Promise<void> {
  while (s.getState().hasOlderMessages) {
    const before = s.getState().messages.length;
    await s.loadOlderMessages();
    expect(s.getState().isLoadingOlderMessages).toBe(false);
    expect(s.getState().messages.length).toBeGreaterThan(before);
  }
}

describe.each(['cloud', 'local'] as const)('the transcript window over the %s factory', (runtime) => {
  it.each([
    { rows: 160, olderFirst: 0 },
    { rows: 160, olderFirst: 1 },
    { rows: 250, olderFirst: 1 },
    { rows: 40, olderFirst: 0 },
  ])('after a run in a task of $rows messages ($olderFirst older pages loaded first) every message is shown once, in order', async ({ rows, olderFirst }) => {
    const peer = new Peer();
    peer.add(rows);
    const { session: s, transport } = openSession(runtime, peer);
    await vi.waitFor(() => expect(s.getState()).toMatchObject({ isThreadLoading: false }));
    expect(shownIds(s).at(-1)).toBe(peer.ids().at(-1));
    for (let i = 0; i < olderFirst; i += 1) await s.loadOlderMessages();
    const oldestBefore = shownIds(s)[0];

    await runOnce(transport, s, peer);
    // Nothing loaded before the run is lost, and the run's messages are there.
    const shown = shownIds(s);
    expect(shown.slice(shown.indexOf(oldestBefore!))).toEqual(peer.ids().slice(peer.ids().indexOf(oldestBefore!)));
    await loadAllOlder(s);
    expect(shownIds(s)).toEqual(peer.ids());
  });

  // Pages of 100 from the newest, no approval records: 102 rows page as 3–102 and 1–2; 103 as
  // 4–103 and 1–3; 302 as 203–302, 103–202 and 3–102.
  it.each(
    [
      { where: 'the newest page begins with the result of a call on the older page', build: (peer: Peer) => (peer.add(1), peer.addToolCalls(1), peer.add(99)) },
      { where: 'the newest page begins with the second result of two parallel calls', build: (peer: Peer) => (peer.add(1), peer.addToolCalls(2), peer.add(99)) },
      { where: 'an older page begins with a result', build: (peer: Peer) => (peer.add(101), peer.addToolCalls(1), peer.add(199)) },
    ].flatMap((layout) => [false, true].map((runFirst) => ({ ...layout, runFirst }))),
  )('a tool call and its result on two pages ($where; a run before the older pages: $runFirst): the call shows its result', async ({ build, runFirst }) => {
    const peer = new Peer(false);
    build(peer);
    const results = peer.rows.filter((row) => row.role === 'tool');
    const starts = [peer.rows.length - 100, peer.rows.length - 200].map((first) => peer.rows[first]?.role);
    expect(starts, 'a page begins with a tool result').toContain('tool');
    const expected = results.map((row) => `make ${row.content.slice('built '.length)}: ${row.content}`);
    const { session: s, transport } = openSession(runtime, peer);
    await vi.waitFor(() => expect(s.getState()).toMatchObject({ isThreadLoading: false }));
    if (runFirst) await runOnce(transport, s, peer);
    await loadAllOlder(s);
    expect(shownIds(s)).toEqual(peer.ids());
    expect(shownCalls(s)).toEqual(expected);
    // Read back after a run, and the older pages loaded again.
    if (!runFirst) {
      await runOnce(transport, s, peer);
      await loadAllOlder(s);
      expect(shownCalls(s)).toEqual(expected);
    }
  });

  it('a Stop while an older page loads leaves older pages loadable', async () => {
    const peer = new Peer();
    peer.add(160);
    const { session: s, transport } = openSession(runtime, peer);
    await vi.waitFor(() => expect(s.getState()).toMatchObject({ isThreadLoading: false, hasOlderMessages: true }));
    await s.submit({ messages: [{ role: 'human', content: 'a long one' }] });
    const runId = transport.lastRun().record.id;
    const held = peer.holdOlder();
    const older = s.loadOlderMessages();
    await held;
    expect(s.getState().isLoadingOlderMessages).toBe(true);
    peer.add(1, 'new');
    await s.stop();
    await vi.waitFor(() => expect(s.getState()).toMatchObject({ runStatus: 'cancelled', isLoading: false }));
    expect(transport.callsOf('cancelRun').map((call) => call.args[1])).toEqual([runId]);
    peer.releaseOlder();
    await older;
    expect(s.getState().isLoadingOlderMessages).toBe(false);
    await vi.waitFor(() => expect(shownIds(s).at(-1)).toBe(peer.rows.at(-1)!.id));
    await loadAllOlder(s);
    expect(shownIds(s)).toEqual(peer.ids());
  });
});

describe('a page that begins with tool results reaches back to their calls', () => {
  const human = (seq: number): StoredMessage => ({ id: `m${String(seq)}`, role: 'human', content: 'q', seq });
  const call = (seq: number): StoredMessage => ({ id: `m${String(seq)}`, role: 'ai', content: '', tool_calls: [{ id: `c${String(seq)}`, name: 'run_command', args: {} }], seq });
  const result = (seq: number, of: number): StoredMessage => ({ id: `m${String(seq)}`, role: 'tool', tool_call_id: `c${String(of)}`, content: 'ok', seq });
  const page = (messages: StoredMessage[], nextBeforeSeq: number | null) => ({ messages, hasMore: nextBeforeSeq !== null, nextBeforeSeq });

  it.each([
    { name: 'a page beginning elsewhere is kept as it is', start: page([human(5), result(6, 5)], 5), older: [], seqs: [5, 6], asked: [] },
    { name: 'nothing older: kept as it is', start: page([result(1, 0), human(2)], null), older: [], seqs: [1, 2], asked: [] },
    { name: 'the page before holds the call', start: page([result(3, 2), human(4)], 3), older: [page([human(1), call(2)], null)], seqs: [1, 2, 3, 4], asked: [3] },
    {
      name: 'pages of results only are read through to the call',
      start: page([result(5, 2), human(6)], 5),
      older: [page([result(3, 2), result(4, 2)], 3), page([human(1), call(2)], null)],
      seqs: [1, 2, 3, 4, 5, 6],
      asked: [5, 3],
    },
    { name: 'a cursor that does not move back ends the search', start: page([result(3, 2), human(4)], 3), older: [page([result(3, 2)], 3)], seqs: [3, 4], asked: [3] },
    { name: 'an empty page before ends the search', start: page([result(3, 2), human(4)], 3), older: [page([], null)], seqs: [3, 4], asked: [3] },
  ])('$name', async ({ start, older, seqs, asked }) => {
    const pages = [...older];
    const asks: number[] = [];
    const read = (beforeSeq: number) => {
      asks.push(beforeSeq);
      return Promise.resolve(pages.shift() ?? page([], null));
    };
    const joined = await reachBackToCalls(start, read, () => true);
    expect(joined?.messages.map((message) => message.seq)).toEqual(seqs);
    expect(asks).toEqual(asked);
    if (asked.length > 0 && seqs[0] === 1) expect(joined).toMatchObject({ hasMore: false, nextBeforeSeq: null });
  });

  it('an overtaken load gives nothing', async () => {
    const joined = await reachBackToCalls(page([result(3, 2)], 3), () => Promise.resolve(page([call(2)], null)), () => false);
    expect(joined).toBeNull();
  });
});

describe('the cloud factory', () => {
  it.each(['..', '', '%2e%2e', '.', '%2E.'])('refuses the thread id %j before asking anything', async (threadId) => {
    const pageFetch = vi.fn(() => Promise.resolve(Response.json({})));
    const factory = createCloudFactory({ apiUrl: 'http://api.test/v1', fetch: pageFetch as unknown as typeof fetch, origin: 'http://page.test' });
    for (const read of [() => factory.loadTranscript(threadId), () => factory.reloadTranscript(threadId, 5), () => factory.loadOlder(threadId, 5)]) {
      await expect(read()).rejects.toMatchObject({ name: 'InvalidInputError' });
    }
    expect(pageFetch).not.toHaveBeenCalled();
  });
});
