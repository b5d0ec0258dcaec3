import { describe, expect, it } from 'vitest';
import { canonicalQuery, createAuthenticator, monotonicClock, resolveAuth } from './auth';
import {
  AgentBusyError,
  AuthenticationError,
  InvalidInputError,
  LimitReachedError,
  NetworkError,
  RateLimitError,
  VantorelleError,
} from './errors';
import { SdkHttpClient, toError, type SdkRequest } from './http';

type Answer = { status: number; body?: unknown; headers?: Record<string, string> } | Error;

/** A client over a scripted fetch that records requests and waits. */
function scripted(answers: Answer[], options: { maxRetries?: number } = {}) {
  const requests: { url: string; init: RequestInit }[] = [];
  const waits: number[] = [];
  const fetchImpl = (url: RequestInfo | URL, init?: RequestInit) => {
    requests.push({ url: String(url), init: init ?? {} });
    const answer = answers.shift() ?? { status: 200, body: {} };
    if (answer instanceof Error) return Promise.reject(answer);
    const body = answer.body === undefined ? null : typeof answer.body === 'string' ? answer.body : JSON.stringify(answer.body);
    return Promise.resolve(new Response(body, { status: answer.status, headers: answer.headers ?? {} }));
  };
  const client = new SdkHttpClient({
    baseUrl: 'http://api.test/v1///',
    fetch: fetchImpl as typeof fetch,
    auth: { kind: 'cookie' },
    random: () => 0.5,
    sleep: (ms) => {
      waits.push(ms);
      return Promise.resolve();
    },
    ...options,
  });
  return { client, requests, waits };
}

const outcome = (promise: Promise<unknown>) =>
  promise.then(
    () => 'ok',
    (error: unknown) => (error instanceof Error ? error.name : 'thrown'),
  );

