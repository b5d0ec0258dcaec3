import { CheckIcon, CopyIcon, LoaderCircleIcon, TriangleAlertIcon, XIcon } from 'lucide-react';
import { useState } from 'react';
import { Button, cn, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, Input, useCachedResource } from '../../shell';
import { Field, InlineError, relativeTimeAgo, Sheet, Textarea } from '../../shell/ui';
import { useInterval, useNow } from '../shared/timers';
import { automationErrorMessage } from './problems';
import { automationsApi, type WebhookKey } from './automationsApi';
import { memoryKey } from './cacheKeys';
import { LIMITS } from './definition';
import type { Run, SavedAutomation } from './model';
import { durationText, isLive, memorySizeText, parsePullRequest, utf8Size } from './texts';

/** Runs the saved automation once, against a pull request when it listens to code events. */
export function TestSheet({ automation, needsPullRequest, open, onOpenChange, onOpenTask }: { automation: SavedAutomation; needsPullRequest: boolean; open: boolean; onOpenChange(open: boolean): void; onOpenTask(threadId: string): void }) {
  const [text, setText] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [starting, setStarting] = useState(false);
  const [run, setRun] = useState<Run | null>(null);
  const now = useNow(1000);

  useInterval(run !== null && isLive(run.status), 3000, () => {
    automationsApi.runs(automation.id).then(
      ({ items }) => {
        const found = items.find((item) => item.id === run?.id);
        if (found) setRun(found);
      },
      () => {},
    );
  });

  async function start() {
    let pr: number | null = null;
    if (needsPullRequest) {
      pr = parsePullRequest(text);
      if (pr === null) {
        setError('Give a pull request number, or paste its URL.');
        return;
      }
    }
    setError(null);
    setStarting(true);
    try {
      setRun(await automationsApi.test(automation.id, pr));
    } catch (failure) {
      setError(automationErrorMessage(failure, 'The test could not start.'));
    } finally {
      setStarting(false);
    }
  }

  const elapsed = run ? (run.finishedAt ? Date.parse(run.finishedAt) : now) - Date.parse(run.startedAt) : 0;
  return (
    <Sheet
      open={open}
      onOpenChange={onOpenChange}
      title="Test it"
      description="10 test runs an hour. A test shows in Activity like any run."
      footer={
        <>
          {run?.threadId && (
            <Button variant="outline" onClick={() => onOpenTask(run.threadId ?? '')}>
              Open task
            </Button>
          )}
          <Button disabled={starting || (run !== null && isLive(run.status))} onClick={() => void start()}>
            {starting ? 'Starting…' : run ? 'Test again' : 'Start a test run'}
          </Button>
        </>
      }
    >
      <div className="flex flex-col gap-5">
        {needsPullRequest && (
          <Field label="Pull request" htmlFor="test-pr" hint="Its number, or paste its URL." error={error}>
            <Input id="test-pr" value={text} placeholder="42" onChange={(event) => setText(event.target.value)} onKeyDown={(event) => event.key === 'Enter' && void start()} />
          </Field>
        )}
        {!needsPullRequest && <InlineError>{error}</InlineError>}
        {run && (
          <ol aria-label="Test progress" className="flex flex-col gap-3 text-[13px]">
            <Progress state={run.status === 'starting' ? 'running' : 'done'} text={run.status === 'starting' ? 'Creating the task' : 'Task created'} />
            {run.status !== 'starting' && (
              <Progress
                state={run.status === 'running' ? 'running' : 'done'}
                text={`${run.status === 'running' ? 'The agent is working' : 'The agent worked'} · ${durationText(elapsed)}`}
              />
            )}
            {!isLive(run.status) && <Progress state={run.status === 'succeeded' ? 'done' : 'failed'} text={outcomeText(run)} />}
          </ol>
        )}
      </div>
    </Sheet>
  );
}

function outcomeText(run: Run): string {
  switch (run.status) {
    case 'succeeded':
      return run.summary ? `Done · ${run.summary}` : 'Done';
    case 'failed':
      return run.reason ? `Failed · ${run.reason}` : 'Failed';
    case 'cancelled':
      return 'Cancelled';
    case 'skipped':
      return run.reason ? `Skipped · ${run.reason}` : 'Skipped';
    case 'filtered':
      return run.reason ? `Didn't run · ${run.reason}` : "Didn't run";
    case 'starting':
    case 'running':
      return 'Running';
  }
}

