import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../client/testing/deferred';
import { SENTRY_TUNNEL_URL } from './config';
import { bytesToBase64, createFetchProxy, CREDENTIALS_FLAG, installFetchCredentials, type ProxiedResponseHead } from './fetchProxy';
import { flush, installFakeIpc, type FakeIpc } from './testing/fakeIpc';

const API = 'https://api.test';
let fake: FakeIpc;
let nativeFetch: ReturnType<typeof vi.fn>;
let proxy: typeof fetch;

// api_fetch resolves when the test says so; the channel id is known as soon as it is called.
function hostFetch() {
  const { promise: answer, resolve, reject } = deferred<ProxiedResponseHead>();
  fake.handlers.api_fetch = () => answer;
  return {
    resolve,
    reject,
    get args() {
      return fake.calls('api_fetch')[0] as { id: string; request: Record<string, unknown>; onBody: unknown };
    },
    get channel() {
      return fake.channelId(this.args.onBody);
    },
  };
}

const head = (status = 200, extra: Partial<ProxiedResponseHead> = {}): ProxiedResponseHead => ({
  status,
  statusText: status === 200 ? 'OK' : '',
  headers: [['content-type', 'text/plain']],
  url: `${API}/final`,
  ...extra,
});
const text = (s: string) => new TextEncoder().encode(s);

beforeEach(() => {
  fake = installFakeIpc();
  nativeFetch = vi.fn(async () => new Response('native'));
  proxy = createFetchProxy({
    proxiedOrigins: new Set([API, 'https://server.test']),
    nativeFetch: nativeFetch as unknown as typeof fetch,
    baseUrl: () => `${API}/app/page`,
  });
});
afterEach(() => fake.uninstall());

describe('base64', () => {
  it('encodes 100,000 bytes in pieces exactly like a one-piece encoding', () => {
    const bytes = Uint8Array.from({ length: 100_000 }, (_, i) => (i * 7) % 256);
    const spy = vi.spyOn(String, 'fromCharCode');
    const pieced = bytesToBase64(bytes);
    expect(spy).toHaveBeenCalledTimes(4);
    spy.mockRestore();
    let whole = '';
    for (const b of bytes) whole += String.fromCharCode(b);
    expect(pieced).toBe(btoa(whole));
  });
});

describe('routing', () => {
  it('sends other origins to the native fetch untouched', async () => {
    const init = { method: 'POST', body: 'x' };
    await proxy('https://bridge.example/ws', init);
    expect(nativeFetch).toHaveBeenCalledWith('https://bridge.example/ws', init);
    expect(fake.invoke).not.toHaveBeenCalled();
  });

  it('hands a Request with a body for another origin to the native fetch unread', async () => {
    nativeFetch.mockImplementation(async (input: Request) => new Response(`read ${await input.text()}`));
    const request = new Request('https://bridge.example/v1/files/content', { method: 'PUT', body: 'file text' });
    const response = await proxy(request);
    expect(nativeFetch).toHaveBeenCalledWith(request, undefined);
    expect(await response.text()).toBe('read file text');
    expect(fake.invoke).not.toHaveBeenCalled();
  });

  it('proxies a Request with a body for the API, its body read once', async () => {
    const call = hostFetch();
    const pending = proxy(new Request(`${API}/v1/threads`, { method: 'POST', body: '{"a":1}', headers: { 'content-type': 'application/json' } }));
    await flush();
    expect(call.args.request).toMatchObject({ method: 'POST', url: `${API}/v1/threads`, body: btoa('{"a":1}') });
    call.resolve(head());
    fake.emit(call.channel, { type: 'end' });
    expect((await pending).status).toBe(200);
  });

  it('proxies a relative URL resolved against the page', async () => {
    const call = hostFetch();
    const pending = proxy('/v1/threads?limit=2');
    await flush();
    expect(call.args.request).toEqual({ method: 'GET', url: `${API}/v1/threads?limit=2`, headers: [] });
    call.resolve(head());
    fake.emit(call.channel, { type: 'end' });
    expect((await pending).status).toBe(200);
  });

  it('sends sorted lower-case headers, no body key for an empty POST, base64 for one byte', async () => {
    const call = hostFetch();
    void proxy(`${API}/a`, { method: 'POST', headers: { 'X-B': '2', 'x-a': '1' } });
    await flush();
    expect(call.args.request).toEqual({ method: 'POST', url: `${API}/a`, headers: [['x-a', '1'], ['x-b', '2']] });
    fake.invoke.mockClear();
    void proxy(`${API}/a`, { method: 'PUT', body: new Uint8Array([0xff]) });
    await flush();
    expect(fake.calls('api_fetch')[0]?.request).toMatchObject({ method: 'PUT', body: '/w==' });
  });

  it('hands the tunnel address to sentry_envelope and answers its status', async () => {
    fake.handlers.sentry_envelope = () => 429;
    const response = await proxy(SENTRY_TUNNEL_URL, { method: 'POST', body: 'env' });
    expect(response.status).toBe(429);
    expect(response.body).toBeNull();
    expect(fake.calls('sentry_envelope')).toEqual([{ body: btoa('env') }]);
  });

  it('answers 202 when the tunnel call fails', async () => {
    fake.handlers.sentry_envelope = () => Promise.reject('invalid envelope encoding');
    expect((await proxy(SENTRY_TUNNEL_URL, { method: 'POST', body: 'env' })).status).toBe(202);
  });

  it('treats the tunnel address with a query as an ordinary address', async () => {
    await proxy(`${SENTRY_TUNNEL_URL}?x=1`, { method: 'POST', body: 'e' });
    expect(nativeFetch).toHaveBeenCalled();
    expect(fake.invoke).not.toHaveBeenCalled();
  });
});