describe('SdkHttpClient retries', () => {
  // method, idempotency key, answer status, Retry-After → attempts made, waits, outcome
  const cases: [string, boolean, number, string | undefined, number, number[], string][] = [
    ['GET', false, 503, undefined, 4, [500, 1000, 2000], 'NetworkError'],
    ['GET', false, 502, undefined, 4, [500, 1000, 2000], 'NetworkError'],
    ['GET', false, 504, undefined, 4, [500, 1000, 2000], 'NetworkError'],
    ['GET', false, 429, '2', 4, [2000, 2000, 2000], 'RateLimitError'],
    ['GET', false, 503, '120', 4, [30000, 30000, 30000], 'NetworkError'],
    ['GET', false, 503, '-1', 4, [500, 1000, 2000], 'NetworkError'],
    ['GET', false, 502, '5', 4, [500, 1000, 2000], 'NetworkError'],
    ['GET', false, 500, undefined, 1, [], 'NetworkError'],
    ['GET', false, 404, undefined, 1, [], 'VantorelleError'],
    ['GET', false, 401, undefined, 1, [], 'AuthenticationError'],
    ['POST', false, 503, undefined, 1, [], 'NetworkError'],
    ['POST', false, 429, '1', 1, [], 'RateLimitError'],
    ['POST', true, 503, undefined, 4, [500, 1000, 2000], 'NetworkError'],
    ['DELETE', true, 429, undefined, 4, [500, 1000, 2000], 'RateLimitError'],
    ['PATCH', false, 502, undefined, 1, [], 'NetworkError'],
  ];
  it.each(cases)('%s (key %s) answered %i with Retry-After %s', async (method, keyed, status, retryAfter, attempts, waits, result) => {
    const answers: Answer[] = Array.from({ length: 5 }, () => ({ status, body: { message: 'no' }, headers: retryAfter ? { 'retry-after': retryAfter } : {} }));
    const run = scripted(answers);
    const request: SdkRequest = { method, path: '/threads', ...(keyed ? { headers: { 'Idempotency-Key': 'k-1' } } : {}) };
    expect(await outcome(run.client.send(request))).toBe(result);
    expect(run.requests).toHaveLength(attempts);
    expect(run.waits).toEqual(waits);
  });

  it('a 429 with code limit_reached is thrown at once, even for a GET', async () => {
    const run = scripted([{ status: 429, body: { error: { code: 'limit_reached', message: 'Too many', details: { scope: 'org', active: 5, max: 5 } } }, headers: { 'retry-after': '3' } }]);
    const error = await run.client.send({ method: 'GET', path: 'threads' }).catch((e: unknown) => e);
    expect(error).toBeInstanceOf(LimitReachedError);
    expect(error).toMatchObject({ scope: 'org', active: 5, max: 5, retryAfterMs: 3000, status: 429, message: 'Too many' });
    expect(run.requests).toHaveLength(1);
  });

  it('recovers when a later attempt succeeds, and retries a fetch that throws', async () => {
    const run = scripted([new TypeError('Failed to fetch: refused'), { status: 503 }, { status: 200, body: { ok: true } }]);
    expect(await run.client.json({ method: 'GET', path: '/x' })).toEqual({ ok: true });
    expect(run.requests).toHaveLength(3);
  });

  it('a fetch that keeps throwing ends in a NetworkError with its message; a POST tries once', async () => {
    const run = scripted([new TypeError('offline'), new TypeError('offline'), new TypeError('offline'), new TypeError('offline')]);
    await expect(run.client.send({ method: 'GET', path: '/x' })).rejects.toMatchObject({ name: 'NetworkError', message: 'offline', retryable: true });
    const post = scripted([new TypeError('offline')]);
    await expect(post.client.send({ method: 'POST', path: '/x' })).rejects.toBeInstanceOf(NetworkError);
    expect(post.requests).toHaveLength(1);
  });

  it('the retries argument overrides maxRetries; jitter stays within 0.8–1.2', async () => {
    const run = scripted([{ status: 503 }, { status: 503 }], { maxRetries: 5 });
    await run.client.send({ method: 'GET', path: '/x' }, 1).catch(() => {});
    expect(run.requests).toHaveLength(2);
    for (const random of [0, 0.999]) {
      const waits: number[] = [];
      const client = new SdkHttpClient({
        baseUrl: 'http://api.test',
        fetch: (() => Promise.resolve(new Response(null, { status: 503 }))) as typeof fetch,
        maxRetries: 1,
        random: () => random,
        sleep: (ms) => {
          waits.push(ms);
          return Promise.resolve();
        },
      });
      await client.send({ method: 'GET', path: '/' }).catch(() => {});
      expect(waits[0]).toBeGreaterThanOrEqual(400);
      expect(waits[0]).toBeLessThanOrEqual(600);
    }
  });

  it('an abort during the wait rejects with the abort reason', async () => {
    const controller = new AbortController();
    const client = new SdkHttpClient({
      baseUrl: 'http://api.test',
      fetch: (() => Promise.resolve(new Response(null, { status: 503 }))) as typeof fetch,
      retryBaseMs: 60_000,
    });
    const pending = client.send({ method: 'GET', path: '/', signal: controller.signal });
    setTimeout(() => controller.abort(new Error('stop now')), 10);
    await expect(pending).rejects.toThrow('stop now');
  });

  it('a stream is asked for with Accept text/event-stream and never retried', async () => {
    const run = scripted([{ status: 503 }, { status: 200 }]);
    await expect(run.client.stream({ method: 'GET', path: '/s' })).rejects.toBeInstanceOf(NetworkError);
    expect(run.requests).toHaveLength(1);
    expect(new Headers(run.requests[0]!.init.headers).get('accept')).toBe('text/event-stream');
  });
});

