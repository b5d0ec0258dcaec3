import { useState } from 'react';
import { create } from 'zustand';
import { cn, getPlatform, resetAtSessionEnd, useCachedResource, type CachedResource } from '../../shell';
import { oauthPopup, type OAuthPopup } from './oauthPopup';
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
      };
    }),
  ),
  (store) => store.getState().cancel(),
);

export const SIGNED_IN = 'Signed in. Its tools reach your next message.';

/** Signs in to a tool server; tells of the outcome and refreshes once the connection is active. */
export async function signInToServer(componentId: string, notify: (tone: 'success' | 'error', message: string) => void, onSignedIn: () => void): Promise<void> {
  const installed = await useOAuthPopup.getState().start(componentId);
  if (installed) {
    onSignedIn();
    notify('success', SIGNED_IN);
    return;
  }
  const error = useOAuthPopup.getState().error;
  if (error) notify('error', error);
}
