import { afterEach, describe, expect, it, vi } from 'vitest';
import { acceptTitle, createLocalTitler, fallbackTitle, generateSessionTitle, sessionIdOf, TITLE_MODEL, TITLE_PROMPT } from './titles';

describe('the title acceptance rules', () => {
  it.each([
    ['Fix the login redirect', 'Fix the login redirect'],
    ['  "Quoted title"  ', 'Quoted title'],
    ["'single'", 'single'],
    ['`ticks`', 'ticks'],
    ['""double quoted""', '"double quoted"'],
    ['Two lines\nare fine', 'Two lines\nare fine'],
    ['One\n\n\ntwo with blank lines', 'One\n\n\ntwo with blank lines'],
    ['one\ntwo\nthree', null],
    ['Here is code: ```js\nx()\n```', null],
    ['<!DOCTYPE html><p>x</p>', null],
    ['<HTML>', null],
    ['x'.repeat(120), 'x'.repeat(120)],
    ['x'.repeat(121), null],
    ['""', null],
    ['   ', null],
  ])('%j → %j', (content, expected) => {
    expect(acceptTitle(content)).toBe(expected);
  });
});

describe('the fallback title', () => {
  it.each([
    ['  fix   the\n\tbuild  ', 'fix the build'],
    ['', null],
    [' \n ', null],
    ['a'.repeat(60), 'a'.repeat(60)],
  ])('%j → %j', (text, expected) => {
    expect(fallbackTitle(text)).toBe(expected);
  });

  it('cuts a message of 80 characters to 59 plus "…", trimmed at the end', () => {
    expect(fallbackTitle('b'.repeat(80))).toBe(`${'b'.repeat(59)}…`);
    const spaced = `${'c'.repeat(58)} ${'d'.repeat(30)}`;
    expect(fallbackTitle(spaced)).toBe(`${'c'.repeat(58)}…`);
  });
});

describe('session titles', () => {
  const uuid = '1B4E28BA-2FA1-11D2-883F-0016D3CCA427';

  afterEach(() => vi.restoreAllMocks());

  function gateway(answers: Record<string, Response | (() => Response)>) {
    const requests: { url: string; init: RequestInit }[] = [];
    const fetch = vi.fn(async (url: string | URL | Request, init?: RequestInit) => {
      requests.push({ url: String(url), init: init ?? {} });
      const path = new URL(String(url)).pathname;
      const answer = answers[path];
      return typeof answer === 'function' ? answer() : (answer ?? new Response('{}', { status: 404 }));
    });
    return { fetch: fetch as unknown as typeof globalThis.fetch, requests };
  }
  const completion = (content: unknown) => new Response(JSON.stringify({ choices: [{ message: { content } }] }), { status: 200 });

  it('finds the first UUID of a thread id, in any case', () => {
    expect(sessionIdOf(`local-${uuid}-x-00000000-0000-0000-0000-000000000000`)).toBe(uuid);
    expect(sessionIdOf('local-abc')).toBeUndefined();
  });

  it('asks the gateway with the exact prompt, saves, shows and tracks the title', async () => {
    const { fetch, requests } = gateway({
      '/v1/chat/completions': completion([{ type: 'text', text: '"Dark mode ' }, { type: 'text', text: 'toggle"' }]),
      '/v1/organizations/session-title': new Response('{}', { status: 200 }),
    });
    const save = vi.fn();
    const show = vi.fn();
    const text = `  ${'Add a dark mode toggle. '.repeat(20)}  `;
    const title = await generateSessionTitle(`local-${uuid}`, text, { save, show }, { serverUrl: 'https://server.test/', fetch });
    expect(title).toBe('Dark mode toggle');
    expect(save).toHaveBeenCalledWith('Dark mode toggle');
    expect(show).toHaveBeenCalledWith('Dark mode toggle');
    const [generate, track] = requests;
    expect(generate?.url).toBe('https://server.test/v1/chat/completions');
    expect(generate?.init.headers).toEqual({ 'Content-Type': 'application/json', 'X-Platform': 'Desktop', 'X-Session-Id': uuid });
    const body = JSON.parse(String(generate?.init.body)) as { model: string; messages: { role: string; content: string }[]; max_tokens: number; stream: boolean };
    expect(body).toMatchObject({ model: TITLE_MODEL, max_tokens: 50, stream: false });
    expect(body.messages[0]).toEqual({ role: 'system', content: TITLE_PROMPT });
    expect(body.messages[1]?.content).toBe(`Generate a title for this user request:\n\n${text.trim().slice(0, 200)}`);
    expect(track?.url).toBe('https://server.test/v1/organizations/session-title');
    expect(JSON.parse(String(track?.init.body))).toEqual({ sessionId: uuid, title: 'Dark mode toggle' });
  });

  it.each([
    ['a three-line answer', completion('one\ntwo\nthree')],
    ['an answer with code', completion('```\ncode\n```')],
    ['a failed request', new Response('no', { status: 502 })],
  ])('uses the fallback of the first message for %s', async (_, answer) => {
    const { fetch } = gateway({ '/v1/chat/completions': answer, '/v1/organizations/session-title': new Response('{}') });
    const title = await generateSessionTitle(`local-${uuid}`, 'Please look at the flaky test in the CI pipeline', { save: vi.fn(), show: vi.fn() }, { serverUrl: 'https://s.test', fetch });
    expect(title).toBe('Please look at the flaky test in the CI pipeline');
  });

  it('titles a local thread without a UUID but sends no tracking request', async () => {
    const { fetch, requests } = gateway({ '/v1/chat/completions': completion('Short title') });
    const title = await generateSessionTitle('local-plain', 'hello', { save: vi.fn(), show: vi.fn() }, { serverUrl: 'https://s.test', fetch });
    expect(title).toBe('Short title');
    expect(requests.map((r) => new URL(r.url).pathname)).toEqual(['/v1/chat/completions']);
    expect(requests[0]?.init.headers).not.toHaveProperty('X-Session-Id');
  });

  it('logs tracking and generation failures without failing', async () => {
    const log = vi.fn();
    const fetch = vi
      .fn()
      .mockRejectedValueOnce(new Error('offline'))
      .mockResolvedValueOnce(new Response('{}', { status: 500 })) as unknown as typeof globalThis.fetch;
    const title = await generateSessionTitle(`local-${uuid}`, 'Fix it', { save: vi.fn(), show: vi.fn() }, { serverUrl: 'https://s.test', fetch, log });
    expect(title).toBe('Fix it');
    expect(log.mock.calls.map((call) => call[0])).toEqual(['Session title could not be generated', 'Session title could not be tracked']);
    expect((log.mock.calls[1]?.[1] as Error).message).toBe('Session title tracking failed: HTTP 500');
  });

  it('titles a local task once per page load, only while it has no title, and never a cloud one', async () => {
    const titles = new Map<string, string>([['local-titled', 'Kept']]);
    const { fetch, requests } = gateway({ '/v1/chat/completions': () => completion('Generated') });
    const show = vi.fn();
    const titleLocalTask = createLocalTitler({
      library: () => ({ titleOf: (id) => titles.get(id), setTitle: (id, title) => titles.set(id, title) }),
      show,
      title: { serverUrl: 'https://s.test', fetch },
    });
    await titleLocalTask('local-new', 'first');
    await titleLocalTask('local-new', 'again');
    titles.delete('local-new');
    await titleLocalTask('local-new', 'and again');
    await titleLocalTask('local-titled', 'x');
    await titleLocalTask('th-cloud', 'x');
    expect(requests).toHaveLength(1);
    expect(show).toHaveBeenCalledWith('local-new', 'Generated');
  });
});
