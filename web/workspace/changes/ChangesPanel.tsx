import { ArrowRight, GitBranch, GitPullRequest, PanelRightClose, PanelRightOpen, RefreshCw } from 'lucide-react';
import { useEffect, useMemo, useState } from 'react';
import { cn, getPlatform, isLocalTaskId, useThreadsStore } from '../../shell';
import { Split } from '../split';
import { EmptyState, IconButton, Spinner } from '../../shell/ui';
import { filesCount, MINUS, TextButton } from '../ui';
import { ChangedFilesList } from './ChangedFilesList';
import type { RepositoryFiles } from './changedFileRows';
import { DiffView } from './DiffView';
import { diffStore, useDiffStore } from './diffStore';
import { PullRequestDialog } from './PullRequestDialog';
import { useWorkspaceChangeRefresh } from './refresh';
import { RepoFilter, type RepoChoice } from './RepoFilter';
import { ReviewList } from './ReviewList';
import { fileKey, splitFileKey, type ChangesResponse } from './types';

export interface ChangesPanelProps {
  threadId: string | null;
  /** False while another tab of the panel is shown (the panel stays mounted). */
  active?: boolean;
}

function openOutside(url: string): void {
  try {
    getPlatform()
      .openExternal(url)
      .catch(() => {});
  } catch {
    window.open(url, '_blank', 'noopener');
  }
}

function branchLine(response: ChangesResponse, visible: RepositoryFiles[], filter: string) {
  const slug = filter !== 'all' ? filter : (visible[0]?.slug ?? response.repositories[0]?.slug);
  if (slug === undefined) return null;
  const branch = response.working_branches?.[slug];
  if (!branch) return null;
  const base = response.base_branches?.[slug] ?? response.diff_base.base_branch;
  return { branch, base };
}

