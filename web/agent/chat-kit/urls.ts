// Which addresses agent and service text may carry into the page. Links
// open only as http(s); images load only from https and data:image/ (the
// page's policy blocks plain http images, so they are not even tried).

function parse(url: string): URL | null {
  try {
    return new URL(url);
  } catch {
    return null;
  }
}

/** The address of a link the user may follow, or null. */
export function safeLinkUrl(url: string | undefined | null): string | null {
  if (!url) return null;
  const parsed = parse(url.trim());
  if (!parsed || (parsed.protocol !== 'http:' && parsed.protocol !== 'https:')) return null;
  return parsed.href;
}

const DATA_IMAGE = /^data:image\/[a-z0-9.+-]+(;[a-z0-9=.+-]+)*(;base64)?,/i;

/** The address of an image that may be shown, or null. */
export function safeImageUrl(url: string | undefined | null): string | null {
  if (!url) return null;
  const text = url.trim();
  if (DATA_IMAGE.test(text)) return text;
  const parsed = parse(text);
  if (!parsed || parsed.protocol !== 'https:') return null;
  return parsed.href;
}

/** An image of the page's own making (an object URL) or a safe one. */
export function attachmentImageUrl(url: string): string | null {
  return url.startsWith('blob:') ? url : safeImageUrl(url);
}

/** A video address: https, or an object URL of the page. */
export function safeMediaUrl(url: string | undefined | null): string | null {
  if (!url) return null;
  if (url.startsWith('blob:')) return url;
  const parsed = parse(url.trim());
  return parsed && parsed.protocol === 'https:' ? parsed.href : null;
}
