/** The folder part of a slash path ("/w" for "/w/a"). */
export function parentOf(path: string): string {
  const at = path.lastIndexOf('/');
  if (at <= 0) return at === 0 ? '/' : '';
  return path.slice(0, at);
}

export function baseNameOf(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

/** `path` is `prefix` or lies below it. */
export function covers(prefix: string, path: string): boolean {
  return path === prefix || path.startsWith(prefix.endsWith('/') ? prefix : `${prefix}/`);
}

/** `path` with the `from` prefix replaced by `to` (path must be covered by from). */
export function reprefix(path: string, from: string, to: string): string {
  return path === from ? to : `${to}${path.slice(from.length)}`;
}

export function joinPath(folder: string, name: string): string {
  return `${folder.replace(/\/+$/, '')}/${name}`;
}

/** The path relative to the root that holds it ("." for the root itself). */
export function relativeTo(root: string, path: string): string {
  if (path === root) return '.';
  return covers(root, path) ? path.slice(root.replace(/\/+$/, '').length + 1) : path;
}

/** A name for create and rename: a message when it is not acceptable, else null. */
export function nameProblem(name: string): string | null {
  const trimmed = name.trim();
  if (trimmed === '') return 'Enter a name.';
  if (trimmed.startsWith('/')) return 'Use a name relative to the folder.';
  if (trimmed.split('/').some((part) => part === '' || part === '.' || part === '..')) {
    return 'A name can\'t contain empty parts, "." or "..".';
  }
  return null;
}
