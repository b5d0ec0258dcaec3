export interface NumstatEntry {
  path: string;
  additions: number;
  deletions: number;
  status: 'M' | 'A' | 'D' | 'R' | 'C';
  binary?: true;
}

/** One repository of the local runtime's git diff. */
export interface LocalDiffRepository {
  repo: string;
  slug?: string;
  branch?: string | null;
  stats?: { filesChanged?: number; insertions?: number; deletions?: number };
  diff?: string | null;
}

export interface LocalGitDiff {
  repositories?: LocalDiffRepository[];
  totalStats?: { filesChanged?: number; insertions?: number; deletions?: number; reposWithChanges?: number };
  base?: { type?: string; baseBranch?: string | null; agentBranch?: string | null } | null;
}

/** Per-file counts from a unified diff. */
export function parseNumstat(diff: string): NumstatEntry[] {
  const files: NumstatEntry[] = [];
  let current: NumstatEntry | null = null;
  let inHunks = false;
  for (const line of diff.split('\n')) {
    if (line.startsWith('diff --git ')) {
      const rest = line.slice('diff --git '.length);
      const b = rest.indexOf(' b/');
      current = { path: b >= 0 ? rest.slice(b + 3) : rest, additions: 0, deletions: 0, status: 'M' };
      files.push(current);
      inHunks = false;
      continue;
    }
    if (!current) continue;
    if (line.startsWith('@@')) {
      inHunks = true;
      continue;
    }
    if (!inHunks) {
      if (line.startsWith('new file mode')) current.status = 'A';
      else if (line.startsWith('deleted file mode')) current.status = 'D';
      else if (line.startsWith('rename from')) current.status = 'R';
      else if (line.startsWith('copy from')) current.status = 'C';
      else if (line.startsWith('Binary files ') || line.startsWith('GIT binary patch')) current.binary = true;
      continue;
    }
    if (line.startsWith('+')) current.additions += 1;
    else if (line.startsWith('-')) current.deletions += 1;
  }
  return files;
}

/** The changes payload the changes view reads, built from a local task's git diff. */
export function toThreadChanges(threadId: string, gitDiff: LocalGitDiff, now: () => Date = () => new Date()) {
  const repositories = (gitDiff.repositories ?? []).map((repo) => {
    const numstat = repo.diff ? parseNumstat(repo.diff) : null;
    const counted = numstat
      ? {
          files_changed: numstat.length,
          insertions: numstat.reduce((sum, f) => sum + f.additions, 0),
          deletions: numstat.reduce((sum, f) => sum + f.deletions, 0),
        }
      : null;
    return {
      repo: repo.repo,
      slug: repo.slug ?? repo.repo,
      diff_stats: {
        files_changed: repo.stats?.filesChanged ?? counted?.files_changed ?? 0,
        insertions: repo.stats?.insertions ?? counted?.insertions ?? 0,
        deletions: repo.stats?.deletions ?? counted?.deletions ?? 0,
      },
      ...(repo.diff && numstat ? { diff: repo.diff, numstat } : {}),
      branch: repo.branch ?? null,
    };
  });
  const branches = Object.fromEntries(repositories.filter((r) => r.branch).map((r) => [r.slug, r.branch as string]));
  const sum = (key: 'files_changed' | 'insertions' | 'deletions') => repositories.reduce((total, r) => total + r.diff_stats[key], 0);
  const base = gitDiff.base;
  return {
    thread_id: threadId,
    tier_used: 'live' as const,
    generated_at: now().toISOString(),
    repositories: repositories.map((repo) => {
      const copy: Partial<typeof repo> = { ...repo };
      delete copy.branch;
      return copy;
    }),
    ...(Object.keys(branches).length > 0 ? { working_branches: branches } : {}),
    total_stats: {
      repos_with_changes: gitDiff.totalStats?.reposWithChanges ?? repositories.filter((r) => r.diff_stats.files_changed > 0).length,
      files_changed: gitDiff.totalStats?.filesChanged ?? sum('files_changed'),
      insertions: gitDiff.totalStats?.insertions ?? sum('insertions'),
      deletions: gitDiff.totalStats?.deletions ?? sum('deletions'),
    },
    diff_base: {
      type: base && base.type !== 'working_tree' ? ('committed' as const) : ('working_tree' as const),
      ...(base?.baseBranch ? { base_branch: base.baseBranch } : {}),
      ...(base?.agentBranch ? { agent_branch: base.agentBranch } : {}),
    },
  };
}
