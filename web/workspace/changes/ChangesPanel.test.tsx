import { cleanup, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { diffStore } from './diffStore';
import { ChangesPanel } from './ChangesPanel';
import { PullRequestDialog } from './PullRequestDialog';
import type { ChangesResponse } from './types';

vi.mock('./MonacoDiff', () => ({ default: () => <div data-testid="diff" />, MonacoDiff: () => <div data-testid="diff" /> }));

function response(repos: { slug: string; files: string[]; branch?: string }[]): ChangesResponse {
  return {
    thread_id: 't',
    tier_used: 'remote',
    generated_at: '2026-01-01T00:00:00.000Z',
    repositories: repos.map((r) => ({
      repo: `org/${r.slug}`,
      slug: r.slug,
      diff_stats: { files_changed: r.files.length, insertions: r.files.length * 2, deletions: r.files.length },
      numstat: r.files.map((path) => ({ path, additions: 2, deletions: 1, status: 'M' })),
    })),
    total_stats: { repos_with_changes: repos.length, files_changed: 0, insertions: 0, deletions: 0 },
    diff_base: { type: 'working_tree', base_branch: 'main' },
    working_branches: Object.fromEntries(repos.filter((r) => r.branch).map((r) => [r.slug, r.branch as string])),
  };
}

function showing(threadId: string, answer: ChangesResponse | null) {
  const store = diffStore();
  store.getState().reset();
  vi.spyOn(store.getState(), 'fetchDiff').mockImplementation(async () => {});
  const accumulatedNumstat = Object.fromEntries((answer?.repositories ?? []).map((r) => [r.slug, r.numstat ?? []]));
  store.setState({ threadId, diffResponse: answer, accumulatedNumstat, isLoading: false, error: null });
}

class StubResizeObserver {
  observe(): void {}
  unobserve(): void {}
  disconnect(): void {}
}

beforeEach(() => {
  vi.stubGlobal('ResizeObserver', StubResizeObserver);
  diffStore().getState().reset();
});
afterEach(() => {
  cleanup();
  vi.unstubAllGlobals();
});

describe('the changes panel', () => {
  it('says a local folder outside git is not a repository, without a pull-request button', () => {
    showing('local-1', response([]));
    render(<ChangesPanel threadId="local-1" />);
    expect(screen.getByText("This folder isn't a Git repository")).toBeTruthy();
    expect(screen.queryByRole('button', { name: /Create pull request/ })).toBeNull();
  });

  it('follows the repository filter with its totals and branch line', () => {
    showing('cloud-1', response([
      { slug: 'web', files: ['a.ts', 'b.ts'], branch: 'agent/web' },
      { slug: 'api', files: ['c.go'], branch: 'agent/api' },
    ]));
    diffStore().setState({ repoFilter: 'api' });
    render(<ChangesPanel threadId="cloud-1" />);
    expect(screen.getByText((_, el) => el?.tagName === 'SPAN' && el.textContent === '1 file · +2 \u22121')).toBeTruthy();
    expect(screen.getByLabelText('agent/api into main')).toBeTruthy();
    const tree = screen.getByRole('tree', { name: 'Changed files' });
    expect(within(tree).getByText('c.go')).toBeTruthy();
    expect(within(tree).queryByText('a.ts')).toBeNull();
    expect(screen.getByRole('button', { name: /Create pull request/ })).toBeTruthy();
  });
});

describe('the pull-request form', () => {
  const repos = Array.from({ length: 12 }, (_, i) => ({ slug: `repo-${String(i)}`, repo: `org/repo-${String(i)}`, files: 1 }));

  it('allows at most 10 repositories unless all are chosen, and then sends no list', async () => {
    const submit = vi.fn(async () => [{ repo: 'repo-0', status: 'created' as const, number: 4, url: 'https://git.example/pr/4' }]);
    render(<PullRequestDialog threadId="t" repos={repos} open onOpenChange={() => {}} submit={submit} />);
    const create = () => screen.getByRole('button', { name: 'Create pull request' }) as HTMLButtonElement;
    expect(create().disabled).toBe(false);
    fireEvent.click(screen.getByRole('checkbox', { name: /^repo-11 / }));
    expect(screen.getByText('Pick at most 10 repositories, or all of them.')).toBeTruthy();
    expect(create().disabled).toBe(true);
    fireEvent.click(screen.getByRole('checkbox', { name: /^repo-11 / }));
    fireEvent.click(create());
    await screen.findByText('Pull request results');
    expect(submit).toHaveBeenCalledWith('t', { title: '', body: '', draft: true });
    expect(screen.getByText('Pull request #4 opened')).toBeTruthy();
    expect(screen.getByText('Open #4')).toBeTruthy();
  });
});
