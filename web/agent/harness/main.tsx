// A page that mounts the task transcript on its own, for the page flows and
// the benchmark (web/e2e/transcript.test.mjs, bench/transcript/). It drives
// the view the way the chat session does: messages from the message
// assembler, published once per animation frame.
import '../../shell/ui/theme.css';
import { StrictMode, useSyncExternalStore } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { MessageAssembler } from '../../client/assembler';
import type { RunEventEnvelope, UIMessage, UIMessagePart } from '../../client/messages';
import { toUIMessages } from '../../client/uiMessages';
import { highlightCacheStats, loadHighlighter } from '../chat-kit/highlighter';
import backgroundThread from '../transcript/fixtures/cloud-background.json';
import { liveTranscript, storedTranscript } from '../transcript/fixtures/runs';
import type { RerunPlan } from '../transcript/model/retry';
import type { TranscriptSession } from '../transcript/session';
import { TaskTranscript } from '../transcript/TaskTranscript';
import { HOSTILE_MARKDOWN, syntheticTranscript } from './synthetic';

interface State {
  threadId: string;
  messages: readonly UIMessage[];
  isStreaming: boolean;
  progressStep: string | null;
  hasOlderMessages: boolean;
}

const listeners = new Set<() => void>();
let state: State = { threadId: 'harness-thread', messages: [], isStreaming: false, progressStep: null, hasOlderMessages: false };
let session: TranscriptSession = makeSession();
const approvals: string[] = [];

function makeSession(): TranscriptSession {
  return {
    ...state,
    // The harness's run is active exactly while it streams.
    isRunActive: state.isStreaming,
    runId: null,
    isLoadingOlderMessages: false,
    loadOlderMessages: () => {},
    prepareRerun: (): Promise<RerunPlan> => Promise.resolve({ message_text: '', attachment_ids: [] }),
    reloadThread: () => Promise.resolve(),
    submitMessage: () => {},
    retryRun: () => Promise.resolve(),
    answerApproval: (toolCallId, choice) => approvals.push(`${toolCallId}:${choice}`),
  };
}

function setState(next: Partial<State>) {
  state = { ...state, ...next };
  session = makeSession();
  for (const listener of listeners) listener();
}

const subscribe = (listener: () => void) => {
  listeners.add(listener);
  return () => listeners.delete(listener);
};

function Harness() {
  const current = useSyncExternalStore(subscribe, () => session);
  return <TaskTranscript session={current} sessionKey={current.threadId ?? undefined} title="Harness" model="harness-model" />;
}

let root: Root | null = null;

/** Resolves after the next frame has been painted. */
function afterPaint(): Promise<number> {
  return new Promise((resolve) => {
    requestAnimationFrame(() => {
      const channel = new MessageChannel();
      channel.port1.onmessage = () => resolve(performance.now());
      channel.port2.postMessage(null);
    });
  });
}

function mount(next: Partial<State>): Promise<{ firstPaintMs: number }> {
  const started = performance.now();
  setState({ isStreaming: false, progressStep: null, hasOlderMessages: false, ...next });
  if (!root) {
    const element = document.getElementById('root');
    if (!element) throw new Error('no #root');
    root = createRoot(element);
    root.render(
      <StrictMode>
        <Harness />
      </StrictMode>,
    );
  }
  return afterPaint().then((painted) => ({ firstPaintMs: painted - started }));
}

/** Resolves once the list has not changed size for `quietMs`; gives the time of the last change. */
function settled(since: number, quietMs = 600): Promise<number> {
  return new Promise((resolve) => {
    const list = document.querySelector('[data-testid="message-list"]');
    let last = performance.now();
    const observer = new ResizeObserver(() => {
      last = performance.now();
    });
    const scroller = list?.parentElement;
    const onScroll = () => {
      last = performance.now();
    };
    if (list) observer.observe(list);
    scroller?.addEventListener('scroll', onScroll);
    const check = () => {
      if (performance.now() - last >= quietMs) {
        observer.disconnect();
        scroller?.removeEventListener('scroll', onScroll);
        resolve(last - since);
      } else setTimeout(check, 50);
    };
    setTimeout(check, 50);
  });
}

// ---------------------------------------------------------------------------
// Streaming a run into the transcript, event by event, published per frame.

