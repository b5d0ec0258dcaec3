import { BotIcon, CheckIcon, ChevronRightIcon, CopyIcon, RefreshCwIcon, SquareTerminalIcon } from 'lucide-react';
import { useEffect, useState } from 'react';
import { Badge, Button, cn, Spinner, Tooltip, type BadgeTone } from '../../shell/ui';
import { isActiveTask, type BackgroundTask, type BackgroundTaskStatus } from './backgroundTasks';
import { useBackgroundTasks } from './useBackgroundTasks';
import { useTaskOutput } from './useTaskOutput';

const statusText: Record<BackgroundTaskStatus, { label: string; tone: BadgeTone }> = {
  running: { label: 'Running', tone: 'active' },
  waiting: { label: 'Waiting', tone: 'attention' },
  completed: { label: 'Completed', tone: 'complete' },
  failed: { label: 'Failed', tone: 'error' },
  stopped: { label: 'Stopped', tone: 'neutral' },
};

/** Local time with hours, minutes and seconds; a time that cannot be read is shown as sent. */
export function taskTime(text: string): string {
  const time = new Date(text);
  if (Number.isNaN(time.getTime())) return text;
  return time.toLocaleTimeString(undefined, { hour: '2-digit', minute: '2-digit', second: '2-digit' });
}

const COPIED_MS = 1_500;

function TaskOutput({ threadId, task, open }: { threadId: string; task: BackgroundTask; open: boolean }) {
  const { output, error, loading, refresh } = useTaskOutput(threadId, task.taskId, open, isActiveTask(task));
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return undefined;
    const timer = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(timer);
  }, [copied]);

  const text = output?.available ? output.text : '';
  const copy = () => {
    navigator.clipboard.writeText(text).then(
      () => setCopied(true),
      () => {},
    );
  };

  let body;
  if (error) body = <p className="text-xs text-destructive">{error}</p>;
  else if (!output) body = <Spinner label="Loading output" className="size-3.5" />;
  else if (!output.available) body = <p className="text-xs text-muted-foreground">Output isn&apos;t available while the workspace is stopped.</p>;
  else if (output.text === '') body = <p className="text-xs text-muted-foreground">No output yet.</p>;
  else
    body = (
      <pre className="max-h-72 overflow-auto rounded-md bg-muted/60 p-2 font-mono text-[11px] leading-[1.45] whitespace-pre-wrap break-all">
        {output.text}
      </pre>
    );

  return (
    <section className="flex flex-col gap-1.5">
      <div className="flex items-center gap-1">
        <h4 className="text-xs font-semibold">Output</h4>
        {output?.available && output.truncated && <span className="text-xs text-muted-foreground">(last lines)</span>}
        <span className="flex-1" />
        <Button size="icon-xs" variant="ghost" aria-label="Refresh output" title="Refresh output" onClick={refresh}>
          <RefreshCwIcon aria-hidden className={cn(loading && 'animate-spin')} />
        </Button>
        <Button size="icon-xs" variant="ghost" aria-label="Copy output" title="Copy output" disabled={text === ''} onClick={copy}>
          {copied ? <CheckIcon aria-hidden /> : <CopyIcon aria-hidden />}
        </Button>
      </div>
      {body}
    </section>
  );
}

function subAgentHeading(status: BackgroundTaskStatus): string {
  if (status === 'failed') return 'Error';
  if (status === 'waiting') return 'Waiting for';
  return 'Answer';
}

interface TaskItemProps {
  threadId: string;
  task: BackgroundTask;
  stopping: boolean;
  stopError: string | undefined;
  onStop(): void;
}