describe('SdkHttpClient requests', () => {
  it('builds URLs: base without trailing slashes, a leading slash added, defined query values as text', () => {
    const { client } = scripted([]);
    expect(client.url('threads', { limit: 20, cursor: undefined, archived: true, q: null }).toString()).toBe(
      'http://api.test/v1/threads?limit=20&archived=true',
    );
    expect(client.url('/threads/a%2Fb').toString()).toBe('http://api.test/v1/threads/a%2Fb');
  });

  it('header precedence: extra, Accept, Content-Type, the request, the authenticator', async () => {
    const requests: RequestInit[] = [];
    const client = new SdkHttpClient({
      baseUrl: 'http://api.test',
      fetch: ((_url: string, init: RequestInit) => {
        requests.push(init);
        return Promise.resolve(new Response('{}', { status: 200 }));
      }) as typeof fetch,
      headers: () => ({ Accept: 'text/plain', 'X-Extra': 'extra', Authorization: 'from extra' }),
      auth: { kind: 'bearer', token: () => Promise.resolve('tok') },
    });
    await client.json({ method: 'post', path: '/x', body: { a: 1 }, headers: { 'Content-Type': 'application/merge+json', Authorization: 'from request' } });
    const headers = new Headers(requests[0]!.headers);
    expect(headers.get('accept')).toBe('application/json');
    expect(headers.get('x-extra')).toBe('extra');
    expect(headers.get('content-type')).toBe('application/merge+json');
    expect(headers.get('authorization')).toBe('Bearer tok');
    expect(requests[0]!.method).toBe('POST');
    expect(requests[0]!.body).toBe('{"a":1}');
    expect(requests[0]!.credentials).toBeUndefined();
  });

  it('cookie mode includes credentials; an empty body is not sent; raw bytes keep their type', async () => {
    const run = scripted([{ status: 204 }, { status: 200, body: '' }, { status: 200, body: { id: 'a1' } }]);
    expect(await run.client.json({ method: 'DELETE', path: '/x' })).toBeUndefined();
    expect(await run.client.json({ method: 'GET', path: '/x' })).toBeUndefined();
    await run.client.json({ method: 'POST', path: '/up', raw: { bytes: new Uint8Array([1, 2, 3]), contentType: 'application/octet-stream' } });
    expect(run.requests[0]!.init.credentials).toBe('include');
    expect(run.requests[0]!.init.body).toBeUndefined();
    expect(new Headers(run.requests[0]!.init.headers).get('content-type')).toBeNull();
    expect(new Headers(run.requests[2]!.init.headers).get('content-type')).toBe('application/octet-stream');
    expect(run.requests[2]!.init.body).toEqual(new Uint8Array([1, 2, 3]));
  });

  it('bytes gives the body and the headers', async () => {
    const run = scripted([{ status: 200, body: 'abc', headers: { 'x-attachment': '%7B%7D' } }]);
    const { bytes, headers } = await run.client.bytes({ method: 'GET', path: '/a' });
    expect(Array.from(bytes)).toEqual([97, 98, 99]);
    expect(headers.get('x-attachment')).toBe('%7B%7D');
  });

  it('a success whose body is not JSON fails clearly', async () => {
    const run = scripted([{ status: 200, body: '<html>' }]);
    await expect(run.client.json({ method: 'GET', path: '/x' })).rejects.toMatchObject({ code: 'invalid_response' });
  });
});

describe('toError', () => {
  const response = (status: number, body: unknown, headers: Record<string, string> = {}) =>
    new Response(typeof body === 'string' ? body : JSON.stringify(body), { status, headers: { 'x-request-id': 'req-9', ...headers } });

  // status, body, headers → class, code, message, extra members
  const cases: [number, unknown, Record<string, string>, unknown, string, string, Record<string, unknown>][] = [
    [401, {}, {}, AuthenticationError, 'authentication_failed', 'HTTP 401', {}],
    [403, { message: 'Forbidden here' }, {}, AuthenticationError, 'authentication_failed', 'Forbidden here', {}],
    [409, { error: 'busy', details: { reason: 'agent_busy', active_run_id: 'run-7' } }, {}, AgentBusyError, 'agent_busy', 'busy', { activeRunId: 'run-7' }],
    [409, { error: { code: 'busy', message: 'Busy thread' } }, {}, AgentBusyError, 'agent_busy', 'Busy thread', {}],
    [409, { error: { code: 'other', message: 'Conflict' } }, {}, VantorelleError, 'conflict', 'Conflict', {}],
    [429, { error: { code: 'limit_reached', details: { scope: 'team', active: '3', max: 4 } } }, { 'retry-after': '7' }, LimitReachedError, 'limit_reached', 'HTTP 429', { scope: undefined, active: undefined, max: 4, retryAfterMs: 7000 }],
    [429, { message: 'Slow down' }, { 'retry-after': '120' }, RateLimitError, 'rate_limited', 'Slow down', { retryAfterMs: 120000, retryable: true }],
    [429, 'not json', {}, RateLimitError, 'rate_limited', 'HTTP 429', { retryAfterMs: undefined }],
    [400, { error: { code: 'invalid_input', message: 'Bad title', details: { field: 'title' } } }, {}, InvalidInputError, 'invalid_input', 'Bad title', { field: 'title' }],
    [400, { error: { code: 'bad' } }, {}, VantorelleError, 'invalid_request', 'HTTP 400', {}],
    [422, { message: 'Unprocessable' }, {}, VantorelleError, 'invalid_request', 'Unprocessable', {}],
    [404, { error: 'Thread missing' }, {}, VantorelleError, 'not_found', 'Thread missing', {}],
    [418, null, {}, VantorelleError, 'http_error', 'HTTP 418', {}],
    [500, { message: 'boom' }, {}, NetworkError, 'network_error', 'boom', { retryable: true }],
    [503, '', {}, NetworkError, 'network_error', 'HTTP 503', { retryable: true }],
  ];
  it.each(cases)('%i %j', async (status, body, headers, cls, code, message, extra) => {
    const error = await toError(response(status, body, headers));
    expect(error).toBeInstanceOf(cls);
    expect(error.constructor).toBe(cls);
    expect(error).toMatchObject({ code, message, status, requestId: 'req-9' });
    for (const [key, value] of Object.entries(extra)) expect((error as unknown as Record<string, unknown>)[key]).toEqual(value);
  });
});

