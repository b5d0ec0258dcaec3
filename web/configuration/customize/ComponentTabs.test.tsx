import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { resourceCache } from '../../shell';
import { deferred, httpError } from '../shared/testing';
import { componentsKey } from './cacheKeys';
import { ComponentTab } from './ComponentTabs';
import type { ComponentRow, InstalledPlugin } from './plugins';
import { pluginsApi } from './pluginsApi';

// The switch measures itself; jsdom has no ResizeObserver.
beforeEach(() => vi.stubGlobal('ResizeObserver', class { observe() {} unobserve() {} disconnect() {} }));
afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  resourceCache.drop();
});

const plugin: InstalledPlugin = { pluginId: 'pl-1', name: 'linear', displayName: 'Linear', logoUrl: '', scope: 'user', status: 'ready', removable: true, servers: [] };
const skill: ComponentRow = {
  componentId: 'sk-1', plugin: 'linear', pluginDisplayName: 'Linear', logoUrl: '', scope: 'user', name: 'triage', command: '/triage', model: '', rule: null,
  server: null, description: '', sourceUrl: '', canToggle: true, enabled: true,
};

/** The skills tab over one switchable skill, on at first; every switch's answer is held until the test gives it. */
async function openTab() {
  vi.spyOn(pluginsApi, 'components').mockResolvedValue([skill]);
  const sent: { enabled: boolean; answer: ReturnType<typeof deferred<void>> }[] = [];
  vi.spyOn(pluginsApi, 'setComponent').mockImplementation((_plugin, _component, enabled) => {
    const answer = deferred();
    sent.push({ enabled, answer });
    return answer.promise;
  });
  const notify = vi.fn();
  render(<ComponentTab kind="skill" installed={[plugin]} notify={notify} onBrowse={() => {}} reloadHome={() => {}} />);
  await screen.findByRole('switch');
  return { sent, notify };
}

const shown = () => screen.getByRole('switch').getAttribute('aria-checked') === 'true';
const flip = () => fireEvent.click(screen.getByRole('switch'));
const answer = (one: { answer: ReturnType<typeof deferred<void>> } | undefined, ok: boolean) =>
  act(async () => {
    if (ok) one?.answer.resolve();
    else one?.answer.reject(httpError(500, {}));
    await Promise.resolve();
  });

describe('two quick switches of one component', () => {
  it.each([
    { first: false, second: false, ends: true, notices: ['triage could not be turned on.'] },
    { first: true, second: false, ends: false, notices: ['triage could not be turned on.'] },
    { first: false, second: true, ends: true, notices: [] },
    { first: true, second: true, ends: true, notices: [] },
  ])('off then on, the first accepted: $first, the second: $second → on: $ends', async ({ first, second, ends, notices }) => {
    const { sent, notify } = await openTab();
    flip();
    flip();
    expect(shown()).toBe(true);
    await answer(sent[0], first);
    expect(shown()).toBe(true);
    await vi.waitFor(() => expect(sent).toHaveLength(2));
    await answer(sent[1], second);
    expect(shown()).toBe(ends);
    expect(notify.mock.calls).toEqual(notices.map((text) => ['error', text]));
    expect(resourceCache.get<ComponentRow[]>(componentsKey('skill'))?.[0]?.enabled).toBe(ends);
  });

  it('the second goes to the service only once the first is answered, so the service ends on it', async () => {
    const { sent } = await openTab();
    flip();
    flip();
    expect(sent.map((s) => s.enabled)).toEqual([false]);
    await answer(sent[0], true);
    await vi.waitFor(() => expect(sent.map((s) => s.enabled)).toEqual([false, true]));
  });

  it('a switch overtaken while it waits for its turn is not sent', async () => {
    const { sent, notify } = await openTab();
    flip();
    flip();
    flip();
    expect(shown()).toBe(false);
    expect(sent).toHaveLength(1);
    await answer(sent[0], false);
    await vi.waitFor(() => expect(sent).toHaveLength(2));
    await answer(sent[1], true);
    expect(sent.map((s) => s.enabled)).toEqual([false, false]);
    expect(shown()).toBe(false);
    expect(notify).not.toHaveBeenCalled();
  });

  it('a refused switch goes back to where it was, with a notice', async () => {
    const { sent, notify } = await openTab();
    flip();
    expect(shown()).toBe(false);
    await answer(sent[0], false);
    expect(shown()).toBe(true);
    expect(notify).toHaveBeenCalledWith('error', 'triage could not be turned off.');
  });
});
