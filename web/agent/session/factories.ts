// Session factories: one per runtime. Each opens a thread's agent and reads
// its transcript; the cloud reads transcripts straight from the service, the
// local one through the desktop shell's local task library.

import type { LocalTaskLibrary } from '../../shell';
import { Agent, type AgentOptions } from '../../client/agent';
import { seg, type StreamMode } from '../../client/cloud';
import { rowsToMessages } from '../../client/cloudRecords';
import { ConfigurationError } from '../../client/errors';
import type { StoredMessage } from '../../client/messages';
import { runtimeOfThread, type AgentRef, type HitlSetting } from '../../client/transport';
import type { Runtime, ThreadStatus } from '../../client/types';
import type { OpenDefaults } from './runRequest';
import { isObject, type Json } from '../../shell';

export interface LoadedTranscript {
  messages: StoredMessage[];
  status: ThreadStatus;
  hasMoreMessages: boolean;
  nextBeforeSeq: number | null;
}

export interface OlderPage {
  messages: StoredMessage[];
  hasMore: boolean;
  nextBeforeSeq: number | null;
}

export interface SessionFactory {
  readonly runtime: Runtime;
  /** The thread's agent, or a new thread's when `threadId` is undefined. */
  open(threadId: string | undefined, defaults?: OpenDefaults): Promise<Agent>;
  loadTranscript(threadId: string, signal?: AbortSignal): Promise<LoadedTranscript>;
  /**
   * One page of the transcript read again after a run: the newest messages below `beforeSeq`
   * (all when it is left out), oldest first, with the thread's status. `fromSeq` is the oldest
   * message the caller has loaded; a runtime that takes both bounds stops there, the other leaves
   * it to the caller, who pages back by `beforeSeq` until a page reaches it.
   */
  reloadTranscript(threadId: string, fromSeq?: number, beforeSeq?: number, signal?: AbortSignal): Promise<LoadedTranscript>;
  loadOlder(threadId: string, beforeSeq: number, signal?: AbortSignal): Promise<OlderPage>;
  loadArtifacts(): Promise<unknown[]>;
  /** Opens the thread's agent for one piece of work and closes it whatever happens. */
  with<T>(threadId: string, work: (agent: Agent) => Promise<T>): Promise<T>;
}

export interface SessionFactories {
  cloud: SessionFactory;
  local: SessionFactory;
}

/** The factory of a thread: "local-" threads are local, every other thread is the cloud's. */
export const factoryForThread = (factories: SessionFactories, threadId: string): SessionFactory =>
  runtimeOfThread(threadId) === 'local' ? factories.local : factories.cloud;

/** The factory of a new thread: local when the defaults carry local options. */
export const factoryForNew = (factories: SessionFactories, defaults: OpenDefaults): SessionFactory =>
  defaults.local ? factories.local : factories.cloud;

export const TRANSCRIPT_LIMIT = 100;
export const TRANSCRIPT_TIMEOUT_MS = 15_000;
export const NO_LOCAL_LIBRARY = 'Local tasks run in the Vantorelle desktop app';
export const NO_LOCAL_FOLDER = 'A local task needs a folder';

const THREAD_STATUSES: readonly ThreadStatus[] = ['idle', 'busy', 'interrupted', 'error'];
const statusOf = (value: unknown): ThreadStatus => (THREAD_STATUSES.includes(value as ThreadStatus) ? (value as ThreadStatus) : 'idle');

/**
 * The agent options of the defaults. The runtime reads `hitl` {tools} and a
 * repository agent named by its path alone; the client passes both through
 * as they are.
 */
function sendDefaults(defaults: OpenDefaults): Partial<AgentOptions> {
  const options: Partial<AgentOptions> = {};
  if (defaults.model) options.model = defaults.model;
  if (defaults.agent) options.agent = defaults.agent as AgentRef;
  if (defaults.mode) options.mode = defaults.mode;
  if (defaults.hitl) options.hitl = defaults.hitl as unknown as HitlSetting;
  if (defaults.title) options.title = defaults.title;
  return options;
}

async function withAgent<T>(factory: SessionFactory, threadId: string, work: (agent: Agent) => Promise<T>): Promise<T> {
  const agent = await factory.open(threadId);
  try {
    return await work(agent);
  } finally {
    await agent.close().catch(() => undefined);
  }
}

