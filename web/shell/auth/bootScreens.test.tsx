import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { AuthStatus as HostAuthStatus } from '../platform';
import { AuthProvider } from './AuthProvider';
import { BOOT_SCREENS, bootScreensMarkup, gateScreenMarkup } from './bootScreens';
import { AuthScreen } from './screens';

afterEach(cleanup);

const parsed = (markup: string) => {
  const template = document.createElement('template');
  template.innerHTML = markup;
  return template.content;
};

describe("the gate's first screens in index.html", () => {
  it.each(Object.entries(BOOT_SCREENS))('"%s" is the markup the page first draws for it, so the swap changes no pixel', (_name, kind) => {
    const idle = () => Promise.resolve();
    const { container } = render(<AuthScreen screen={kind} error={null} signingIn={false} onSignIn={idle} onRetry={() => undefined} registrationUrl="" openExternal={idle} />);
    const drawn = document.createElement('div');
    drawn.append(...Array.from(container.childNodes).map((node) => node.cloneNode(true)));
    const built = document.createElement('div');
    built.append(parsed(gateScreenMarkup(kind)));
    expect(built.isEqualNode(drawn)).toBe(true);
  });

  it('holds each screen in a box named for boot.js', () => {
    const boxes = Array.from(parsed(bootScreensMarkup()).children).map((box) => box.getAttribute('data-boot-screen'));
    expect(boxes).toEqual(['sign-in', 'checking']);
  });

  it('a sign-in asked for on the first screen is started once by the sign-in screen that takes its place', async () => {
    window.__vantorelleBootSignIn = true;
    const signIn = vi.fn<() => Promise<HostAuthStatus>>(() => new Promise(() => {}));
    const platform = {
      auth: {
        interactiveSignIn: true as const,
        atStart: 'unauthenticated' as const,
        check: vi.fn(async (): Promise<HostAuthStatus> => 'unauthenticated'),
        signIn,
        signOut: vi.fn(async () => null),
        onChange: vi.fn(() => () => {}),
      },
      config: { environment: 'staging', registrationUrl: '' } as never,
      openExternal: vi.fn(async () => null),
    };
    render(
      <AuthProvider platform={platform} loadProfile={async () => ({ id: 'u1', displayName: 'Ada', email: 'a@x', organizationId: 'o' })} crash={{ setUser: vi.fn() }} allowList={null}>
        <p>inside</p>
      </AuthProvider>,
    );
    expect(await screen.findByText('Finish signing in in your browser, then come back here.')).toBeTruthy();
    expect(signIn).toHaveBeenCalledTimes(1);
    expect(window.__vantorelleBootSignIn).toBeUndefined();
  });
});
