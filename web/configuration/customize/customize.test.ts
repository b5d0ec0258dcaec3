import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, flush, httpError } from '../shared/testing';
import { installedGroups, marketplaceView, mergeCatalog } from './marketplace';
import { createStore } from 'zustand';
import { oauthPopup, POLL_MS, returnAddress, SIGN_IN_LIMIT_MS } from './oauthPopup';
import { createCommandsCache } from './pluginCommands';
import { addedByText, countsText, installNotice, offeredScopes, ruleModeText, uninstallText, type CatalogItem, type InstalledPlugin } from './plugins';
import { isPluginsOff, pluginsApi } from './pluginsApi';
import { refusalAt, resetSessionState, resourceCache, setPlatform, signInLabel, type Platform } from '../../shell';
import { openBlankWindow, useOAuthPopup } from './shared';
import { catalogKey, componentsKey, dropAfterInstall, dropAfterSwitch, HOME_KEY, pluginKey, toolsKey } from './cacheKeys';

const item = (id: string, extra: Partial<CatalogItem> = {}): CatalogItem => ({ id, displayName: id, logoUrl: '', featured: false, counts: { skill: 0, agent: 0, rule: 0, mcp: 0 }, summary: '', ...extra });
const plugin = (pluginId: string, extra: Partial<InstalledPlugin> = {}): InstalledPlugin => ({
  pluginId, name: pluginId, displayName: pluginId, logoUrl: '', scope: 'user', status: 'ready', removable: true, servers: [], ...extra,
});

describe('marketplace', () => {
  it('page 1 replaces; later pages update known ids in place and append new ones', () => {
    const first = mergeCatalog([item('x')], 1, [item('a'), item('b'), item('a', { summary: 'twice' })]);
    expect(first.map((i) => i.id)).toEqual(['a', 'b']);
    expect(first[0]!.summary).toBe('twice');
    const second = mergeCatalog(first, 2, [item('b', { summary: 'new' }), item('c')]);
    expect(second.map((i) => [i.id, i.summary])).toEqual([['a', 'twice'], ['b', 'new'], ['c', '']]);
  });

  it('shows featured and other items that are not installed, counting those not loaded yet', () => {
    const view = marketplaceView([item('a', { featured: true }), item('b'), item('c', { featured: true }), item('d')], 30, [plugin('c')]);
    expect(view.featured.map((i) => i.id)).toEqual(['a']);
    expect(view.others.map((i) => i.id)).toEqual(['b', 'd']);
    expect(view.othersCount).toBe(28);
    expect(view.canLoadMore).toBe(true);
    expect(marketplaceView([item('a')], 1, []).canLoadMore).toBe(false);
  });

  it('groups installed plugins org, team, user', () => {
    const groups = installedGroups([plugin('u'), plugin('o', { scope: 'org' }), plugin('t', { scope: 'team' }), plugin('o2', { scope: 'org' })]);
    expect(groups.map((g) => [g.scope, g.plugins.map((p) => p.pluginId)])).toEqual([['org', ['o', 'o2']], ['team', ['t']], ['user', ['u']]]);
  });

  it('reads the texts of scopes, counts and rules', () => {
    expect(installNotice('Linear', 'team')).toBe('Linear installed for everyone in your team.');
    expect(addedByText({ scope: 'org', removable: false })).toBe('Added by your admin');
    expect(addedByText({ scope: 'team', removable: false })).toBe('Added by your team lead');
    expect(addedByText({ scope: 'org', removable: true })).toBeNull();
    expect(countsText({ skill: 1, agent: 0, rule: 3, mcp: 1 })).toBe('1 skill · 3 rules · 1 tool server');
    expect(ruleModeText({ mode: 'globs', globs: ['*.ts', 'src/**'] })).toBe('Applies to *.ts, src/**');
    expect(ruleModeText({ mode: 'manual', globs: [] })).toBe('On request');
    expect(offeredScopes({ canInstallForTeam: false, canInstallForOrg: true })).toEqual(['user', 'org']);
    expect(offeredScopes(null)).toEqual(['user']);
    expect(uninstallText('org', true)).toBe('It is uninstalled for everyone in your organization: its skills, rules and agents leave the next message. Sign-ins to its servers are removed too, so installing it again asks for a new sign-in. Anyone who also installed it for themselves keeps it.');
    expect(uninstallText('user', false)).toBe('It is uninstalled for you: its skills, rules and agents leave the next message.');
    expect(isPluginsOff(httpError(404, { error: { code: 'plugins_off', message: 'x' } }))).toBe(true);
    expect(isPluginsOff(httpError(404, { error: { code: 'not_found' } }))).toBe(false);
  });

  it('drops the right cache keys, and only its own', () => {
    const kept = [HOME_KEY, componentsKey('skill'), componentsKey('mcp'), toolsKey(2), pluginKey('linear'), catalogKey('', 1), catalogKey(' lint ', 2), 'automations/catalog/'];
    for (const key of kept) resourceCache.set(key, key);
    const left = () => kept.filter((key) => resourceCache.get(key) !== undefined);
    dropAfterSwitch();
    expect(left()).toEqual(kept.filter((key) => key !== HOME_KEY));
    dropAfterInstall();
    expect(left()).toEqual([catalogKey('', 1), catalogKey('lint', 2), 'automations/catalog/']);
  });
});