// ---------------------------------------------------------------------------
// Cloud

export interface CloudFactoryOptions {
  /** The API base: `apiBaseUrl` without its trailing "/" plus "/v1". */
  apiUrl: string;
  stream?: StreamMode;
  /** The page's fetch (looked up at each call, so the desktop's replacement is used). */
  fetch?: typeof fetch;
  /** The origin relative API URLs are resolved against. */
  origin?: string;
}

/** A signal that aborts with the caller's or after `ms`; `done` stops the clock. */
function timeoutSignal(ms: number, signal?: AbortSignal): { signal: AbortSignal; done: () => void } {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new DOMException('The request timed out', 'TimeoutError')), ms);
  const onAbort = () => controller.abort(signal?.reason);
  if (signal?.aborted) onAbort();
  else signal?.addEventListener('abort', onAbort, { once: true });
  return {
    signal: controller.signal,
    done: () => {
      clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
    },
  };
}

/**
 * The rows of a messages page the transcript keeps: those with a message,
 * not hidden and not approval records, plus run errors (shown as the run's
 * error message), each with its seq, run id, parent tool call and time.
 */
export function transcriptRows(rows: unknown): StoredMessage[] {
  if (!Array.isArray(rows)) return [];
  const kept = rows.flatMap((row): Json[] => {
    if (!isObject(row) || (row.hiddenAt !== null && row.hiddenAt !== undefined) || row.kind === 'approval') return [];
    if (row.kind === 'run_error') return [row];
    if (!isObject(row.message)) return [];
    const message: Json = { ...row.message };
    if (typeof row.parent_tool_call_id === 'string') message.parent_tool_call_id = row.parent_tool_call_id;
    if (row.created_at !== undefined && message.created_at === undefined) message.created_at = row.created_at;
    return [{ ...row, kind: 'message', message }];
  });
  return rowsToMessages(kept, null);
}

export function createCloudFactory(options: CloudFactoryOptions): SessionFactory {
  const apiUrl = options.apiUrl.replace(/\/+$/, '');
  const pageFetch: typeof fetch = options.fetch ?? ((input, init) => globalThis.fetch(input, init));
  const baseUrl = () => new URL(apiUrl, options.origin ?? globalThis.location.origin).toString();

  async function getJson(what: string, path: string, query: Record<string, string>, signal?: AbortSignal): Promise<Json> {
    const url = new URL(`${baseUrl()}${path}`);
    for (const [key, value] of Object.entries(query)) url.searchParams.set(key, value);
    const timeout = timeoutSignal(TRANSCRIPT_TIMEOUT_MS, signal);
    try {
      const response = await pageFetch(url.toString(), { credentials: 'include', headers: { Accept: 'application/json' }, signal: timeout.signal });
      if (!response.ok) throw new Error(`${what}: HTTP ${response.status}`);
      const body: unknown = await response.json();
      return isObject(body) ? body : {};
    } finally {
      timeout.done();
    }
  }

  async function transcript(threadId: string, query: Record<string, string>, signal?: AbortSignal): Promise<LoadedTranscript> {
    const path = `/threads/${seg(threadId)}`;
    const [view, page] = await Promise.all([
      getJson('Load thread', path, {}, signal),
      getJson('Load messages', `${path}/messages`, query, signal),
    ]);
    return {
      messages: transcriptRows(page.rows),
      status: statusOf(view.status ?? 'idle'),
      hasMoreMessages: page.hasMore === true,
      nextBeforeSeq: typeof page.nextBeforeSeq === 'number' ? page.nextBeforeSeq : null,
    };
  }

  const factory: SessionFactory = {
    runtime: 'cloud',
    open(threadId, defaults = {}) {
      return Agent.create({
        cloud: {
          baseUrl: baseUrl(),
          auth: { kind: 'cookie' },
          fetch: pageFetch,
          ...(options.stream ? { stream: options.stream } : {}),
          ...(defaults.repos ? { repos: defaults.repos } : {}),
          ...(defaults.environmentId ? { environmentId: defaults.environmentId } : {}),
          ...(defaults.approvals ? { approvals: defaults.approvals } : {}),
        },
        ...(threadId === undefined ? {} : { threadId }),
        ...sendDefaults(defaults),
      });
    },
    loadTranscript: (threadId, signal) => transcript(threadId, { limit: String(TRANSCRIPT_LIMIT) }, signal),
    // The service reads `fromSeq` before `beforeSeq` and pages forward from it: the reload pages
    // back from the newest by `beforeSeq` alone, and the caller stops once a page reaches `fromSeq`.
    reloadTranscript: (threadId, _fromSeq, beforeSeq, signal) =>
      transcript(threadId, { limit: String(TRANSCRIPT_LIMIT), ...(beforeSeq === undefined ? {} : { beforeSeq: String(beforeSeq) }) }, signal),
    async loadOlder(threadId, beforeSeq, signal) {
      const page = await transcript(threadId, { limit: String(TRANSCRIPT_LIMIT), beforeSeq: String(beforeSeq) }, signal);
      return { messages: page.messages, hasMore: page.hasMoreMessages, nextBeforeSeq: page.nextBeforeSeq };
    },
    loadArtifacts: () => Promise.resolve([]),
    with: (threadId, work) => withAgent(factory, threadId, work),
  };
  return factory;
}

