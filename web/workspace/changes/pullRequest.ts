import { isAxiosError } from 'axios';
import { apiClient, apiRoutes } from '../../shell';

export const TITLE_LIMIT = 300;
export const BODY_LIMIT = 65_000;
export const REPO_LIMIT = 10;

export type PullRequestStatus = 'created' | 'updated' | 'adopted' | 'unchanged' | 'failed';

export interface PullRequestResult {
  repo: string;
  status: PullRequestStatus;
  url?: string;
  number?: number;
  code?: string;
  message?: string;
}

const STATUSES = new Set<PullRequestStatus>(['created', 'updated', 'adopted', 'unchanged', 'failed']);

export function toPullRequestResults(value: unknown): PullRequestResult[] {
  const list = (value as { results?: unknown } | null)?.results;
  if (!Array.isArray(list)) return [];
  return list.flatMap((item): PullRequestResult[] => {
    const raw = (item ?? {}) as Record<string, unknown>;
    if (typeof raw.repo !== 'string') return [];
    const status = STATUSES.has(raw.status as PullRequestStatus) ? (raw.status as PullRequestStatus) : 'failed';
    return [
      {
        repo: raw.repo,
        status,
        ...(typeof raw.url === 'string' ? { url: raw.url } : {}),
        ...(typeof raw.number === 'number' ? { number: raw.number } : {}),
        ...(typeof raw.code === 'string' ? { code: raw.code } : {}),
        ...(typeof raw.message === 'string' ? { message: raw.message } : {}),
      },
    ];
  });
}

export async function createPullRequest(
  threadId: string,
  options: { title?: string; body?: string; draft?: boolean; repos?: string[] },
): Promise<PullRequestResult[]> {
  const title = options.title?.trim();
  const body = options.body?.trim();
  const request = {
    ...(title ? { title } : {}),
    ...(body ? { body } : {}),
    ...(options.draft !== undefined ? { draft: options.draft } : {}),
    ...(options.repos !== undefined ? { repos: options.repos } : {}),
  };
  const { data } = await apiClient.post<unknown>(`${apiRoutes.thread(threadId)}/pull-request`, request);
  return toPullRequestResults(data);
}

export function pullRequestError(error: unknown): string {
  if (isAxiosError(error)) {
    const data = error.response?.data as { error?: { code?: unknown; message?: unknown } | string; message?: unknown } | undefined;
    const detail = typeof data?.error === 'object' ? data.error : undefined;
    if (error.response?.status === 409 && (detail?.code === 'busy' || data?.error === 'busy')) {
      return 'The agent is still working — try again when it finishes.';
    }
    if (typeof detail?.message === 'string' && detail.message !== '') return detail.message;
    if (typeof data?.message === 'string' && data.message !== '') return data.message;
  }
  return 'Could not create the pull request. Try again.';
}

export function resultText(result: PullRequestResult): string {
  const label = result.number !== undefined ? `Pull request #${String(result.number)}` : 'Pull request';
  switch (result.status) {
    case 'created':
      return `${label} opened`;
    case 'updated':
      return `${label} updated`;
    case 'adopted':
      return `${label} already open; now tracked here`;
    case 'unchanged':
      return `${label} is up to date`;
    case 'failed':
      if (result.code === 'no_changes') return 'No changes to publish';
      if (result.code === 'not_connected') return result.message || 'Connect the git host to open pull requests there';
      return result.message || 'Could not publish this repository';
  }
}

/** The text the composer receives for the review comments. */
export function reviewPromptText(comments: readonly { filePath: string; lineNumber: number; lineType: string; comment: string }[]): string {
  const lines = ['📝 **Code Review**', '', "I've reviewed your changes. Please address the following:", ''];
  const files: string[] = [];
  for (const comment of comments) if (!files.includes(comment.filePath)) files.push(comment.filePath);
  let n = 0;
  for (const file of files) {
    lines.push(`**\`${file}\`**`);
    for (const comment of comments.filter((c) => c.filePath === file)) {
      n += 1;
      lines.push(`${String(n)}. Line ${String(comment.lineNumber)}${comment.lineType === 'removed' ? ' (removed, old file)' : ''}: ${comment.comment}`);
    }
    lines.push('');
  }
  lines.push('Please fix these issues and commit the changes.');
  return lines.join('\n');
}