let stream: { stop: () => Promise<StreamStats>; pause: () => void; resume: () => void; tokens: () => number } | null = null;

interface StreamStats {
  tokens: number;
  /** Interval between frames. */
  frames: number[];
  /** Main-thread time of each frame: from its animation-frame callback to the first task after it was drawn. */
  frameWork: number[];
  publishes: number;
  commitMs: number[];
}

function envelope(seq: number, method: string, data: Record<string, unknown>): RunEventEnvelope {
  return { type: 'event', seq, method: method as RunEventEnvelope['method'], params: { namespace: [], data, timestamp: Date.now() } };
}

const WORDS = 'the pricing module now sums each line item once and rounds at the end so totals match the invoice export exactly while the tests cover empty carts and refunds'.split(' ');

function startStreaming(tokensPerSecond: number): void {
  const assembler = new MessageAssembler();
  assembler.setUIMessages([...state.messages]);
  const runId = 'run-live';
  assembler.beginRun(runId);
  let seq = 1;
  const feed = (method: string, data: Record<string, unknown>) => {
    const e = envelope(seq++, method, data);
    if (method === 'messages') assembler.handleMessagesEvent(e.params.data, e.params.namespace);
  };
  feed('messages', { event: 'message-start', id: 'live-h', role: 'human' });
  feed('messages', { event: 'content-block-start', index: 0, content: { type: 'text' } });
  feed('messages', { event: 'content-block-delta', index: 0, delta: { type: 'text-delta', text: 'Explain the change you just made.' } });
  feed('messages', { event: 'content-block-finish', index: 0 });
  feed('messages', { event: 'message-finish', id: 'live-h' });
  feed('messages', { event: 'message-start', id: 'live-a', role: 'ai' });
  feed('messages', { event: 'content-block-start', index: 0, content: { type: 'text' } });

  const stats: StreamStats = { tokens: 0, frames: [], frameWork: [], publishes: 0, commitMs: [] };
  const after = new MessageChannel();
  let frameStart = 0;
  after.port1.onmessage = () => stats.frameWork.push(performance.now() - frameStart);
  let published = assembler.getVersion();
  let lastFrame = performance.now();
  let frame = 0;
  let running = true;
  const onFrame = (now: number) => {
    stats.frames.push(now - lastFrame);
    lastFrame = now;
    frameStart = performance.now();
    after.port2.postMessage(null);
    if (assembler.getVersion() !== published) {
      published = assembler.getVersion();
      const before = performance.now();
      setState({ messages: assembler.getMessages(), isStreaming: true });
      stats.publishes += 1;
      // The commit runs synchronously for an external store update; layout is forced to time it.
      void document.body.offsetHeight;
      stats.commitMs.push(performance.now() - before);
    }
    if (running) frame = requestAnimationFrame(onFrame);
  };
  frame = requestAnimationFrame(onFrame);
  const interval = 1000 / tokensPerSecond;
  let startedAt = performance.now();
  let timer: ReturnType<typeof setTimeout>;
  let paused = false;
  const tick = () => {
    const due = paused ? stats.tokens : Math.floor((performance.now() - startedAt) / interval);
    while (stats.tokens < due) {
      const word = WORDS[stats.tokens % WORDS.length] ?? 'word';
      const text = stats.tokens % 40 === 39 ? `${word}.\n\n` : `${word} `;
      feed('messages', { event: 'content-block-delta', index: 0, delta: { type: 'text-delta', text } });
      stats.tokens += 1;
    }
    timer = setTimeout(tick, 4);
  };
  tick();
  stream = {
    pause: () => {
      paused = true;
    },
    resume: () => {
      paused = false;
      startedAt = performance.now() - stats.tokens * interval;
    },
    tokens: () => stats.tokens,
    stop: () => {
      running = false;
      clearTimeout(timer);
      cancelAnimationFrame(frame);
      feed('messages', { event: 'content-block-finish', index: 0 });
      feed('messages', { event: 'message-finish', id: 'live-a' });
      setState({ messages: assembler.getMessages(), isStreaming: false });
      return afterPaint().then(() => stats);
    },
  };
}

// ---------------------------------------------------------------------------