describe('finish paths', () => {
  it('end: keeps chunks that arrive before the head and closes the stream', async () => {
    const call = hostFetch();
    const pending = proxy(`${API}/stream`);
    await flush();
    fake.emit(call.channel, text('early '));
    call.resolve(head());
    const response = await pending;
    expect(response.url).toBe(`${API}/final`);
    fake.emit(call.channel, text('late'));
    fake.emit(call.channel, { type: 'end' });
    fake.emit(call.channel, text(' dropped'));
    expect(await response.text()).toBe('early late');
    expect(fake.calls('api_abort')).toEqual([]);
  });

  it('streams chunks to the reader as they arrive', async () => {
    const call = hostFetch();
    const pending = proxy(`${API}/sse`);
    await flush();
    call.resolve(head());
    const reader = (await pending).body!.getReader();
    fake.emit(call.channel, text('a'));
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('a');
    fake.emit(call.channel, Array.from(text('b')));
    expect(new TextDecoder().decode((await reader.read()).value)).toBe('b');
  });

  it('error: errors the stream with a network TypeError', async () => {
    const call = hostFetch();
    const pending = proxy(`${API}/x`);
    await flush();
    call.resolve(head());
    const response = await pending;
    fake.emit(call.channel, { type: 'error', message: 'connection reset' });
    await expect(response.text()).rejects.toThrow(new TypeError('Network error: connection reset'));
  });

  it('error without a message says the body stream failed', async () => {
    const call = hostFetch();
    const pending = proxy(`${API}/x`);
    await flush();
    call.resolve(head());
    const response = await pending;
    fake.emit(call.channel, { type: 'error' });
    await expect(response.text()).rejects.toThrow('Network error: body stream failed');
  });

  it('a signal aborted before the call rejects and sends nothing', async () => {
    const controller = new AbortController();
    controller.abort();
    await expect(proxy(`${API}/x`, { signal: controller.signal })).rejects.toMatchObject({ name: 'AbortError' });
    expect(fake.invoke).not.toHaveBeenCalled();
  });

  it('abort before the head: api_abort once, abort error', async () => {
    const call = hostFetch();
    const controller = new AbortController();
    const pending = proxy(`${API}/x`, { signal: controller.signal });
    await flush();
    controller.abort();
    call.reject('aborted');
    await expect(pending).rejects.toMatchObject({ name: 'AbortError' });
    expect(fake.calls('api_abort')).toEqual([{ id: call.args.id }]);
  });

  it('abort while the head is on its way, and the head still arrives', async () => {
    const call = hostFetch();
    const controller = new AbortController();
    const pending = proxy(`${API}/x`, { signal: controller.signal });
    await flush();
    controller.abort(new DOMException('stop', 'AbortError'));
    call.resolve(head());
    await expect(pending).rejects.toMatchObject({ message: 'stop' });
    expect(fake.calls('api_abort')).toHaveLength(1);
  });

  it('abort after the head: the body errors with the abort error, api_abort once', async () => {
    const call = hostFetch();
    const controller = new AbortController();
    const pending = proxy(`${API}/x`, { signal: controller.signal });
    await flush();
    call.resolve(head());
    const response = await pending;
    controller.abort();
    fake.emit(call.channel, text('after'));
    await expect(response.text()).rejects.toMatchObject({ name: 'AbortError' });
    expect(fake.calls('api_abort')).toEqual([{ id: call.args.id }]);
  });

  it('cancel by the reader sends api_abort once', async () => {
    const call = hostFetch();
    const pending = proxy(`${API}/x`);
    await flush();
    call.resolve(head());
    const response = await pending;
    await response.body!.cancel();
    fake.emit(call.channel, { type: 'end' });
    expect(fake.calls('api_abort')).toHaveLength(1);
  });

  it.each([204, 205, 304])('a %d answer has a null body and sends api_abort', async (status) => {
    const call = hostFetch();
    const pending = proxy(`${API}/x`);
    await flush();
    call.resolve(head(status));
    const response = await pending;
    expect(response.body).toBeNull();
    expect(fake.calls('api_abort')).toEqual([{ id: call.args.id }]);
  });

  it('a HEAD request has a null body and sends api_abort', async () => {
    const call = hostFetch();
    const pending = proxy(`${API}/x`, { method: 'HEAD' });
    await flush();
    call.resolve(head(200));
    expect((await pending).body).toBeNull();
    expect(fake.calls('api_abort')).toHaveLength(1);
  });

  it.each([
    ['a status the browser refuses', head(101)],
    ['a status out of range', head(99)],
    ['a header value the browser refuses', head(200, { headers: [['x-bad', 'a\nb']] })],
  ])('%s becomes a rejected fetch', async (_name, answer) => {
    const call = hostFetch();
    const pending = proxy(`${API}/x`);
    await flush();
    call.resolve(answer);
    await expect(pending).rejects.toBeInstanceOf(TypeError);
    expect(fake.calls('api_abort')).toHaveLength(1);
  });

  it.each([
    ['not-allowed', 'Failed to fetch: not-allowed'],
    ['network: connection refused', 'Failed to fetch: network: connection refused'],
  ])('a host failure %s is a TypeError', async (failure, message) => {
    const call = hostFetch();
    const pending = proxy(`${API}/x`);
    await flush();
    call.reject(failure);
    await expect(pending).rejects.toThrow(new TypeError(message));
  });

  it('a 401 is an ordinary response', async () => {
    const call = hostFetch();
    const pending = proxy(`${API}/x`);
    await flush();
    call.resolve(head(401));
    fake.emit(call.channel, { type: 'end' });
    expect((await pending).status).toBe(401);
  });

  it('ids are time and counter in base 36, unique per call', async () => {
    hostFetch();
    void proxy(`${API}/a`);
    void proxy(`${API}/b`);
    await flush();
    const [a, b] = fake.calls('api_fetch').map((c) => c.id as string);
    expect(a).toMatch(/^[0-9a-z]+-[0-9a-z]+$/);
    expect(a).not.toBe(b);
  });
});

describe('credentials wrapper', () => {
  it('adds credentials for the API origin and installs once', async () => {
    const seen: (RequestInit | undefined)[] = [];
    const win = { fetch: vi.fn(async (_i: unknown, init?: RequestInit) => (seen.push(init), new Response())), location: { href: `${API}/app` } };
    const target = win as unknown as Window;
    installFetchCredentials({ apiBaseUrl: `${API}/vantorelle-api/`, serverUrl: 'https://server.test/' }, target);
    const wrapped = target.fetch;
    installFetchCredentials({ apiBaseUrl: `${API}/vantorelle-api/`, serverUrl: 'https://server.test/' }, target);
    expect(target.fetch).toBe(wrapped);
    expect((target as unknown as Record<string, unknown>)[CREDENTIALS_FLAG]).toBe(true);
    await target.fetch('/v1/threads');
    await target.fetch('https://server.test/x', { method: 'GET' });
    expect(seen).toEqual([{ credentials: 'include' }, { method: 'GET' }]);
  });
});
