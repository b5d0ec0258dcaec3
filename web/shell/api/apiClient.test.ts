import { afterEach, describe, expect, it, vi } from 'vitest';
import { createApiClient, apiErrorMessage, UNAUTHORIZED_EVENT } from './apiClient';
import { createApiRoutes } from './apiRoutes';

type Answer = () => Promise<Response>;

function setup(answer: Answer) {
  const fetch = vi.fn<(input: RequestInfo | URL, init?: RequestInit) => Promise<Response>>(() => answer());
  const win = Object.assign(new EventTarget(), { fetch, location: window.location }) as unknown as Window;
  const report = vi.fn();
  const unauthorized = vi.fn();
  win.addEventListener(UNAUTHORIZED_EVENT, unauthorized);
  return { client: createApiClient({ win, report }), fetch, report, unauthorized };
}
const json = (status: number, body?: unknown) => async () =>
  new Response(body === undefined ? null : JSON.stringify(body), { status, headers: { 'content-type': 'application/json' } });

afterEach(() => vi.useRealTimers());

describe('apiClient', () => {
  it('sends through the current window.fetch with JSON headers and credentials', async () => {
    const { client, fetch } = setup(json(200, { ok: true }));
    const { data } = await client.post('https://api.test/v1/x', { a: 1 });
    expect(data).toEqual({ ok: true });
    const request = fetch.mock.calls[0]?.[0] as Request;
    expect(request.headers.get('accept')).toBe('application/json');
    expect(request.headers.get('content-type')).toBe('application/json');
    expect(request.credentials).toBe('include');
  });

  it.each([
    ['no body', undefined],
    ['a null body', null],
    ['form data', new FormData()],
  ])('drops Content-Type for %s', async (_name, body) => {
    const { client, fetch } = setup(json(200, {}));
    await client.post('https://api.test/v1/x', body);
    const request = fetch.mock.calls[0]?.[0] as Request;
    expect(request.headers.get('content-type') ?? '').not.toBe('application/json');
  });

  it.each([
    ['a 401 without a body', json(401), true],
    ['a 401 with another error', json(401, { error: 'Expired' }), true],
    ['a 401 with InvalidToken', json(401, { error: 'InvalidToken' }), false],
    ['a 403', json(403, {}), false],
  ])('%s raises auth:unauthorized: %s', async (_name, answer, raised) => {
    const { client, unauthorized } = setup(answer);
    await expect(client.get('https://api.test/v1/threads')).rejects.toBeTruthy();
    expect(unauthorized).toHaveBeenCalledTimes(raised ? 1 : 0);
  });

  it.each([
    ['a 503', json(503, {}), { 'http.method': 'GET', 'http.status_code': '503' }],
    ['a 500', json(500), { 'http.method': 'GET', 'http.status_code': '500' }],
    ['a network failure', () => Promise.reject(new TypeError('Failed to fetch: network: refused')), { 'http.method': 'GET', 'http.status_code': 'network_error' }],
  ])('%s is reported to crash reporting', async (_name, answer, tags) => {
    const { client, report } = setup(answer);
    await expect(client.get('https://api.test/v1/threads?limit=2')).rejects.toBeTruthy();
    expect(report).toHaveBeenCalledTimes(1);
    expect(report.mock.calls[0]?.[1]).toEqual({ tags, extra: { endpoint: '/v1/threads' } });
  });

  it.each([
    ['a 404', json(404, {})],
    ['a cancelled request', null],
  ])('%s is not reported', async (_name, answer) => {
    const controller = new AbortController();
    const { client, report } = setup(answer ?? (() => new Promise<Response>(() => {})));
    const pending = client.get('https://api.test/v1/x', { signal: controller.signal });
    if (!answer) controller.abort();
    await expect(pending).rejects.toBeTruthy();
    expect(report).not.toHaveBeenCalled();
  });

  it.each([
    [{ error: { message: 'nested' } }, 'nested'],
    [{ message: 'flat', error: 'code' }, 'flat'],
    [{ error: 'code' }, 'code'],
  ])('error message of %j is %s', async (body, message) => {
    const { client } = setup(json(400, body));
    const error = await client.get('https://api.test/v1/x').catch((e: unknown) => e);
    expect(apiErrorMessage(error)).toBe(message);
  });
});

describe('apiRoutes', () => {
  const routes = createApiRoutes(() => ({ apiBaseUrl: 'https://a.test/vantorelle-api/', serverUrl: 'https://s.test' }));
  it.each([
    [routes.authCheck, 'https://s.test/v1.0/auth/check'],
    [routes.currentUser, 'https://s.test/v1.0/users/me'],
    [routes.models, 'https://s.test/v1.0/provider-keys/models'],
    [routes.organizationTeams('o/1'), 'https://s.test/v1.0/organizations/o%2F1/teams'],
    [routes.threads, 'https://a.test/vantorelle-api/v1/threads'],
    [routes.threadStatus, 'https://a.test/vantorelle-api/v1/threads/status'],
    [routes.thread('t 1'), 'https://a.test/vantorelle-api/v1/threads/t%201'],
    [routes.threadIdeSession('t'), 'https://a.test/vantorelle-api/v1/threads/t/workspace/ide-session'],
    [routes.repositories, 'https://a.test/vantorelle-api/v1/repos'],
    [routes.repositoryAgents, 'https://a.test/vantorelle-api/v1/repos/agents'],
    [routes.connections, 'https://a.test/vantorelle-api/v1/oauth/connections'],
    [routes.connection('c'), 'https://a.test/vantorelle-api/v1/oauth/connections/c'],
    [routes.githubConnect, 'https://a.test/vantorelle-api/v1/oauth/connections/github/connect'],
    [routes.gitlabConnect, 'https://a.test/vantorelle-api/v1/oauth/connections/gitlab/connect'],
    [routes.giteaConnect, 'https://a.test/vantorelle-api/v1/oauth/connections/gitea/connect'],
    [routes.environments, 'https://a.test/vantorelle-api/v1/environments'],
    [routes.environment('e'), 'https://a.test/vantorelle-api/v1/environments/e'],
    [routes.automations, 'https://a.test/vantorelle-api/v1/automations'],
    [routes.automation('a'), 'https://a.test/vantorelle-api/v1/automations/a'],
    [routes.limits, 'https://a.test/vantorelle-api/v1/limits'],
    [routes.plugins, 'https://a.test/vantorelle-api/v1/plugins'],
    [routes.installs, 'https://a.test/vantorelle-api/v1/integrations/installs'],
  ])('%s', (actual, expected) => expect(actual).toBe(expected));
});
