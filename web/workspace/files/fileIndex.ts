import type { TreeEntry, WorkspaceConnection } from '../connection/types';
import { covers, relativeTo } from './paths';

export const INDEX_LIMIT = 20_000;
export const INDEX_DEPTH = 3;
export const INDEX_PARALLEL = 4;
export const QUICK_OPEN_LIMIT = 200;

export interface FileIndex {
  files: string[];
  truncated: boolean;
}

const segmentsBelow = (folder: string, path: string) => relativeTo(folder, path).split('/').length;

/** The paths of the files below the roots: folders listed three levels at a time, four at once. */
export async function buildFileIndex(connection: WorkspaceConnection, roots: readonly string[]): Promise<FileIndex> {
  const queue = [...roots];
  const files = new Set<string>();
  let truncated = false;
  const full = () => files.size >= INDEX_LIMIT;

  async function listFolder(folder: string): Promise<void> {
    let cursor: string | undefined;
    do {
      const listing = await connection.tree(folder, { depth: INDEX_DEPTH, ...(cursor !== undefined ? { cursor } : {}) });
      if (listing.truncated) truncated = true;
      for (const entry of listing.entries) collect(folder, entry);
      cursor = listing.cursor;
    } while (cursor !== undefined && !full());
  }

  function collect(folder: string, entry: TreeEntry): void {
    if (entry.type === 'directory') {
      if (!entry.heavy && segmentsBelow(folder, entry.path) === INDEX_DEPTH) queue.push(entry.path);
      return;
    }
    if (full()) {
      truncated = true;
      return;
    }
    files.add(entry.path);
  }

  // Up to four folders at a time; a finished listing may queue more folders.
  let active = 0;
  await new Promise<void>((resolve) => {
    const pump = () => {
      while (active < INDEX_PARALLEL && queue.length > 0 && !full()) {
        const folder = queue.shift() as string;
        active += 1;
        listFolder(folder)
          .catch(() => {
            // A folder that cannot be listed is left out.
          })
          .finally(() => {
            active -= 1;
            pump();
          });
      }
      if (active === 0) resolve();
    };
    pump();
  });
  if (queue.length > 0) truncated = true;
  return { files: [...files].sort(), truncated };
}

export interface QuickOpenMatch {
  path: string;
  relative: string;
  name: string;
  root: string;
}

function rootOf(roots: readonly string[], path: string): string {
  let best = '';
  for (const root of roots) if (covers(root, path) && root.length > best.length) best = root;
  return best;
}

const collator = new Intl.Collator();

/** At most 200 files whose path below its root holds every term, best first. */
export function quickOpenMatches(files: readonly string[], roots: readonly string[], filter: string): QuickOpenMatch[] {
  const terms = filter.toLowerCase().split(/\s+/).filter((term) => term !== '');
  if (terms.length === 0) return [];
  const last = terms[terms.length - 1] as string;
  const scored: { match: QuickOpenMatch; score: number }[] = [];
  for (const path of files) {
    const root = rootOf(roots, path);
    const relative = root === '' ? path : relativeTo(root, path);
    const lower = relative.toLowerCase();
    if (!terms.every((term) => lower.includes(term))) continue;
    const name = relative.slice(relative.lastIndexOf('/') + 1);
    const lowerName = name.toLowerCase();
    const rank = lowerName === last ? 0 : lowerName.startsWith(last) ? 1 : lowerName.includes(last) ? 2 : 3;
    scored.push({ match: { path, relative, name, root }, score: rank * 10_000 + relative.length });
  }
  scored.sort((a, b) => a.score - b.score || collator.compare(a.match.path, b.match.path));
  return scored.slice(0, QUICK_OPEN_LIMIT).map((entry) => entry.match);
}
