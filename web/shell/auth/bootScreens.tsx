// The sign-in gate's first screens as HTML, for index.html (web/build/bootScreens.mjs puts them in
// #root at build time): the window shows the right one as soon as its document is parsed, before
// the page's script has loaded, and the page's first render draws the same markup in its place.
// Build time only: nothing in the page imports this module.
import { renderToStaticMarkup } from 'react-dom/server';
import { AuthScreen, type AuthScreenKind } from './screens';

/** The first screens public/boot.js chooses between, by the `data-boot-screen` of each. */
export const BOOT_SCREENS = { 'sign-in': 'unauthenticated', checking: 'checking' } as const satisfies Record<string, AuthScreenKind>;

/** The gate's screen `kind` as the page first draws it. */
export function gateScreenMarkup(kind: AuthScreenKind): string {
  const idle = () => Promise.resolve();
  return renderToStaticMarkup(
    <AuthScreen screen={kind} error={null} signingIn={false} onSignIn={idle} onRetry={() => undefined} registrationUrl="" openExternal={idle} />,
  );
}

/** Every first screen, each in a box of its own that only lays out when it is the one shown. */
export function bootScreensMarkup(): string {
  return Object.entries(BOOT_SCREENS)
    .map(([name, kind]) => `<div data-boot-screen="${name}">${gateScreenMarkup(kind)}</div>`)
    .join('');
}
