export const AVATAR_COLOURS = ['#2563eb', '#7c3aed', '#0891b2', '#059669', '#ca8a04', '#dc2626'] as const;

export interface NamedUser {
  displayName?: string | null | undefined;
  email?: string | null | undefined;
}

/** Two capital letters from the display name, else the e-mail's local part, else "User". */
export function initialsOf(user: NamedUser | null): string {
  const source = user?.displayName?.trim() || user?.email?.split('@')[0]?.trim() || 'User';
  const words = source.split(/\s+/).filter((word) => word !== '');
  const first = [...(words[0] ?? '')];
  const last = [...(words[words.length - 1] ?? '')];
  const letters = words.length > 1 ? `${first[0] ?? ''}${last[0] ?? ''}` : first.slice(0, 2).join('');
  return letters.toUpperCase();
}

/** The avatar colour: a 32-bit string hash of the display name (else the e-mail, else "User"). */
export function avatarColour(user: NamedUser | null): string {
  const source = user?.displayName || user?.email || 'User';
  let hash = 0;
  for (let i = 0; i < source.length; i++) hash = (source.charCodeAt(i) + ((hash << 5) - hash)) | 0;
  return AVATAR_COLOURS[Math.abs(hash) % AVATAR_COLOURS.length] ?? AVATAR_COLOURS[0];
}

/** Images come only from http(s) and data:image addresses. */
export function safeImageUrl(url: string | null | undefined): string | null {
  if (!url) return null;
  if (/^data:image\//i.test(url)) return url;
  try {
    const protocol = new URL(url).protocol;
    return protocol === 'https:' || protocol === 'http:' ? url : null;
  } catch {
    return null;
  }
}
