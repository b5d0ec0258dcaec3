import { useState } from 'react';
import { create } from 'zustand';
import { cn, getPlatform, isDesktop, refusalAt, resetAtSessionEnd, SignInButton, SignInRefusal, useCachedResource, type CachedResource } from '../../shell';
import { oauthPopup, type OAuthPopup, type OAuthPopupDeps } from './oauthPopup';
import { logoLetter, type InstalledPlugin, type PluginsStatus } from './plugins';
import { pluginsApi } from './pluginsApi';
import { HOME_KEY } from './cacheKeys';

/** A plugin's logo: its image when it is an https or data image, else its first letter. */
export function PluginLogo({ name, url, size = 'md' }: { name: string; url: string; size?: 'sm' | 'md' | 'lg' }) {
  const [failed, setFailed] = useState(false);
  const safe = /^https:\/\//i.test(url) || /^data:image\//i.test(url);
  const box = size === 'lg' ? 'size-12 text-lg rounded-xl' : size === 'md' ? 'size-9 text-sm rounded-lg' : 'size-6 text-[11px] rounded-md';
  if (safe && !failed) return <img src={url} alt="" className={cn('shrink-0 object-cover', box)} onError={() => setFailed(true)} />;
  return (
    <span aria-hidden className={cn('flex shrink-0 items-center justify-center bg-gradient-to-br from-muted to-accent font-semibold text-muted-foreground', box)}>
      {logoLetter(name)}
    </span>
  );
}

export interface Home {
  status: PluginsStatus;
  installed: InstalledPlugin[];
}

/** Status and installed plugins together: the customize screen's "home". */
export function useHome(): CachedResource<Home> {
  return useCachedResource<Home>(HOME_KEY, async (signal) => {
    const [status, installed] = await Promise.all([pluginsApi.status(signal), pluginsApi.installed(signal)]);
    return { status, installed };
  });
}

/**
 * An empty window for a sign-in to load into, that cannot reach back to this page. The blank
 * window is opened first and its opener cleared then: asked for with "noopener", the browser
 * opens it but hands the page no window to send the address to.
 */
export function openBlankWindow(open: (url: string, target: string) => Window | null = (url, target) => window.open(url, target)): ReturnType<NonNullable<OAuthPopupDeps['openWindow']>> {
  const popup = open('about:blank', '_blank');
  if (!popup) return null;
  popup.opener = null;
  return popup;
}

/**
 * The page's one tool server sign-in (a store: `useOAuthPopup.getState()` outside components). It
 * is one account's: a sign-in under way when its session ends stops there.
 */
export const useOAuthPopup = resetAtSessionEnd(
  create<OAuthPopup>()(
    oauthPopup(() => {
      const platform = getPlatform();
      return {
        startConnection: (componentId, returnUrl) => pluginsApi.startConnection(componentId, returnUrl),
        installed: () => pluginsApi.installed(),
        openExternal: platform.openExternal,
        pageOrigin: window.location.origin,
        webAppOrigin: platform.config.webAppOrigin,
        // In the desktop application the system browser takes the sign-in.
        ...(isDesktop() ? {} : { openWindow: () => openBlankWindow() }),
      };
    }),
  ),
  (store) => store.getState().cancel(),
);

/** The customize screens, as the owner of the sign-ins started on them (leaving them ends those). */
export const CUSTOMIZE = 'customize';

export const SIGNED_IN = 'Signed in. Its tools reach your next message.';

/** Signs in to a tool server from the customize screens; tells of the outcome and refreshes once the connection is active. */
export async function signInToServer(componentId: string, serverName: string, notify: (tone: 'success' | 'error', message: string) => void, onSignedIn: () => void): Promise<void> {
  const outcome = await useOAuthPopup.getState().start(componentId, { serverName, owner: CUSTOMIZE });
  switch (outcome.kind) {
    case 'signed-in':
      onSignedIn();
      notify('success', SIGNED_IN);
      break;
    case 'failed':
      notify('error', outcome.error);
      break;
    case 'returns-here':
    case 'stopped':
    case 'busy':
      // The page's address tells of it when it comes back; a Cancel needs no word; a Connect
      // refused says why beside itself.
      break;
  }
}

interface ServerConnectProps {
  componentId: string;
  serverName: string;
  /** The Connect's text; "Connect" unless given. */
  label?: string;
  size?: 'xs' | 'sm';
  notify(tone: 'success' | 'error', message: string): void;
  onSignedIn(): void;
}

/**
 * A tool server's Connect on the customize screens: its sign-in with a Cancel while it runs, and,
 * pressed while another server's sign-in waits, why nothing happened with that one's Cancel.
 */
export function ServerConnect({ componentId, serverName, label = 'Connect', size = 'sm', notify, onSignedIn }: ServerConnectProps) {
  const signIn = useOAuthPopup();
  const own = signIn.componentId === componentId;
  const refusal = refusalAt(signIn, CUSTOMIZE, componentId);
  return (
    <span className="inline-flex flex-col items-end gap-1">
      <SignInButton
        phase={own ? signIn.phase : 'idle'}
        label={label}
        size={size}
        onConnect={() => void signInToServer(componentId, serverName, notify, onSignedIn)}
        onCancel={signIn.cancel}
      />
      {refusal && <SignInRefusal className="max-w-60 justify-end text-right" message={refusal} onCancel={signIn.cancel} />}
    </span>
  );
}
