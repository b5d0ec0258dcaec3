import { getPlatform, type Platform } from '../../shell';
import { safeLinkUrl } from '../chat-kit/urls';

function platform(): Platform | null {
  try {
    return getPlatform();
  } catch {
    return null;
  }
}

/**
 * Opens an http(s) address: in the desktop application in the system browser
 * (the host's opener), in a plain web page in a new window without opener.
 * Anything else is ignored.
 */
export function openInBrowser(url: string): void {
  const safe = safeLinkUrl(url);
  if (!safe) return;
  const host = platform();
  if (host) {
    host.openExternal(safe).catch((error: unknown) => console.warn('Could not open the link in the browser', error));
    return;
  }
  window.open(safe, '_blank', 'noopener,noreferrer');
}