function showcase(): UIMessage[] {
  const live = liveTranscript('two-turns', 40).messages;
  return [
    ...storedTranscript('read-and-answer'),
    ...storedTranscript('edit-approved'),
    ...toUIMessages(backgroundThread.messages, { settled: true }),
    ...storedTranscript('plan-and-search'),
    ...storedTranscript('edit-rejected'),
    ...storedTranscript('failures'),
    ...live,
  ];
}

function hostile(): UIMessage[] {
  return [
    { id: 'hostile-h', role: 'human', parts: [{ type: 'text', text: 'Print something <b>nasty</b> <img src=x onerror="window.__pwned=\'request\'">' }], createdAt: Date.now() - 5000 },
    { id: 'hostile-a', role: 'ai', parts: [{ type: 'text', text: HOSTILE_MARKDOWN }], createdAt: Date.now() - 4000 },
  ];
}

/** A transcript with a message the model cannot convert (a text part without its text) between good ones. */
function unconvertible(): UIMessage[] {
  const at = Date.now() - 6000;
  return [
    { id: 'broken-h1', role: 'human', parts: [{ type: 'text', text: 'Summarise the repository' }], createdAt: at },
    { id: 'broken-a1', role: 'ai', parts: [{ type: 'text', text: null } as unknown as UIMessagePart], createdAt: at + 1000 },
    { id: 'broken-h2', role: 'human', parts: [{ type: 'text', text: 'And the tests?' }], createdAt: at + 2000 },
    { id: 'broken-a2', role: 'ai', parts: [{ type: 'text', text: 'The tests live beside the code and all pass.' }], createdAt: at + 3000 },
  ];
}

const harness = {
  mountSynthetic: (turns: number, steps: number) => {
    const before = performance.now();
    const messages = syntheticTranscript(turns, steps, 1000);
    const buildMs = performance.now() - before;
    return mount({ messages, hasOlderMessages: true, threadId: `harness-synthetic-${String(turns)}x${String(steps)}` }).then(async ({ firstPaintMs }) => ({ buildMs, firstPaintMs, settledMs: await settled(before + buildMs) }));
  },
  /** Puts `turns` older turns in front, as loading older messages does. */
  prepend: (turns: number, steps: number) => {
    const oldest = Number(/^h-(\d+)$/.exec(state.messages[0]?.id ?? '')?.[1] ?? 1000);
    const older = syntheticTranscript(turns, steps, oldest - turns);
    setState({ messages: [...older, ...state.messages], hasOlderMessages: oldest - turns > 0 });
    return afterPaint();
  },
  mountShowcase: (streaming: boolean) => mount({ messages: showcase(), isStreaming: streaming, threadId: 'harness-showcase' }),
  mountHostile: () => mount({ messages: hostile(), threadId: 'harness-hostile' }),
  mountUnconvertible: () => mount({ messages: unconvertible(), threadId: 'harness-unconvertible' }),
  /** A recorded run whose answer holds inline and display math. */
  mountMath: () => mount({ messages: storedTranscript('math-answer'), threadId: 'harness-math' }),
  /** The messages shown now, in a view of their own (a new session), settled. */
  remount: () => mount({ messages: [...state.messages], threadId: `${state.threadId}-again` }),
  startStreaming,
  stopStreaming: () => stream?.stop(),
  /** While paused, the run goes on streaming but no text arrives. */
  pauseStreaming: () => stream?.pause(),
  resumeStreaming: () => stream?.resume(),
  streamedTokens: () => stream?.tokens() ?? 0,
  setTheme: (theme: 'light' | 'dark') => {
    const html = document.documentElement;
    html.classList.remove(theme === 'dark' ? 'light' : 'dark');
    html.classList.add(theme);
    html.style.colorScheme = theme;
    return afterPaint();
  },
  loadHighlighter: () => loadHighlighter().then((loaded) => loaded?.engine ?? null),
  cacheStats: highlightCacheStats,
  approvals,
  afterPaint,
};

declare global {
  interface Window {
    __transcript?: typeof harness;
  }
}

window.__transcript = harness;
const theme = new URLSearchParams(window.location.search).get('theme');
if (theme === 'light' || theme === 'dark') void harness.setTheme(theme);
document.documentElement.dataset.harness = 'ready';
