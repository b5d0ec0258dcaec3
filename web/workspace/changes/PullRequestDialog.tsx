import { Dialog } from 'radix-ui';
import { useState } from 'react';
import { filesCount, TextButton } from '../ui';
import { BODY_LIMIT, createPullRequest, pullRequestError, REPO_LIMIT, resultText, TITLE_LIMIT, type PullRequestResult } from './pullRequest';
import type { RepoChoice } from './RepoFilter';

export interface PullRequestDialogProps {
  threadId: string;
  repos: RepoChoice[];
  open: boolean;
  onOpenChange(open: boolean): void;
  /** Replaces the service call (tests). */
  submit?: typeof createPullRequest;
  openExternal?: (url: string) => void;
}

const field = 'mt-1 block w-full rounded-md border border-input bg-transparent px-2 py-1.5 text-[13px] outline-none focus:border-ring ';

export function PullRequestDialog(props: PullRequestDialogProps) {
  const initial = () => new Set((props.repos.some((r) => r.files > 0) ? props.repos.filter((r) => r.files > 0) : props.repos).map((r) => r.slug));
  const [title, setTitle] = useState('');
  const [body, setBody] = useState('');
  const [draft, setDraft] = useState(true);
  const [chosen, setChosen] = useState<Set<string>>(initial);
  const [sending, setSending] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [results, setResults] = useState<PullRequestResult[] | null>(null);
  const all = chosen.size === props.repos.length;
  const tooMany = chosen.size > REPO_LIMIT && !all;
  const none = chosen.size === 0;

  const submit = async () => {
    if (sending || tooMany || none) return;
    setSending(true);
    setError(null);
    try {
      const sent = await (props.submit ?? createPullRequest)(props.threadId, {
        title,
        body,
        draft,
        ...(all ? {} : { repos: props.repos.filter((r) => chosen.has(r.slug)).map((r) => r.slug) }),
      });
      setResults(sent);
    } catch (failure) {
      setError(pullRequestError(failure));
    } finally {
      setSending(false);
    }
  };

  return (
    <Dialog.Root open={props.open} onOpenChange={(open) => !sending && props.onOpenChange(open)}>
      <Dialog.Portal>
        <Dialog.Overlay className="fixed inset-0 z-40 bg-black/30" />
        <Dialog.Content
          className="fixed top-1/2 left-1/2 z-50 max-h-[85vh] w-[min(32rem,92vw)] -translate-x-1/2 -translate-y-1/2 overflow-auto rounded-lg border border-border bg-popover p-4 text-[13px] text-popover-foreground shadow-xl"
          onEscapeKeyDown={(event) => sending && event.preventDefault()}
          onPointerDownOutside={(event) => sending && event.preventDefault()}
        >
          {results ? (
            <>
              <Dialog.Title className="text-base font-semibold">Pull request results</Dialog.Title>
              <Dialog.Description className="sr-only">What happened in each repository</Dialog.Description>
              {results.length === 0 ? (
                <p className="mt-3">No repositories were published.</p>
              ) : (
                <ul className="mt-3 space-y-2">
                  {results.map((result) => (
                    <li key={result.repo} className="rounded-md border border-border p-2">
                      <p className="font-medium">{result.repo}</p>
                      <p className="text-muted-foreground">{resultText(result)}</p>
                      {result.url && /^https?:\/\//.test(result.url) && (
                        <a
                          href={result.url}
                          className="text-foreground underline"
                          onClick={(event) => {
                            if (!props.openExternal) return;
                            event.preventDefault();
                            props.openExternal(result.url as string);
                          }}
                        >
                          {result.number !== undefined ? `Open #${String(result.number)}` : 'Open pull request'}
                        </a>
                      )}
                    </li>
                  ))}
                </ul>
              )}
              <div className="mt-4 flex justify-end gap-2">
                <TextButton onClick={() => setResults(null)}>Back</TextButton>
                <TextButton tone="primary" onClick={() => props.onOpenChange(false)}>
                  Done
                </TextButton>
              </div>
            </>
          ) : (
            <form
              onSubmit={(event) => {
                event.preventDefault();
                void submit();
              }}
            >
              <Dialog.Title className="text-base font-semibold">Create pull request</Dialog.Title>
              <Dialog.Description className="mt-1 text-muted-foreground">
                The thread&apos;s work branch is pushed and a pull request is opened for each repository — or the open one updated.
              </Dialog.Description>
              <label className="mt-3 block">
                Title
                <input className={field} placeholder="The task's title" maxLength={TITLE_LIMIT} value={title} onChange={(e) => setTitle(e.target.value)} />
              </label>
              <label className="mt-3 block">
                Description
                <textarea className={`${field} min-h-24`} placeholder="Empty: a summary of the changes" maxLength={BODY_LIMIT} value={body} onChange={(e) => setBody(e.target.value)} />
              </label>
              <label className="mt-3 flex items-center gap-2">
                <input type="checkbox" checked={draft} onChange={(e) => setDraft(e.target.checked)} />
                Draft
              </label>
              <fieldset className="mt-3">
                <legend>Repositories</legend>
                {props.repos.length === 0 ? (
                  <p className="mt-1 text-muted-foreground">This task has no repositories.</p>
                ) : (
                  <ul className="mt-1 max-h-48 space-y-1 overflow-auto">
                    {props.repos.map((r) => (
                      <li key={r.slug}>
                        <label className="flex items-center gap-2" {...(r.branch ? { title: `Branch ${r.branch}` } : {})}>
                          <input
                            type="checkbox"
                            checked={chosen.has(r.slug)}
                            onChange={(e) => {
                              const next = new Set(chosen);
                              if (e.target.checked) next.add(r.slug);
                              else next.delete(r.slug);
                              setChosen(next);
                            }}
                          />
                          <span className="truncate">{r.slug}</span>
                          <span className="ml-auto text-xs text-muted-foreground">{filesCount(r.files)}</span>
                        </label>
                      </li>
                    ))}
                  </ul>
                )}
                {(tooMany || none) && props.repos.length > 0 && <p className="mt-1 text-red-700 dark:text-red-400">Pick at most 10 repositories, or all of them.</p>}
              </fieldset>
              {error && (
                <p role="alert" className="mt-3 text-red-700 dark:text-red-400">
                  {error}
                </p>
              )}
              <div className="mt-4 flex justify-end gap-2">
                <TextButton disabled={sending} onClick={() => props.onOpenChange(false)}>
                  Cancel
                </TextButton>
                <TextButton tone="primary" type="submit" disabled={sending || tooMany || none}>
                  {sending ? 'Creating…' : 'Create pull request'}
                </TextButton>
              </div>
            </form>
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