function TaskItem({ threadId, task, stopping, stopError, onStop }: TaskItemProps) {
  const [open, setOpen] = useState(false);
  const command = task.kind === 'command';
  const steps = task.recentSteps ?? [];
  const files = task.filesChanged ?? [];
  const expandable = command || steps.length > 0 || files.length > 0 || (task.kind === 'subagent' && Boolean(task.detail));
  const status = statusText[task.status];
  const KindIcon = command ? SquareTerminalIcon : BotIcon;

  return (
    <li className="flex flex-col gap-2 border-b border-border px-3 py-2.5 last:border-b-0" data-task-id={task.taskId}>
      <div className="flex items-start gap-2">
        {expandable ? (
          <button
            type="button"
            aria-expanded={open}
            aria-label={`${open ? 'Hide' : 'Show'} details of ${task.title}`}
            onClick={() => setOpen((value) => !value)}
            className="mt-0.5 flex size-5 shrink-0 items-center justify-center rounded text-muted-foreground hover:bg-accent"
          >
            <ChevronRightIcon aria-hidden className={cn('size-3.5 transition-transform', open && 'rotate-90')} />
          </button>
        ) : (
          <span role="img" aria-label={command ? 'Command' : 'Sub-agent'} className="mt-0.5 flex size-5 shrink-0 items-center justify-center text-muted-foreground">
            <KindIcon aria-hidden className="size-3.5" />
          </span>
        )}
        <div className="flex min-w-0 flex-1 flex-col gap-1">
          <div className="flex items-start gap-2">
            <span className={cn('min-w-0 flex-1 text-[13px] break-words', command && 'font-mono text-xs leading-5')}>{task.title}</span>
            <Badge tone={status.tone}>{status.label}</Badge>
          </div>
          {task.status === 'running' && task.activity && (
            <span className="flex items-center gap-1.5 text-xs text-muted-foreground">
              <Spinner className="size-3" />
              {task.activity}
            </span>
          )}
          <span className="text-[11px] text-muted-foreground">
            {`Started ${taskTime(task.startedAt)}`}
            {task.endedAt ? ` · Ended ${taskTime(task.endedAt)}` : ''}
          </span>
          {!open && task.detail && <p className="line-clamp-2 text-xs text-muted-foreground">{task.detail}</p>}
          {stopError && (
            <p role="alert" className="text-xs text-destructive">
              {stopError}
            </p>
          )}
        </div>
        {isActiveTask(task) && (
          <Button size="xs" variant="outline" aria-label={`Stop ${task.title}`} disabled={stopping} onClick={onStop}>
            {stopping ? 'Stopping…' : 'Stop'}
          </Button>
        )}
      </div>
      {open && (
        <div className="ml-7 flex flex-col gap-3">
          {steps.length > 0 && (
            <section className="flex flex-col gap-1">
              <h4 className="text-xs font-semibold">Recent steps</h4>
              <ol className="list-decimal pl-5 text-xs text-muted-foreground">
                {steps.map((step, index) => (
                  <li key={index}>{step}</li>
                ))}
              </ol>
            </section>
          )}
          {files.length > 0 && (
            <section className="flex flex-col gap-1">
              <h4 className="text-xs font-semibold">Files changed</h4>
              <ul className="font-mono text-[11px] text-muted-foreground">
                {files.map((file) => (
                  <li key={file}>{file}</li>
                ))}
              </ul>
            </section>
          )}
          {task.kind === 'subagent' && task.detail && (
            <section className="flex flex-col gap-1">
              <h4 className="text-xs font-semibold">{subAgentHeading(task.status)}</h4>
              <p className="text-xs whitespace-pre-wrap text-muted-foreground">{task.detail}</p>
            </section>
          )}
          {command && <TaskOutput threadId={threadId} task={task} open={open} />}
        </div>
      )}
    </li>
  );
}

/** The Background tab: the work the task's runs left running, with stop and output. */
export function BackgroundTasksPanel({ threadId }: { threadId: string }) {
  const { tasks, error, loading, stopping, stopErrors, refresh, stop } = useBackgroundTasks(threadId, true);
  const running = tasks?.filter(isActiveTask).length ?? 0;

  let body;
  if (!tasks && error) {
    body = (
      <div className="flex flex-col items-center gap-2 p-6 text-center text-[13px]">
        <p role="alert">{error}</p>
        <Button size="sm" variant="outline" onClick={() => void refresh()}>
          Try again
        </Button>
      </div>
    );
  } else if (!tasks) {
    body = (
      <div className="flex justify-center p-6">
        <Spinner label="Loading background tasks" />
      </div>
    );
  } else if (tasks.length === 0) {
    body = <p className="p-6 text-center text-[13px] text-muted-foreground">No background tasks.</p>;
  } else {
    body = (
      <>
        {error && (
          <p role="alert" className="border-b border-border px-3 py-2 text-xs text-destructive">
            {error}
          </p>
        )}
        <ul aria-label="Background work">
          {tasks.map((task) => (
            <TaskItem
              key={task.taskId}
              threadId={threadId}
              task={task}
              stopping={stopping.has(task.taskId)}
              stopError={stopErrors[task.taskId]}
              onStop={() => void stop(task.taskId)}
            />
          ))}
        </ul>
      </>
    );
  }

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex h-9 shrink-0 items-center gap-2 border-b border-border px-3">
        <span className="flex-1 text-xs text-muted-foreground">
          {tasks ? `${String(running)} running · ${String(tasks.length)} total` : 'Background work'}
        </span>
        <Tooltip content="Refresh">
          <Button size="icon-xs" variant="ghost" aria-label="Refresh tasks" onClick={() => void refresh()}>
            <RefreshCwIcon aria-hidden className={cn(loading && 'animate-spin')} />
          </Button>
        </Tooltip>
      </div>
      <div className="min-h-0 flex-1 overflow-y-auto">{body}</div>
    </div>
  );
}
