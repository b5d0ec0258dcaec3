import { fileKey, type ChangedFileEntry } from './types';

export interface RepositoryFiles {
  slug: string;
  repo: string;
  files: readonly ChangedFileEntry[];
}

export type ChangedFileRow =
  | { kind: 'repo'; key: string; slug: string; repo: string; count: number; depth: 0 }
  | { kind: 'folder'; key: string; slug: string; path: string; name: string; depth: number }
  | {
      kind: 'file';
      key: string;
      slug: string;
      path: string;
      name: string;
      depth: number;
      status: string;
      additions: number;
      deletions: number;
      binary: boolean;
      folder?: string;
    };

export interface RowOptions {
  mode: 'tree' | 'list';
  search: string;
  collapsed: ReadonlySet<string>;
}

/** Natural, case- and accent-insensitive order (numbers by value). */
export const naturalCollator = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });
const natural = (a: string, b: string) => naturalCollator.compare(a, b) || (a < b ? -1 : a > b ? 1 : 0);

export const searchTerms = (search: string) => search.toLowerCase().split(/\s+/).filter((term) => term !== '');

interface Folder {
  name: string;
  path: string;
  folders: Map<string, Folder>;
  files: ChangedFileEntry[];
}

const baseName = (path: string) => path.slice(path.lastIndexOf('/') + 1);
const folderOf = (path: string) => (path.includes('/') ? path.slice(0, path.lastIndexOf('/')) : '');

function fileRow(slug: string, file: ChangedFileEntry, depth: number, folder?: string): ChangedFileRow {
  return {
    kind: 'file',
    key: fileKey(slug, file.path),
    slug,
    path: file.path,
    name: baseName(file.path),
    depth,
    status: file.status || 'M',
    additions: file.additions,
    deletions: file.deletions,
    binary: file.binary === true,
    ...(folder !== undefined ? { folder } : {}),
  };
}

function folderTree(files: readonly ChangedFileEntry[]): Folder {
  const root: Folder = { name: '', path: '', folders: new Map(), files: [] };
  for (const file of files) {
    const parts = file.path.split('/');
    let node = root;
    for (const part of parts.slice(0, -1)) {
      let next = node.folders.get(part);
      if (!next) {
        next = { name: part, path: node.path === '' ? part : `${node.path}/${part}`, folders: new Map(), files: [] };
        node.folders.set(part, next);
      }
      node = next;
    }
    node.files.push(file);
  }
  return root;
}

function treeRows(slug: string, node: Folder, depth: number, options: RowOptions, searching: boolean, out: ChangedFileRow[]): void {
  const folders = [...node.folders.values()].sort((a, b) => natural(a.name, b.name));
  for (const start of folders) {
    let folder = start;
    let name = folder.name;
    // A folder holding only one folder and no files is shown as one row with it.
    while (folder.files.length === 0 && folder.folders.size === 1) {
      folder = folder.folders.values().next().value as Folder;
      name = `${name}/${folder.name}`;
    }
    const key = `folder:${slug}:${folder.path}`;
    out.push({ kind: 'folder', key, slug, path: folder.path, name, depth });
    if (!searching && options.collapsed.has(key)) continue;
    treeRows(slug, folder, depth + 1, options, searching, out);
  }
  for (const file of [...node.files].sort((a, b) => natural(a.path, b.path))) out.push(fileRow(slug, file, depth));
}

/** The rows of the changed-files list. */
export function buildChangedFileRows(repositories: readonly RepositoryFiles[], options: RowOptions): ChangedFileRow[] {
  const terms = searchTerms(options.search);
  const searching = terms.length > 0;
  const matches = (file: ChangedFileEntry) => {
    const path = file.path.toLowerCase();
    return terms.every((term) => path.includes(term));
  };
  const kept = repositories
    .map((repository) => ({ ...repository, files: repository.files.filter(matches) }))
    .filter((repository) => !searching || repository.files.length > 0);
  const withRepoRows = repositories.length > 1 || (repositories.length === 1 && repositories[0]?.slug !== '');
  const rows: ChangedFileRow[] = [];
  for (const repository of kept) {
    const depth = withRepoRows ? 1 : 0;
    if (withRepoRows) {
      const key = `repo:${repository.slug}`;
      rows.push({ kind: 'repo', key, slug: repository.slug, repo: repository.repo, count: repository.files.length, depth: 0 });
      if (!searching && options.collapsed.has(key)) continue;
    }
    if (options.mode === 'list') {
      for (const file of [...repository.files].sort((a, b) => natural(a.path, b.path))) {
        rows.push(fileRow(repository.slug, file, depth, folderOf(file.path)));
      }
    } else {
      treeRows(repository.slug, folderTree(repository.files), depth, options, searching, rows);
    }
  }
  return rows;
}

/** The keys "Collapse all" collapses: every row that is not a file. */
export function collapseAllKeys(repositories: readonly RepositoryFiles[], mode: 'tree' | 'list'): string[] {
  return buildChangedFileRows(repositories, { mode, search: '', collapsed: new Set() })
    .filter((row) => row.kind !== 'file')
    .map((row) => row.key);
}