export function ChangesPanel({ threadId, active = true }: ChangesPanelProps) {
  useWorkspaceChangeRefresh(threadId, active);
  useEffect(() => {
    if (threadId !== null) void diffStore().getState().fetchDiff(threadId);
  }, [threadId]);

  const state = useDiffStore((s) => s);
  const title = useThreadsStore((s) => s.threads.find((task) => task.id === threadId)?.title);
  const [tab, setTab] = useState<'diff' | 'review'>('diff');
  const [filesHidden, setFilesHidden] = useState(false);
  const [prOpen, setPrOpen] = useState(false);

  const response = state.threadId === threadId ? state.diffResponse : null;
  const repositories = useMemo(
    () => (response?.repositories ?? []).map((r) => ({ slug: r.slug, repo: r.repo, files: state.accumulatedNumstat[r.slug] ?? [] })),
    [response, state.accumulatedNumstat],
  );
  const visible = state.repoFilter === 'all' ? repositories.filter((r) => r.files.length > 0) : repositories.filter((r) => r.slug === state.repoFilter);
  const repoChoices: RepoChoice[] = (response?.repositories ?? []).map((r) => ({
    slug: r.slug,
    repo: r.repo,
    files: r.diff_stats.files_changed,
    ...(response?.working_branches?.[r.slug] ? { branch: response.working_branches[r.slug] } : {}),
  }));
  const commentCounts = useMemo(() => {
    const counts: Record<string, number> = {};
    for (const c of state.reviewComments) if (c.scope === 'changes') counts[fileKey(c.repoSlug, c.filePath)] = (counts[fileKey(c.repoSlug, c.filePath)] ?? 0) + 1;
    return counts;
  }, [state.reviewComments]);

  if (threadId === null) return <EmptyState look="pane" title="Select a task to view its changes" />;
  const local = isLocalTaskId(threadId);
  const store = diffStore().getState();

  let body;
  if (state.isLoading && !response) {
    body = (
      <div className="flex h-full items-center justify-center">
        <Spinner label="Loading changes" className="size-5" />
      </div>
    );
  } else if (state.error !== null && state.threadId === threadId) {
    body = (
      <EmptyState look="pane" title={state.error}>
        <TextButton onClick={() => void store.fetchDiff(threadId)}>Try again</TextButton>
      </EmptyState>
    );
  } else if (!response) {
    body = (
      <EmptyState look="pane" title="No changes yet" text="Changes will appear here once the agent starts modifying files.">
        <TextButton onClick={() => void store.fetchDiff(threadId)}>Refresh</TextButton>
      </EmptyState>
    );
  } else if (local && response.repositories.length === 0) {
    body = <EmptyState look="pane" title="This folder isn't a Git repository" text="Changes are shown against the last commit. Run git init in the folder to see them here." />;
  }

  const totals = visible.reduce(
    (sum, r) => {
      const stats = response?.repositories.find((x) => x.slug === r.slug)?.diff_stats;
      return { files: sum.files + (stats?.files_changed ?? r.files.length), insertions: sum.insertions + (stats?.insertions ?? 0), deletions: sum.deletions + (stats?.deletions ?? 0) };
    },
    { files: 0, insertions: 0, deletions: 0 },
  );
  const branches = response ? branchLine(response, visible, state.repoFilter) : null;
  const reviewCount = state.reviewComments.filter((c) => c.scope === 'changes').length;
  const selected = state.selectedFile;
  const selectedEntry = selected === null ? null : (state.accumulatedNumstat[splitFileKey(selected).slug]?.find((f) => f.path === splitFileKey(selected).path) ?? null);

  const list =
    visible.length === 0 ? (
      <EmptyState look="pane" title={local ? 'No uncommitted changes.' : 'No changes yet.'} />
    ) : (
      <ChangedFilesList
        repositories={visible}
        pagination={state.repoPagination}
        selected={selected}
        commentCounts={commentCounts}
        onSelect={(key) => store.selectFile(key)}
        onLoadMore={(slug) => void store.fetchMoreFiles(slug)}
      />
    );

  return (
    <div className="flex h-full min-h-0 flex-col bg-background text-foreground">
      <header className="flex shrink-0 flex-wrap items-center gap-2 border-b border-border px-3 py-2">
        <span className="inline-flex items-center gap-1 rounded bg-accent px-1.5 py-0.5 text-[11px] font-medium text-muted-foreground">
          <GitBranch className="size-3" aria-hidden />
          Branch
        </span>
        {branches ? (
          <span className="flex min-w-0 items-center gap-1 font-mono text-xs" aria-label={`${branches.branch} into ${branches.base ?? ''}`}>
            <span className="truncate">{branches.branch}</span>
            {branches.base && (
              <>
                <ArrowRight className="size-3 shrink-0 text-muted-foreground" aria-hidden />
                <span className="truncate text-muted-foreground">{branches.base}</span>
              </>
            )}
          </span>
        ) : (
          <span className="text-xs text-muted-foreground">{local ? 'Uncommitted changes' : 'No work branch yet'}</span>
        )}
        <RepoFilter repos={repoChoices} value={state.repoFilter} onChange={(value) => store.setRepoFilter(value)} />
        <h2 className="min-w-0 flex-1 truncate text-right text-[13px] font-medium">{title || 'Changes'}</h2>
        {!local && response && response.repositories.length > 0 && (
          <TextButton onClick={() => setPrOpen(true)}>
            <GitPullRequest className="size-3.5" aria-hidden />
            Create pull request
          </TextButton>
        )}
      </header>
      <div className="flex h-9 shrink-0 items-center gap-1 border-b border-border px-2">
        <div role="tablist" className="flex gap-1">
          {(['diff', 'review'] as const).map((name) => (
            <button
              key={name}
              role="tab"
              type="button"
              aria-selected={tab === name}
              className={cn('h-7 rounded-md px-2.5 text-xs font-medium', tab === name ? 'bg-accent' : 'text-muted-foreground hover:text-foreground')}
              onClick={() => setTab(name)}
            >
              {name === 'diff' ? 'Diff' : 'Review'}
              {name === 'review' && reviewCount > 0 && <span className="ml-1 rounded-full bg-orange-500/15 px-1.5 text-[11px] text-orange-700 dark:text-orange-300">{reviewCount}</span>}
            </button>
          ))}
        </div>
        <span className="ml-2 text-xs text-muted-foreground">
          {filesCount(totals.files)}
          {(totals.insertions > 0 || totals.deletions > 0) && ' · '}
          {totals.insertions > 0 && <span className="text-green-700 dark:text-green-400">+{totals.insertions}</span>}
          {totals.insertions > 0 && totals.deletions > 0 && ' '}
          {totals.deletions > 0 && (
            <span className="text-red-700 dark:text-red-400">
              {MINUS}
              {totals.deletions}
            </span>
          )}
        </span>
        <span className="flex-1" />
        {tab === 'diff' && (
          <IconButton label={filesHidden ? 'Show files' : 'Hide files'} onClick={() => setFilesHidden(!filesHidden)}>
            {filesHidden ? <PanelRightOpen className="size-4" /> : <PanelRightClose className="size-4" />}
          </IconButton>
        )}
        <IconButton label="Refresh" onClick={() => void store.fetchDiff(threadId)}>
          <RefreshCw className={cn('size-4', state.isLoading && 'animate-spin')} />
        </IconButton>
      </div>
      <div className="min-h-0 flex-1">
        {body ??
          (tab === 'review' ? (
            <ReviewList comments={state.reviewComments.filter((c) => c.scope === 'changes')} onRemove={(id) => store.removeReviewComment(id)} onClear={() => store.clearReviewComments()} />
          ) : filesHidden ? (
            <DiffView entry={selectedEntry} />
          ) : (
            <Split
              id="changes-split"
              handleLabel="Resize the file list"
              first={{ id: 'changes-diff', size: 64, min: 35, content: <DiffView entry={selectedEntry} /> }}
              second={{ id: 'changes-files', size: 36, min: 20, content: list }}
            />
          ))}
      </div>
      {prOpen && <PullRequestDialog threadId={threadId} repos={repoChoices} open={prOpen} onOpenChange={setPrOpen} openExternal={openOutside} />}
    </div>
  );
}
