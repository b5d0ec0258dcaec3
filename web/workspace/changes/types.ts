// The changes response, as the service returns it (snake_case); local tasks
// produce the same shape from the local runtime's git diff.

export type FileStatus = 'A' | 'M' | 'D' | 'R' | 'C' | 'T';

export interface ChangedFileEntry {
  path: string;
  additions: number;
  deletions: number;
  status: FileStatus | string;
  binary?: boolean;
}

export interface DiffStats {
  files_changed: number;
  insertions: number;
  deletions: number;
}

export interface RepositoryChanges {
  repo: string;
  slug: string;
  diff_stats: DiffStats;
  numstat?: ChangedFileEntry[];
  pagination?: { total_files: number; offset: number; limit: number; has_more: boolean };
  diff?: string;
}

export interface ChangesResponse {
  thread_id: string;
  tier_used: 'remote' | 'live';
  generated_at: string;
  repositories: RepositoryChanges[];
  total_stats: { repos_with_changes: number; files_changed: number; insertions: number; deletions: number };
  diff_base: { type: 'working_tree' | 'committed'; base_branch?: string; agent_branch?: string };
  working_branches?: Record<string, string>;
  base_branches?: Record<string, string>;
}

export interface FetchChangesOptions {
  format: 'numstat' | 'unified';
  files_limit?: number;
  files_offset?: number;
  repo?: string;
  file_pattern?: string;
  full_context?: boolean;
}

export type FileSides = { kind: 'text'; original: string; modified: string } | { kind: 'binary' } | { kind: 'empty' };

export type ReviewLineType = 'added' | 'removed' | 'context';

export interface ReviewComment {
  id: string;
  createdAt: string;
  repoSlug: string;
  filePath: string;
  scope: 'changes';
  lineNumber: number;
  lineType: ReviewLineType;
  comment: string;
}

/** A file's key: its repository's slug, ":", its path. */
export const fileKey = (slug: string, path: string) => `${slug}:${path}`;

export function splitFileKey(key: string): { slug: string; path: string } {
  const at = key.indexOf(':');
  return at < 0 ? { slug: '', path: key } : { slug: key.slice(0, at), path: key.slice(at + 1) };
}

export const STATUS_LABELS: Record<FileStatus, string> = {
  A: 'Added',
  M: 'Modified',
  D: 'Deleted',
  R: 'Renamed',
  C: 'Copied',
  T: 'Type changed',
};

export function statusLabel(status: string | undefined): string {
  return STATUS_LABELS[(status ?? 'M') as FileStatus] ?? STATUS_LABELS.M;
}