function Progress({ state, text }: { state: 'running' | 'done' | 'failed'; text: string }) {
  return (
    <li className="flex items-center gap-2.5">
      <span className={cn('flex size-5 items-center justify-center rounded-full border', state === 'failed' ? 'border-destructive/40 text-destructive' : state === 'done' ? 'border-emerald-500/40 text-emerald-600 dark:text-emerald-400' : 'border-sky-500/40 text-sky-600')}>
        {state === 'running' ? <LoaderCircleIcon className="size-3 animate-spin" aria-hidden /> : state === 'done' ? <CheckIcon className="size-3" aria-hidden /> : <XIcon className="size-3" aria-hidden />}
      </span>
      {text}
    </li>
  );
}

/** What the automation remembers across runs: its MEMORIES.md, at most 64 KiB. */
export function MemorySheet(props: { automationId: string; open: boolean; onOpenChange(open: boolean): void }) {
  return props.open ? <MemoryEditor {...props} /> : null;
}

function MemoryEditor({ automationId, open, onOpenChange }: { automationId: string; open: boolean; onOpenChange(open: boolean): void }) {
  const memory = useCachedResource(memoryKey(automationId), () => automationsApi.memory(automationId));
  const [content, setContent] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const text = content ?? memory.data?.content ?? '';
  const size = utf8Size(text);
  const tooBig = size > LIMITS.memoryBytes;

  async function act(kind: 'save' | 'forget') {
    setBusy(true);
    setError(null);
    try {
      if (kind === 'save') {
        const saved = await automationsApi.saveMemory(automationId, text);
        memory.mutate(() => saved);
        setContent(null);
      } else {
        await automationsApi.forgetMemory(automationId);
        memory.mutate(() => null);
        setContent(null);
      }
    } catch (failure) {
      setError(automationErrorMessage(failure, kind === 'save' ? 'It could not be saved.' : 'It could not be cleared.'));
    } finally {
      setBusy(false);
    }
  }

  return (
    <Sheet
      open={open}
      onOpenChange={onOpenChange}
      title="What it remembers"
      description="The notes it keeps in MEMORIES.md between runs. Edit them, or forget them all."
      footer={
        <>
          <Button variant="outline" className="mr-auto text-destructive hover:text-destructive" disabled={busy || memory.data === null || memory.data === undefined} onClick={() => void act('forget')}>
            Forget all
          </Button>
          <Button disabled={busy || tooBig || content === null} onClick={() => void act('save')}>
            Save
          </Button>
        </>
      }
    >
      <div className="flex flex-col gap-3">
        {memory.error !== null && <InlineError>{automationErrorMessage(memory.error, 'The memory could not be loaded.')}</InlineError>}
        {memory.data?.tainted && (
          <div className="flex gap-2 rounded-lg border border-amber-500/30 bg-amber-500/5 px-3 py-2 text-[12px]">
            <TriangleAlertIcon className="mt-0.5 size-3.5 shrink-0 text-amber-600" aria-hidden />
            Last changed by a run started by an event — outside input. Look it over before the next run relies on it.
          </div>
        )}
        <Textarea
          aria-label="MEMORIES.md"
          rows={18}
          spellCheck={false}
          className="font-mono text-[12px]"
          disabled={memory.loading && memory.data === undefined}
          placeholder={memory.loading ? 'Loading…' : 'Nothing remembered yet.'}
          value={text}
          onChange={(event) => setContent(event.target.value)}
        />
        <p className={cn('text-[12px] tabular-nums', tooBig ? 'text-destructive' : 'text-muted-foreground')}>{memorySizeText(size)}</p>
        <InlineError>{error}</InlineError>
      </div>
    </Sheet>
  );
}

