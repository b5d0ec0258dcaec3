// Naming new tasks: a short title from the model gateway for a local task's
// first message (or the message itself, shortened), saved in the local title
// store, shown in the task list and reported to the service.

export const TITLE_MODEL = 'merrowfeld/openai/gpt-4o-mini';
export const TITLE_INPUT_LIMIT = 200;
export const TITLE_TIMEOUT_MS = 15_000;
export const TITLE_TRACKING_TIMEOUT_MS = 10_000;
export const MAX_TITLE_LENGTH = 120;
export const FALLBACK_TITLE_LENGTH = 60;

export const TITLE_PROMPT = [
  'You are a title generator for chat sessions. Your ONLY job is to output a short title.',
  '',
  'CRITICAL RULES — you MUST follow all of them:',
  '- Output ONLY the title text. Nothing else.',
  "- Do NOT answer the user's request. Do NOT write code. Do NOT explain anything.",
  '- Do NOT use quotes, backticks, bullet points, or markdown.',
  '- The title MUST be 8 words or fewer on a single line.',
  '- No punctuation at the end.',
  '',
  'Examples of correct output:',
  'Git rebase question',
  'Installing Python packages',
  'LinkedList implementation location',
  'Travel planner website with red theme',
  'Fix flaky login redirect test',
  'Dark mode for settings page',
  '',
  'If you output anything other than a short title, you have failed your task.',
].join('\n');

/** The message itself as a title: white space collapsed, at most 60 characters with "…". */
export function fallbackTitle(text: string): string | null {
  const collapsed = text.replace(/\s+/g, ' ').trim();
  if (collapsed === '') return null;
  if (collapsed.length <= FALLBACK_TITLE_LENGTH) return collapsed;
  return `${collapsed.slice(0, FALLBACK_TITLE_LENGTH - 1).trimEnd()}…`;
}

const UUID = /[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}/i;

/** The session id inside a thread id: its first UUID. */
export const sessionIdOf = (threadId: string): string | undefined => UUID.exec(threadId)?.[0];

function contentOf(answer: unknown): string | undefined {
  const choices = (answer as { choices?: unknown } | null)?.choices;
  const content = Array.isArray(choices) ? (choices[0] as { message?: { content?: unknown } } | undefined)?.message?.content : undefined;
  if (typeof content === 'string') return content;
  if (!Array.isArray(content)) return undefined;
  return content
    .map((item: unknown) => (typeof item === 'string' ? item : typeof (item as { text?: unknown } | null)?.text === 'string' ? (item as { text: string }).text : ''))
    .join('');
}

const QUOTES = ['"', "'", '`'];

/** The model's answer as a title, or null when it is not one (code, a page, several lines, too long). */
export function acceptTitle(content: string): string | null {
  const text = content.trim();
  if (text.includes('```') || /<!doctype|<html/i.test(text)) return null;
  if (text.split(/\r?\n/).filter((line) => line.trim() !== '').length > 2) return null;
  if (text.length > MAX_TITLE_LENGTH) return null;
  let title = text;
  if (QUOTES.includes(title.charAt(0))) title = title.slice(1);
  if (title.length > 0 && QUOTES.includes(title.charAt(title.length - 1))) title = title.slice(0, -1);
  title = title.trim();
  return title === '' ? null : title;
}

export interface TitleDeps {
  /** The server URL of the environment (the gateway and the session-title endpoint are under it). */
  serverUrl: string;
  fetch?: typeof fetch;
  log?: (message: string, error?: unknown) => void;
}

async function post(deps: TitleDeps, path: string, body: unknown, timeoutMs: number, headers: Record<string, string>): Promise<Response> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(new DOMException('The request timed out', 'TimeoutError')), timeoutMs);
  try {
    const request = deps.fetch ?? ((input, init) => globalThis.fetch(input, init));
    return await request(`${deps.serverUrl.replace(/\/+$/, '')}${path}`, {
      method: 'POST',
      credentials: 'include',
      headers: { 'Content-Type': 'application/json', 'X-Platform': 'Desktop', ...headers },
      body: JSON.stringify(body),
      signal: controller.signal,
    });
  } finally {
    clearTimeout(timer);
  }
}

/** A title from the gateway for the text, or null. */
export async function requestTitle(deps: TitleDeps, text: string, sessionId?: string): Promise<string | null> {
  const input = text.trim().slice(0, TITLE_INPUT_LIMIT);
  if (input === '') return null;
  const response = await post(
    deps,
    '/v1/chat/completions',
    {
      model: TITLE_MODEL,
      messages: [
        { role: 'system', content: TITLE_PROMPT },
        { role: 'user', content: `Generate a title for this user request:\n\n${input}` },
      ],
      max_tokens: 50,
      stream: false,
    },
    TITLE_TIMEOUT_MS,
    sessionId ? { 'X-Session-Id': sessionId } : {},
  );
  if (!response.ok) return null;
  const content = contentOf(await response.json());
  return content === undefined ? null : acceptTitle(content);
}

const defaultLog = (message: string, error?: unknown) => console.warn(message, error);

/**
 * Names a task: the gateway's title, else the fallback of the text; saves and
 * shows it, then reports it to the service for a thread with a session id.
 */
export async function generateSessionTitle(
  threadId: string,
  text: string,
  targets: { save: (title: string) => void; show: (title: string) => void },
  deps: TitleDeps,
): Promise<string | null> {
  const log = deps.log ?? defaultLog;
  const sessionId = sessionIdOf(threadId);
  let generated: string | null = null;
  try {
    generated = await requestTitle(deps, text, sessionId);
  } catch (error) {
    log('Session title could not be generated', error);
  }
  const title = generated ?? fallbackTitle(text);
  if (!title) return null;
  try {
    targets.save(title);
  } catch (error) {
    log('Session title could not be saved', error);
  }
  targets.show(title);
  if (sessionId) {
    try {
      const response = await post(deps, '/v1/organizations/session-title', { sessionId, title }, TITLE_TRACKING_TIMEOUT_MS, {});
      if (!response.ok) throw new Error(`Session title tracking failed: HTTP ${response.status}`);
    } catch (error) {
      log('Session title could not be tracked', error);
    }
  }
  return title;
}

export interface LocalTitleTarget {
  titleOf(threadId: string): string | undefined;
  setTitle(threadId: string, title: string): void;
}

/** Titles local tasks once per thread per page load, only while they have none. */
export function createLocalTitler(deps: {
  library: () => LocalTitleTarget | undefined;
  show: (threadId: string, title: string) => void;
  title: TitleDeps | (() => TitleDeps);
}) {
  const asked = new Set<string>();
  return function titleLocalTask(threadId: string, text: string): Promise<string | null> {
    const library = deps.library();
    if (!threadId.startsWith('local-') || !library || asked.has(threadId) || library.titleOf(threadId) !== undefined) return Promise.resolve(null);
    asked.add(threadId);
    const titleDeps = typeof deps.title === 'function' ? deps.title() : deps.title;
    return generateSessionTitle(threadId, text, { save: (title) => library.setTitle(threadId, title), show: (title) => deps.show(threadId, title) }, titleDeps);
  };
}