describe('tool server sign-in', () => {
  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const active = [plugin('p', { servers: [{ componentId: 'srv-1', serverName: 'Linear', setup: 'connect', connection: { status: 'active' } }] })];
  const pending = [plugin('p', { servers: [{ componentId: 'srv-1', serverName: 'Linear', setup: 'connect', connection: { status: 'pending' } }] })];

  function deps(installed: () => Promise<InstalledPlugin[]>) {
    return {
      startConnection: vi.fn(() => Promise.resolve('https://idp.example/authorize')),
      installed: vi.fn(installed),
      openExternal: vi.fn(() => Promise.resolve(null)),
      pageOrigin: 'vantorelle://localhost',
      webAppOrigin: 'https://app.vantorelle.example',
    };
  }

  it('returns to the web application from the desktop, to itself in the web application', () => {
    expect(returnAddress({ pageOrigin: 'vantorelle://localhost', webAppOrigin: 'https://app.example' }, 'c 1')).toEqual({ url: 'https://app.example/agent/customize/connected', inPage: false });
    expect(returnAddress({ pageOrigin: 'https://app.example', webAppOrigin: '' }, 'c 1')).toEqual({ url: 'https://app.example/agent/customize?connected=c%201', inPage: true });
  });

  it('polls every 2 s, ignoring failures, and stops on the first active answer', async () => {
    const answers = [() => Promise.reject(new Error('offline')), () => Promise.resolve(pending), () => Promise.resolve(active), () => Promise.resolve(active)];
    let calls = 0;
    const d = deps(() => (answers[calls++] ?? answers[3]!)());
    const store = createStore(oauthPopup(() => d));
    const done = store.getState().start('srv-1');
    await flush();
    expect(d.startConnection).toHaveBeenCalledWith('srv-1', 'https://app.vantorelle.example/agent/customize/connected');
    expect(d.openExternal).toHaveBeenCalledWith('https://idp.example/authorize');
    expect(store.getState().phase).toBe('waiting');
    expect(signInLabel(store.getState().phase, 'Connect')).toBe('Waiting for sign-in…');
    expect(d.installed).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    expect(await done).toEqual({ kind: 'signed-in', installed: active });
    expect(d.installed).toHaveBeenCalledTimes(3);
    await vi.advanceTimersByTimeAsync(POLL_MS * 5);
    expect(d.installed).toHaveBeenCalledTimes(3);
    expect(store.getState()).toMatchObject({ phase: 'idle', componentId: null, error: null });
  });

  it('stops on cancel', async () => {
    const d = deps(() => Promise.resolve(pending));
    const store = createStore(oauthPopup(() => d));
    const done = store.getState().start('srv-1');
    await vi.advanceTimersByTimeAsync(POLL_MS * 2);
    store.getState().cancel();
    expect(await done).toEqual({ kind: 'stopped' });
    const calls = d.installed.mock.calls.length;
    await vi.advanceTimersByTimeAsync(POLL_MS * 5);
    expect(d.installed).toHaveBeenCalledTimes(calls);
    expect(store.getState().error).toBeNull();
  });

  it.each([
    { what: 'shows its server active', answer: active },
    { what: 'shows it still pending', answer: pending },
  ])('a poll of a cancelled sign-in that lands during the next one ($what) neither polls again nor stops the next one', async ({ answer }) => {
    const polls: ((installed: InstalledPlugin[]) => void)[] = [];
    const d = deps(() => new Promise((resolve) => polls.push(resolve)));
    const store = createStore(oauthPopup(() => d));
    const first = store.getState().start('srv-1');
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(polls).toHaveLength(1);
    store.getState().cancel();
    expect(await first).toEqual({ kind: 'stopped' });
    const second = store.getState().start('srv-2');
    await flush();
    expect(store.getState()).toMatchObject({ phase: 'waiting', componentId: 'srv-2' });
    polls[0]!(answer);
    await flush();
    // Only the second sign-in polls, and it goes on until its own server is active.
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(polls).toHaveLength(2);
    polls[1]!(pending);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(polls).toHaveLength(3);
    const signedIn = [plugin('p', { servers: [{ componentId: 'srv-2', serverName: 'Sentry', setup: 'connect', connection: { status: 'active' } }] })];
    polls[2]!(signedIn);
    expect(await second).toEqual({ kind: 'signed-in', installed: signedIn });
    expect(store.getState()).toMatchObject({ phase: 'idle', componentId: null, error: null });
  });

  it('a sign-in still waiting when the session ends stops there, and the next account finds none under way', async () => {
    setPlatform({ openExternal: () => Promise.resolve(null), config: { webAppOrigin: 'https://app.vantorelle.example' } } as unknown as Platform);
    vi.spyOn(pluginsApi, 'startConnection').mockResolvedValue('https://idp.example/authorize');
    vi.spyOn(window, 'open').mockReturnValue(null);
    const installed = vi.spyOn(pluginsApi, 'installed').mockResolvedValue(pending);
    try {
      const done = useOAuthPopup.getState().start('srv-1');
      await flush();
      expect(useOAuthPopup.getState()).toMatchObject({ phase: 'waiting', componentId: 'srv-1' });
      resetSessionState();
      expect(useOAuthPopup.getState()).toMatchObject({ phase: 'idle', componentId: null, error: null });
      expect(await done).toEqual({ kind: 'stopped' });
      await vi.advanceTimersByTimeAsync(POLL_MS * 3);
      expect(installed).not.toHaveBeenCalled();
    } finally {
      useOAuthPopup.getState().cancel();
      setPlatform(null);
      vi.restoreAllMocks();
    }
  });

  it('loads into a blank window opened first, its opener cleared, in a plain browser; in the desktop application the system browser takes it', async () => {
    // Asked for with "noopener", the browser hands back no window to send the address to.
    const blank = { opener: window as unknown, location: { href: '' }, close: vi.fn() };
    const open = vi.fn<(url: string, target: string) => Window | null>(() => blank as unknown as Window);
    expect(openBlankWindow(open)).toBe(blank);
    expect(open).toHaveBeenCalledWith('about:blank', '_blank');
    expect(blank.opener).toBeNull();
    expect(openBlankWindow(() => null)).toBeNull();

    const openExternal = vi.fn(() => Promise.resolve(null));
    setPlatform({ openExternal, config: { webAppOrigin: 'https://app.vantorelle.example' } } as unknown as Platform);
    vi.spyOn(pluginsApi, 'startConnection').mockResolvedValue('https://idp.example/authorize');
    vi.spyOn(pluginsApi, 'installed').mockResolvedValue(pending);
    const windowOpen = vi.spyOn(window, 'open');
    try {
      for (const desktop of [false, true]) {
        // The desktop host's transport is what tells the page it runs there.
        const host = window as { __VANTORELLE_IPC__?: unknown };
        if (desktop) host.__VANTORELLE_IPC__ = {};
        const popup = { opener: window as unknown, location: { href: '' }, close: vi.fn() };
        windowOpen.mockReset().mockReturnValue(popup as unknown as Window);
        openExternal.mockClear();
        void useOAuthPopup.getState().start('srv-1');
        await flush();
        expect(useOAuthPopup.getState().phase).toBe('waiting');
        expect([windowOpen.mock.calls.length, popup.location.href, popup.opener, openExternal.mock.calls]).toEqual(
          desktop ? [0, '', window, [['https://idp.example/authorize']]] : [1, 'https://idp.example/authorize', null, []],
        );
        useOAuthPopup.getState().cancel();
        delete host.__VANTORELLE_IPC__;
      }
    } finally {
      setPlatform(null);
      vi.restoreAllMocks();
    }
  });

  it('gives up after 10 minutes', async () => {
    const d = deps(() => Promise.resolve(pending));
    const store = createStore(oauthPopup(() => d));
    const done = store.getState().start('srv-1');
    await vi.advanceTimersByTimeAsync(SIGN_IN_LIMIT_MS - POLL_MS);
    expect(store.getState().phase).toBe('waiting');
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(await done).toEqual({ kind: 'failed', error: 'The sign-in was not finished. Try again.' });
    expect(store.getState().error).toBe('The sign-in was not finished. Try again.');
    const calls = d.installed.mock.calls.length;
    expect(calls).toBe(SIGN_IN_LIMIT_MS / POLL_MS);
    await vi.advanceTimersByTimeAsync(POLL_MS * 3);
    expect(d.installed).toHaveBeenCalledTimes(calls);
  });

  it('a cancel while the sign-in is being started closes the window opened for it', async () => {
    const close = vi.fn();
    let started: (url: string) => void = () => {};
    const d = { ...deps(() => Promise.resolve(active)), startConnection: vi.fn(() => new Promise<string>((resolve) => (started = resolve))), openWindow: () => ({ location: { href: '' }, close }) };
    const store = createStore(oauthPopup(() => d));
    const done = store.getState().start('srv-1');
    await flush();
    expect(store.getState().phase).toBe('opening');
    store.getState().cancel();
    started('https://idp.example/authorize');
    expect(await done).toEqual({ kind: 'stopped' });
    expect(close).toHaveBeenCalled();
    expect(store.getState()).toMatchObject({ phase: 'idle', componentId: null });
  });

  it('a failed start says so and closes the window it opened', async () => {
    const close = vi.fn();
    const d = { ...deps(() => Promise.resolve(active)), startConnection: vi.fn(() => Promise.reject(httpError(403, { error: { message: 'Ask your admin' } }))), openWindow: () => ({ location: { href: '' }, close }) };
    const store = createStore(oauthPopup(() => d));
    expect(await store.getState().start('srv-1')).toEqual({ kind: 'failed', error: 'Ask your admin' });
    expect(close).toHaveBeenCalled();
    expect(store.getState()).toMatchObject({ phase: 'idle', error: 'Ask your admin' });
  });

  it('a Connect pressed while a sign-in waits starts nothing: the store names that Connect and why, until the sign-in ends', async () => {
    const d = deps(() => Promise.resolve(pending));
    const store = createStore(oauthPopup(() => d));
    const first = store.getState().start('srv-1', { serverName: 'Linear', owner: 'screen' });
    await flush();
    const why = 'The sign-in to Linear is still waiting. Cancel it to connect another server.';
    expect(await store.getState().start('srv-2', { owner: 'screen', place: 'notice' })).toEqual({ kind: 'busy' });
    expect(store.getState()).toMatchObject({ phase: 'waiting', componentId: 'srv-1', refused: { componentId: 'srv-2', place: 'notice', message: why } });
    expect(d.startConnection).toHaveBeenCalledTimes(1);
    const cases: [place: string, componentId: string | undefined, shown: string | null][] = [
      ['notice', 'srv-2', why],
      ['notice', undefined, why],
      ['notice', 'srv-3', null],
      ['screen', 'srv-2', null],
    ];
    for (const [place, componentId, shown] of cases) expect([place, componentId, refusalAt(store.getState(), place, componentId)]).toEqual([place, componentId, shown]);
    // Without a place of its own, the Connect sits on its owner's screen; a second refusal replaces the first.
    await store.getState().start('srv-3', { owner: 'screen' });
    expect(refusalAt(store.getState(), 'screen', 'srv-3')).toBe(why);
    expect(refusalAt(store.getState(), 'notice')).toBeNull();
    // A Connect of the server being signed in to shows its progress, not a refusal.
    await store.getState().start('srv-1', { owner: 'screen' });
    expect(refusalAt(store.getState(), 'screen', 'srv-1')).toBeNull();
    store.getState().cancel();
    expect(await first).toEqual({ kind: 'stopped' });
    expect(store.getState().refused).toBeNull();
  });
});

