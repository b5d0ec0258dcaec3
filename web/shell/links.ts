/** True for an http(s) address, resolved against the page, on another origin. */
export function isExternalUrl(href: string, base: Location | URL = window.location): boolean {
  let url: URL;
  try {
    url = new URL(href, base.href);
  } catch {
    return false;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return false;
  return url.origin !== base.origin;
}

/**
 * Sends primary clicks on external links, and window.open calls for external
 * addresses, to `open` (the system browser). Returns the uninstaller.
 */
export function interceptExternalLinks(win: Window, open: (url: string) => unknown): () => void {
  const onClick = (event: MouseEvent) => {
    if (event.defaultPrevented || event.button !== 0) return;
    if (event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    const target = event.target;
    const element = target as Partial<Element> | null;
    if (typeof element?.closest !== 'function') return;
    const anchor = element.closest('a[href]');
    if (!anchor) return;
    const href = anchor.getAttribute('href') ?? '';
    if (!isExternalUrl(href, win.location)) return;
    event.preventDefault();
    open(new URL(href, win.location.href).href);
  };
  win.document.addEventListener('click', onClick);

  const previousOpen = win.open;
  win.open = function open_(url?: string | URL, target?: string, features?: string): WindowProxy | null {
    if (url !== undefined && isExternalUrl(String(url), win.location)) {
      open(new URL(String(url), win.location.href).href);
      return null;
    }
    return previousOpen.call(win, url, target, features);
  };

  return () => {
    win.document.removeEventListener('click', onClick);
    win.open = previousOpen;
  };
}