/** The webhook's URL and key: made or rotated here, shown once. */
export function WebhookKeySection({ automation, onKeyMade }: { automation: SavedAutomation | null; onKeyMade(createdAt: string): void }) {
  const [made, setMade] = useState<WebhookKey | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (!automation) return <p className="text-[12px] text-muted-foreground">Save the automation to get its URL.</p>;
  if (automation.webhook.url === null && made === null) return <p className="text-[12px] text-muted-foreground">This server has no public address for webhooks yet (HOOKS_PUBLIC_URL).</p>;

  async function make() {
    setBusy(true);
    setError(null);
    try {
      const key = await automationsApi.webhookKey(automation?.id ?? '');
      setMade(key);
      onKeyMade(key.createdAt);
    } catch {
      setError('The key could not be made. Try again.');
    } finally {
      setBusy(false);
    }
  }

  const keyAt = automation.webhook.keyCreatedAt;
  return (
    <div className="flex flex-col gap-2 text-[12px]">
      {automation.webhook.url && <code className="w-fit rounded bg-muted px-2 py-1 font-mono text-[12px] break-all">{automation.webhook.url}</code>}
      {keyAt === null ? (
        <div className="flex items-center gap-2">
          <Button size="sm" variant="outline" disabled={busy} onClick={() => void make()}>Make its key</Button>
          <span className="text-muted-foreground">Nothing can call it until it has a key.</span>
        </div>
      ) : (
        <div className="flex items-center gap-2">
          <span className="text-muted-foreground">{`Key made ${relativeTimeAgo(keyAt)}. It is shown only when made.`}</span>
          <Button size="sm" variant="outline" disabled={busy} onClick={() => void make()}>Rotate key</Button>
        </div>
      )}
      <p className="text-muted-foreground">
        Calls are POST with the key as &ldquo;Authorization: Bearer&rdquo; or &ldquo;X-Webhook-Secret&rdquo;, bodies up to 200 KiB; it runs at most 10 times an hour, one run at a time, and the same body twice within 10 minutes runs once.
      </p>
      <InlineError>{error}</InlineError>
      <KeyDialog made={made} onClose={() => setMade(null)} />
    </div>
  );
}

function KeyDialog({ made, onClose }: { made: WebhookKey | null; onClose(): void }) {
  const [copied, setCopied] = useState<string | null>(null);
  if (!made) return null;
  const url = made.url ?? '';
  const withSecret = url ? `${url}${url.includes('?') ? '&' : '?'}secret=${encodeURIComponent(made.secret)}` : '';
  const sample = `curl -X POST -H "Authorization: Bearer ${made.secret}" -H "Content-Type: application/json" -d '{"action":"deploy"}' ${url}`;
  const copy = (what: string, text: string) => {
    void navigator.clipboard?.writeText(text).then(() => setCopied(what), () => {});
  };
  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent className="max-w-xl">
        <DialogHeader>
          <DialogTitle>The webhook key</DialogTitle>
          <DialogDescription>Copy it now: it is not shown again. Rotating it makes a new one and stops this one at once.</DialogDescription>
        </DialogHeader>
        <div className="flex flex-col gap-3 text-[12px]">
          <CopyRow label="Key" value={made.secret} copied={copied === 'key'} onCopy={() => copy('key', made.secret)} />
          {withSecret && <CopyRow label="URL with the key, for senders that cannot set a header" value={withSecret} copied={copied === 'url'} onCopy={() => copy('url', withSecret)} />}
          <CopyRow label="Try it" value={sample} copied={copied === 'sample'} onCopy={() => copy('sample', sample)} />
        </div>
        <DialogFooter>
          <Button onClick={onClose}>Done</Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}

function CopyRow({ label, value, copied, onCopy }: { label: string; value: string; copied: boolean; onCopy(): void }) {
  return (
    <div className="flex flex-col gap-1">
      <span className="font-medium text-muted-foreground">{label}</span>
      <div className="flex items-start gap-2">
        <code className="min-w-0 flex-1 rounded bg-muted px-2 py-1.5 font-mono break-all select-all">{value}</code>
        <Button size="icon-sm" variant="outline" aria-label={`Copy: ${label}`} onClick={onCopy}>
          {copied ? <CheckIcon aria-hidden /> : <CopyIcon aria-hidden />}
        </Button>
      </div>
    </div>
  );
}