describe('composer commands', () => {
  const commands = (enabled: boolean) => ({ tools: [{ componentId: 'srv-1', plugin: 'linear', serverName: 'Linear', enabled }] });

  it('shares one answer for 30 s unless forced, and a failure yields null', async () => {
    let now = 0;
    const fetch = vi.fn(() => Promise.resolve(commands(true)));
    const cache = createCommandsCache({ commands: fetch, installed: () => Promise.resolve([]), setComponent: () => Promise.resolve(), now: () => now });
    const seen: unknown[] = [];
    cache.subscribe((c) => seen.push(c));
    await Promise.all([cache.load(), cache.load()]);
    now = 29_999;
    await cache.load();
    expect(fetch).toHaveBeenCalledTimes(1);
    now = 30_000;
    await cache.load();
    await cache.load(true);
    expect(fetch).toHaveBeenCalledTimes(3);
    expect(seen).toHaveLength(3);
    fetch.mockImplementationOnce(() => Promise.reject(new Error('x')));
    expect(await cache.load(true)).toBeNull();
  });

  it('only the current answer is published', async () => {
    const slow = deferred<ReturnType<typeof commands>>();
    const fetch = vi.fn().mockReturnValueOnce(slow.promise).mockResolvedValueOnce(commands(false));
    const cache = createCommandsCache({ commands: fetch, installed: () => Promise.resolve([]), setComponent: () => Promise.resolve() });
    const seen: unknown[] = [];
    cache.subscribe((c) => seen.push(c));
    const first = cache.load();
    await cache.load(true);
    slow.resolve(commands(true));
    await first;
    expect(seen).toEqual([commands(false)]);
  });

  it('switches a tool server at once and undoes it when the service refuses', async () => {
    const setComponent = vi.fn().mockRejectedValueOnce(httpError(500, {})).mockResolvedValueOnce(undefined);
    const cache = createCommandsCache({ commands: () => Promise.resolve(commands(true)), installed: () => Promise.resolve([plugin('pl-1', { name: 'linear' })]), setComponent });
    await cache.load();
    const seen: boolean[] = [];
    cache.subscribe((c) => seen.push(c?.tools[0]?.enabled ?? true));
    expect(await cache.setTool('srv-1', false)).toBe('Linear could not be turned off.');
    expect(seen).toEqual([false, true]);
    expect(await cache.setTool('srv-1', false)).toBeNull();
    expect(setComponent).toHaveBeenLastCalledWith('pl-1', 'srv-1', false);
    const orphan = createCommandsCache({ commands: () => Promise.resolve(commands(true)), installed: () => Promise.resolve([]), setComponent });
    await orphan.load();
    expect(await orphan.setTool('srv-1', false)).toBe('not installed');
    expect(orphan.value?.tools[0]?.enabled).toBe(true);
  });

  it('two quick switches of one tool server: the service gets them in turn, and the newest decides what is shown', async () => {
    const answers: ReturnType<typeof deferred<void>>[] = [];
    const setComponent = vi.fn(() => {
      const answer = deferred();
      answers.push(answer);
      return answer.promise;
    });
    const cache = createCommandsCache({ commands: () => Promise.resolve(commands(true)), installed: () => Promise.resolve([plugin('pl-1', { name: 'linear' })]), setComponent });
    await cache.load();
    const off = cache.setTool('srv-1', false);
    await vi.waitFor(() => expect(answers).toHaveLength(1));
    const on = cache.setTool('srv-1', true);
    expect(cache.value?.tools[0]?.enabled).toBe(true);
    answers[0]?.reject(httpError(500, {}));
    // Overtaken: its failure undoes nothing and tells nothing.
    expect(await off).toBeNull();
    expect(cache.value?.tools[0]?.enabled).toBe(true);
    await vi.waitFor(() => expect(answers).toHaveLength(2));
    answers[1]?.reject(httpError(500, {}));
    expect(await on).toBe('Linear could not be turned on.');
    // Neither was accepted: the server is on, as before both.
    expect(cache.value?.tools[0]?.enabled).toBe(true);
    expect(setComponent.mock.calls).toEqual([['pl-1', 'srv-1', false], ['pl-1', 'srv-1', true]]);
  });
});