describe('request signing', () => {
  const secret = 'dmFudG9yZWxsZS10ZXN0LXNlY3JldC0wMTIzNDU2Nzg5';
  const fixedTime = Date.parse('2026-01-02T03:04:05.678Z');

  it('canonicalises the query by key, keeping equal keys in order', () => {
    expect(canonicalQuery('?b=2&a=1&a=0')).toBe('a=1&a=0&b=2');
    expect(canonicalQuery('&&z&y=1&&x=')).toBe('x=&y=1&z');
    expect(canonicalQuery('')).toBe('');
  });

  it('signs against a fixed vector', async () => {
    const auth = createAuthenticator({ kind: 'apiKey', clientId: 'client-1', secret }, () => fixedTime);
    const post = await auth.headers({ method: 'post', url: new URL('http://api.test/V1/Threads/TH-1/runs?b=2&a=1&a=0'), body: '{"text":"hello"}' });
    expect(post).toEqual({
      'X-Api-Key-Id': 'client-1',
      'X-Api-Timestamp': '2026-01-02T03:04:05.678Z',
      'X-Api-Signature': '3qbXi-OyRGNo4OV6iQPDbWTlRsNbggXU3EdAugKZ2-0',
    });
    const get = await auth.headers({ method: 'GET', url: new URL('http://api.test/v1/threads'), body: '' });
    expect(get['X-Api-Signature']).toBe('kNi4_eNe3wVt1yxQojylWqX-lc0aYTERf6y6U-QeFnM');
  });

  it('two signatures in the same millisecond carry timestamps one millisecond apart', async () => {
    const auth = createAuthenticator({ kind: 'apiKey', clientId: 'c', secret }, monotonicClock(() => fixedTime));
    const request = { method: 'GET', url: new URL('http://api.test/'), body: '' };
    const first = await auth.headers(request);
    const second = await auth.headers(request);
    expect(Date.parse(second['X-Api-Timestamp']!) - Date.parse(first['X-Api-Timestamp']!)).toBe(1);
    const clock = monotonicClock((() => {
      const times = [100, 90, 90, 200];
      return () => times.shift()!;
    })());
    expect([clock(), clock(), clock(), clock()]).toEqual([100, 101, 102, 200]);
  });

  it('takes the description, else the environment, else cookies', () => {
    expect(resolveAuth(undefined, { VANTORELLE_CLIENT_ID: 'id', VANTORELLE_CLIENT_SECRET: 's', VANTORELLE_TOKEN: 't' })).toEqual({
      kind: 'apiKey',
      clientId: 'id',
      secret: 's',
    });
    expect(resolveAuth(undefined, { VANTORELLE_CLIENT_ID: 'id', VANTORELLE_TOKEN: 't' })).toEqual({ kind: 'bearer', token: 't' });
    expect(resolveAuth(undefined, {})).toEqual({ kind: 'cookie' });
    expect(resolveAuth({ kind: 'bearer', token: 'x' }, { VANTORELLE_TOKEN: 't' })).toEqual({ kind: 'bearer', token: 'x' });
  });
});
