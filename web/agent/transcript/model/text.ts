// Small text helpers of the transcript model.

/** Runs of white space made one space, trimmed. */
export function collapseSpace(text: string): string {
  return text.replace(/\s+/g, ' ').trim();
}

/** "1 step" / "3 steps". */
export function plural(n: number, one: string, many = `${one}s`): string {
  return `${String(n)} ${n === 1 ? one : many}`;
}

/** At most `max` characters: longer texts are cut to `max - 1` and end in "…". */
export function cut(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max - 1)}…` : text;
}

const ANCHOR_SEGMENTS = new Set(['src', 'app', 'lib', 'test', 'tests', 'docs', 'public']);

function isAbsolute(path: string): boolean {
  return path.startsWith('/') || /^[A-Za-z]:\//.test(path);
}

/**
 * A path as the transcript shows it: without "file://", with "/" separators
 * and no trailing "/"; relative paths as they are; absolute ones from their
 * first src/app/lib/test/tests/docs/public segment, else their last two segments.
 */
export function displayPath(path: string): string {
  let p = path.trim();
  if (p.toLowerCase().startsWith('file://')) p = p.slice('file://'.length);
  p = p.replace(/\\/g, '/');
  while (p.length > 1 && p.endsWith('/')) p = p.slice(0, -1);
  if (!isAbsolute(p)) return p;
  const segments = p.split('/').filter((s) => s !== '');
  const anchor = segments.findIndex((s) => ANCHOR_SEGMENTS.has(s.toLowerCase()));
  if (anchor >= 0) return segments.slice(anchor).join('/');
  return segments.slice(-2).join('/');
}

/** The last segment of a path. */
export function baseName(path: string): string {
  const p = path.replace(/\\/g, '/').replace(/\/+$/, '');
  const slash = p.lastIndexOf('/');
  return slash < 0 ? p : p.slice(slash + 1);
}

const ABSOLUTE_IN_TEXT = /(?<![\w.~-])(?:file:\/\/)?(?:[A-Za-z]:[\\/]|\/)[^\s"'`()<>]*[^\s"'`()<>.,;:!?]/g;

/**
 * A description made short: backquotes removed, absolute paths shortened,
 * white space collapsed, the first sentence, at most 80 characters.
 */
export function shortenText(text: string): string {
  let t = text.replace(/`/g, '');
  t = t.replace(ABSOLUTE_IN_TEXT, (match) => displayPath(match));
  t = collapseSpace(t);
  const end = /[.!?](?=\s|$)/.exec(t);
  if (end) t = t.slice(0, end.index + (end[0] === '.' ? 0 : 1));
  return cut(t, 80);
}

/** The first non-blank text among `keys` of `record`. */
export function firstText(record: Record<string, unknown> | undefined, keys: readonly string[]): string | undefined {
  if (!record) return undefined;
  for (const key of keys) {
    const value = record[key];
    if (typeof value === 'string' && value.trim() !== '') return value;
  }
  return undefined;
}

/** A value as text: texts as they are, lists of text blocks joined, other values as indented JSON. */
export function valueText(value: unknown): string | undefined {
  if (value === undefined || value === null) return undefined;
  if (typeof value === 'string') return value;
  if (Array.isArray(value) && value.length > 0 && value.every((item) => typeof item === 'object' && item !== null && typeof (item as { text?: unknown }).text === 'string')) {
    return value.map((item) => (item as { text: string }).text).join('\n');
  }
  try {
    return JSON.stringify(value, null, 2);
  } catch {
    return String(value);
  }
}

/** "a", "a and b", "a, b and c". */
export function listText(items: string[]): string {
  if (items.length <= 1) return items[0] ?? '';
  return `${items.slice(0, -1).join(', ')} and ${items[items.length - 1] ?? ''}`;
}
