import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Platform } from '../platform';
import { avatarColour, initialsOf, safeImageUrl, AVATAR_COLOURS } from './avatar';
import { UpdateButton } from './UpdateButton';

afterEach(cleanup);

describe('avatar', () => {
  it.each([
    [{ displayName: 'Ada Lovelace King' }, 'AK'],
    [{ displayName: 'ada' }, 'AD'],
    [{ displayName: '  ', email: 'grace.hopper@example.com' }, 'GR'],
    [{ email: 'x@example.com' }, 'X'],
    [null, 'US'],
    [{}, 'US'],
  ])('initials of %j are %s', (user, initials) => {
    expect(initialsOf(user)).toBe(initials);
  });

  it('the colour is a stable hash of the name, "User" when there is none', () => {
    let h = 0;
    for (const c of 'User') h = (c.charCodeAt(0) + ((h << 5) - h)) | 0;
    expect(avatarColour(null)).toBe(AVATAR_COLOURS[Math.abs(h) % 6]);
    expect(avatarColour({ displayName: 'Ada' })).toBe(avatarColour({ displayName: 'Ada', email: 'other@x' }));
  });

  it.each([
    ['https://cdn.example/a.png', true],
    ['http://cdn.example/a.png', true],
    ['data:image/png;base64,AAAA', true],
    ['javascript:alert(1)', false],
    ['data:text/html,x', false],
    ['file:///etc/passwd', false],
    [null, false],
  ])('the image %s is used: %s', (url, used) => {
    expect(safeImageUrl(url) !== null).toBe(used);
  });
});

describe('UpdateButton', () => {
  function updates(pending: Promise<string | null>) {
    let announce: (version: string) => void = () => {};
    const bridge: Platform['updates'] = {
      pending: vi.fn(() => pending),
      apply: vi.fn(() => Promise.reject(new Error('install failed'))),
      onAvailable: vi.fn((callback: (version: string) => void) => {
        announce = callback;
        return () => {};
      }),
    };
    return { bridge, announce: (version: string) => act(() => announce(version)) };
  }

  it('stays hidden while nothing is pending and shows when the update event arrives', async () => {
    const { bridge, announce } = updates(Promise.resolve(null));
    render(<UpdateButton collapsed={false} updates={bridge} />);
    await act(async () => {});
    expect(screen.queryByRole('button')).toBeNull();
    announce('2.0.0');
    expect(screen.getByRole('button', { name: 'Relaunch to update' }).getAttribute('title')).toBe('Restart to update to 2.0.0');
  });

  it('a failed pending check is ignored; a click shows "Updating…" and re-enables on failure', async () => {
    const { bridge } = updates(Promise.resolve('1.4.0'));
    render(<UpdateButton collapsed updates={bridge} />);
    const button = await screen.findByRole('button', { name: 'Relaunch to update' });
    expect(button.textContent).toBe('↻');
    fireEvent.click(button);
    expect(screen.getByRole('button', { name: 'Updating' })).toBeTruthy();
    expect((screen.getByRole('button') as HTMLButtonElement).disabled).toBe(true);
    await act(async () => {});
    expect((screen.getByRole('button', { name: 'Relaunch to update' }) as HTMLButtonElement).disabled).toBe(false);
    cleanup();
    const failing = updates(Promise.reject(new Error('no')));
    render(<UpdateButton collapsed={false} updates={failing.bridge} />);
    await act(async () => {});
    expect(screen.queryByRole('button')).toBeNull();
  });
});
