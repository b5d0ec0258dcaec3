import type { ReactNode } from 'react';
import { AuthProvider } from '../auth/AuthProvider';
import { ConnectedPage } from '../auth/screens';
import { getPlatform, type Platform } from '../platform';
import { preloadable } from '../preloadable';
import { ShellSlotsProvider, type ShellSlots } from '../seams';
import { ThemeProvider } from '../ui/theme';
import { preloadAppLayout } from './lazyAppLayout';
import { CONNECTED_PATH } from './paths';

export { CONNECTED_PATH };

export interface AppRootProps {
  slots: ShellSlots;
  /** The gated routes (web/app's `AppRoutes`). */
  children: ReactNode;
  platform?: Platform;
  /** Starts loading the gated routes' code: called once the host says a user is signed in; settles once loaded. */
  preloadRoutes?: () => Promise<unknown>;
}

// The page starts with what the sign-in screen draws; the router and the signed-in layout load
// once the host says a user is signed in, beside the profile's request.
const signedIn = preloadable(() => import('./SignedIn').then((m) => m.SignedIn));

/** Theme, the ungated landing page, and the sign-in gate around the router and the app's routes. */
export function AppRoot({ slots, children, platform = getPlatform(), preloadRoutes }: AppRootProps) {
  const preload = () => {
    // The task list's first page travels beside the profile's request and the layout's code; the
    // local runtime that lists the local tasks starts before the list's code has loaded.
    platform.localRuns?.library.warm();
    void import('../tasks/poller').then((m) => m.prefetchFirstPage());
    return Promise.all([signedIn.preload(), preloadAppLayout(), preloadRoutes?.()]);
  };
  return (
    <ShellSlotsProvider slots={slots}>
      <ThemeProvider defaultTheme="dark" onWindowTheme={platform.setWindowTheme}>
        {window.location.pathname === CONNECTED_PATH ? (
          <ConnectedPage />
        ) : (
          <AuthProvider onSignOut={slots.session.onSignOut} onSignedIn={preload}>
            <signedIn.Component platform={platform}>{children}</signedIn.Component>
          </AuthProvider>
        )}
      </ThemeProvider>
    </ShellSlotsProvider>
  );
}