// ---------------------------------------------------------------------------
// Local

function transcriptOf(answer: unknown): LoadedTranscript {
  const value = isObject(answer) ? answer : {};
  return {
    messages: Array.isArray(value.messages) ? (value.messages as StoredMessage[]) : [],
    status: statusOf(value.status),
    hasMoreMessages: value.hasMore === true || value.hasMoreMessages === true,
    nextBeforeSeq: typeof value.nextBeforeSeq === 'number' ? value.nextBeforeSeq : null,
  };
}

export function createLocalFactory(library: LocalTaskLibrary | undefined): SessionFactory {
  const need = (): LocalTaskLibrary => {
    if (!library) throw new Error(NO_LOCAL_LIBRARY);
    return library;
  };

  const factory: SessionFactory = {
    runtime: 'local',
    async open(threadId, defaults = {}) {
      const tasks = need();
      const cwd = defaults.local?.cwd ?? (threadId === undefined ? undefined : await tasks.workspaceOf(threadId));
      if (!cwd) throw new ConfigurationError(NO_LOCAL_FOLDER);
      return Agent.create({ local: { cwd }, ...(threadId === undefined ? {} : { threadId }), ...sendDefaults(defaults) });
    },
    loadTranscript: async (threadId) => transcriptOf(await need().transcript(threadId, { limit: TRANSCRIPT_LIMIT })),
    // The runtime applies both bounds: the newest messages at or after `fromSeq` and below `beforeSeq`.
    reloadTranscript: async (threadId, fromSeq, beforeSeq) =>
      transcriptOf(await need().transcript(threadId, { fromSeq: fromSeq ?? 1, ...(beforeSeq === undefined ? {} : { beforeSeq }) })),
    async loadOlder(threadId, beforeSeq) {
      const page = transcriptOf(await need().transcript(threadId, { beforeSeq, limit: TRANSCRIPT_LIMIT }));
      return { messages: page.messages, hasMore: page.hasMoreMessages, nextBeforeSeq: page.nextBeforeSeq };
    },
    loadArtifacts: () => Promise.resolve([]),
    with: (threadId, work) => withAgent(factory, threadId, work),
  };
  return factory;
}

export interface FactoriesOptions {
  apiUrl: string;
  local?: LocalTaskLibrary | undefined;
  cloudStream?: StreamMode | undefined;
  fetch?: typeof fetch;
}

export function sessionFactories(options: FactoriesOptions): SessionFactories {
  return {
    cloud: createCloudFactory({
      apiUrl: options.apiUrl,
      ...(options.cloudStream ? { stream: options.cloudStream } : {}),
      ...(options.fetch ? { fetch: options.fetch } : {}),
    }),
    local: createLocalFactory(options.local),
  };
}

/** The chat API base of a configured `apiBaseUrl`. */
export const chatApiUrl = (apiBaseUrl: string) => `${apiBaseUrl.replace(/\/+$/, '')}/v1`;
