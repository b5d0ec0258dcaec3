import { isAxiosError } from 'axios';
import { apiClient, apiRoutes, changesRefreshEvent, getPlatform, isLocalTaskId, resetAtSessionEnd, toThreadChanges } from '../../shell';
import type { ChangedFileEntry, ChangesResponse, FetchChangesOptions, FileStatus, RepositoryChanges } from './types';

/** Where a local task's changes come from: the local runtime's git diff of the task. */
export interface LocalChangesSource {
  gitDiff(threadId: string): Promise<unknown>;
}

export const LOCAL_CACHE_MS = 2000;

function defaultLocalSource(): LocalChangesSource | null {
  try {
    return getPlatform().localRuns?.library ?? null;
  } catch {
    return null;
  }
}

type Raw = Record<string, unknown>;

/** A runtime answer's own numstat, where it gives one beside (or instead of) the diff text. */
function withRuntimeNumstat(converted: ChangesResponse, raw: unknown): ChangesResponse {
  const repos = ((raw ?? {}) as { repositories?: unknown }).repositories;
  if (!Array.isArray(repos)) return converted;
  return {
    ...converted,
    repositories: converted.repositories.map((repository, index) => {
      const own = (repos[index] ?? {}) as Raw;
      // The runtime's own counts are exact where the diff text was cut short.
      if (!Array.isArray(own.numstat)) return repository;
      return { ...repository, numstat: own.numstat as ChangedFileEntry[] };
    }),
  };
}

function page(entries: readonly ChangedFileEntry[], options: FetchChangesOptions) {
  const offset = options.files_offset ?? 0;
  const files = options.files_limit === undefined ? entries.slice(offset) : entries.slice(offset, offset + options.files_limit);
  return {
    numstat: files,
    pagination: {
      total_files: entries.length,
      offset,
      limit: options.files_limit ?? entries.length,
      has_more: offset + files.length < entries.length,
    },
  };
}

/** The sections of a multi-file diff that belong to one path. */
export function diffSectionsFor(diff: string, path: string): string {
  const sections = diff.split(/(?=^diff --git )/m);
  return sections.filter((section) => section.startsWith('diff --git ') && (section.split('\n', 1)[0] ?? '').endsWith(` b/${path}`)).join('');
}

/**
 * Serves a local task's changes from one git diff per thread at most every two seconds. A
 * refresh asked for on `events` (the end of a run: its last edits may be newer than what is
 * kept) drops what is kept.
 */
export function createLocalChangesCache(source: () => LocalChangesSource | null, now: () => number = Date.now, events: EventTarget | null = null) {
  const cache = new Map<string, { at: number; response: Promise<ChangesResponse> }>();
  if (events) changesRefreshEvent.on(() => cache.clear(), events);

  function load(threadId: string, src: LocalChangesSource): Promise<ChangesResponse> {
    const hit = cache.get(threadId);
    if (hit && now() - hit.at < LOCAL_CACHE_MS) return hit.response;
    const response = src.gitDiff(threadId).then((raw) => withRuntimeNumstat(toThreadChanges(threadId, (raw ?? {}) as never) as ChangesResponse, raw));
    const entry = { at: now(), response };
    cache.set(threadId, entry);
    response.catch(() => {
      if (cache.get(threadId) === entry) cache.delete(threadId);
    });
    return response;
  }

  return {
    invalidate(threadId: string): void {
      cache.delete(threadId);
    },
    clear(): void {
      cache.clear();
    },
    async fetch(threadId: string, options: FetchChangesOptions): Promise<ChangesResponse | null> {
      const src = source();
      if (!src) return null;
      const whole = await load(threadId, src);
      const repositories = whole.repositories
        .filter((repository) => options.repo === undefined || repository.slug === options.repo)
        .map((repository): RepositoryChanges => {
          const entries = (repository.numstat ?? []).filter((file) => options.file_pattern === undefined || file.path === options.file_pattern);
          if (options.format === 'numstat') {
            const copy: RepositoryChanges = { ...repository, ...page(entries, options) };
            delete copy.diff;
            return copy;
          }
          if (options.file_pattern === undefined || repository.diff === undefined) return repository;
          return { ...repository, numstat: entries, diff: diffSectionsFor(repository.diff, options.file_pattern) };
        });
      return { ...whole, repositories };
    },
  };
}

export const localChanges = resetAtSessionEnd(createLocalChangesCache(defaultLocalSource, Date.now, typeof window === 'undefined' ? null : window), (cache) => cache.clear());

const STATUS_BY_NAME: Record<string, FileStatus> = {
  added: 'A',
  modified: 'M',
  deleted: 'D',
  renamed: 'R',
  copied: 'C',
  'type-changed': 'T',
  type_changed: 'T',
  typechanged: 'T',
};

interface CloudChanges {
  totals?: { filesChanged?: number; insertions?: number; deletions?: number };
  repositories?: {
    repo: string;
    repoDir: string;
    workBranch?: string;
    baseBranch?: string;
    checkpoint?: { files?: { path: string; insertions: number | null; deletions: number | null; status: string }[]; insertions?: number; deletions?: number };
  }[];
}

function isNotFound(error: unknown): boolean {
  return isAxiosError(error) && error.response?.status === 404;
}

async function fetchCloudChanges(threadId: string, options: FetchChangesOptions): Promise<ChangesResponse | null> {
  const base = apiRoutes.thread(threadId);
  const now = new Date().toISOString();
  try {
    if (options.format === 'unified' && options.repo !== undefined && options.file_pattern !== undefined) {
      const params: Record<string, string> = { repo: options.repo, path: options.file_pattern };
      if (options.full_context) params.full_context = 'true';
      const { data } = await apiClient.get<{ diff?: string; truncated?: boolean }>(`${base}/changes/file`, { params });
      const diff = `${data.diff ?? ''}${data.truncated ? '\n[diff truncated]\n' : ''}`;
      return {
        thread_id: threadId,
        tier_used: 'live',
        generated_at: now,
        repositories: [{ repo: options.repo, slug: options.repo, diff_stats: { files_changed: 1, insertions: 0, deletions: 0 }, diff }],
        total_stats: { repos_with_changes: 1, files_changed: 1, insertions: 0, deletions: 0 },
        diff_base: { type: 'working_tree' },
      };
    }
    const { data } = await apiClient.get<CloudChanges>(`${base}/changes`);
    const repositories = (data.repositories ?? []).filter((r) => options.repo === undefined || r.repoDir === options.repo);
    const working: Record<string, string> = {};
    const bases: Record<string, string> = {};
    const converted = repositories.map((r): RepositoryChanges => {
      if (r.workBranch) working[r.repoDir] = r.workBranch;
      if (r.baseBranch) bases[r.repoDir] = r.baseBranch;
      const entries: ChangedFileEntry[] = (r.checkpoint?.files ?? []).map((file) => ({
        path: file.path,
        additions: file.insertions ?? 0,
        deletions: file.deletions ?? 0,
        status: STATUS_BY_NAME[file.status] ?? 'M',
        ...(file.insertions === null ? { binary: true } : {}),
      }));
      return {
        repo: r.repo,
        slug: r.repoDir,
        diff_stats: { files_changed: entries.length, insertions: r.checkpoint?.insertions ?? 0, deletions: r.checkpoint?.deletions ?? 0 },
        ...page(entries, options),
      };
    });
    return {
      thread_id: threadId,
      tier_used: 'remote',
      generated_at: now,
      repositories: converted,
      total_stats: {
        repos_with_changes: converted.filter((r) => r.diff_stats.files_changed > 0).length,
        files_changed: data.totals?.filesChanged ?? 0,
        insertions: data.totals?.insertions ?? 0,
        deletions: data.totals?.deletions ?? 0,
      },
      diff_base: { type: 'working_tree' },
      working_branches: working,
      base_branches: bases,
    };
  } catch (error) {
    if (isNotFound(error)) return null;
    throw error;
  }
}

/** A task's changes: null when none exist yet (or the page has no local changes source). */
export function fetchThreadChanges(threadId: string, options: FetchChangesOptions): Promise<ChangesResponse | null> {
  return isLocalTaskId(threadId) ? localChanges.fetch(threadId, options) : fetchCloudChanges(threadId, options);
}
