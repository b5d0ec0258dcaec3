// The notices above a task's composer: background updates waiting for the
// agent, and what the task's plugins bring (with the servers to connect).

import { PlugIcon, RefreshCwIcon, TriangleAlertIcon, XIcon } from 'lucide-react';
import { useState } from 'react';
import { pluginContentsSummary } from '../../shell/ui/vocabulary';
import { useSignInState } from '../composer/usePlugins';
import type { ComposerPlugins } from '../composer/plugins';
import { backgroundTasksStore, CONTINUE_FAILED, useBackgroundTasksStore } from '../session/backgroundTasks';
import { taskChatDeps } from '../session/deps';
import { pluginSyncStore, usePluginSyncStore, type PluginSyncPayload } from '../session/pluginSync';
import { isObject, refusalAt, SignInButton, SignInRefusal } from '../../shell';

/** "1 background update is waiting for the agent." and the plural. */
export function backgroundNoticeText(count: number): string {
  return `${count === 1 ? '1 background update is' : `${String(count)} background updates are`} waiting for the agent.`;
}

const noticeClass = 'flex items-start gap-2.5 rounded-xl border px-3 py-2 text-[12.5px] leading-5';

export function BackgroundNotice({ threadId }: { threadId: string }) {
  const count = useBackgroundTasksStore((s) => s.waiting[threadId] ?? 0);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  if (count <= 0) return null;
  const onContinue = () => {
    setBusy(true);
    setError(null);
    taskChatDeps()
      .background.continueBackgroundWork(threadId)
      .then(() => backgroundTasksStore.getState().setWaiting(threadId, 0))
      .catch((failure: unknown) => setError(failure instanceof Error && failure.message ? failure.message : CONTINUE_FAILED))
      .finally(() => setBusy(false));
  };
  return (
    <div role="status" className={`${noticeClass} border-sky-500/30 bg-sky-500/8`}>
      <RefreshCwIcon aria-hidden className="mt-0.5 size-3.5 shrink-0 text-sky-600 dark:text-sky-300" />
      <div className="min-w-0 flex-1">
        <p>{backgroundNoticeText(count)}</p>
        {error && (
          <p role="alert" className="text-destructive">
            {error}
          </p>
        )}
      </div>
      <button type="button" disabled={busy} onClick={onContinue} className="shrink-0 rounded-md border border-border bg-background px-2 py-0.5 text-[12px] font-medium hover:bg-accent disabled:opacity-60">
        Continue
      </button>
    </div>
  );
}

const countOf = (value: unknown) => (typeof value === 'number' ? value : Array.isArray(value) ? value.length : 0);
const text = (value: unknown) => (typeof value === 'string' && value.trim() !== '' ? value.trim() : null);

export interface NotReadyServer {
  server: string;
  componentId: string | null;
  /** The user can connect it (else an admin must set it up). */
  connect: boolean;
}

/** What a plugin sync notice says: the plugins with their contents, the servers not ready, whether it is an old copy. */
export function readPluginNotice(payload: PluginSyncPayload): { summary: string; notReady: NotReadyServer[]; stale: boolean } {
  const plugins = payload.plugins.filter(isObject);
  const names = plugins.map((p) => text(p.displayName) ?? text(p.name)).filter((n): n is string => n !== null);
  const counts = pluginContentsSummary({
    skills: plugins.reduce((n, p) => n + countOf(p.skills), 0),
    agents: plugins.reduce((n, p) => n + countOf(p.agents), 0),
    rules: plugins.reduce((n, p) => n + countOf(p.rules), 0),
    servers: plugins.reduce((n, p) => n + countOf(p.servers), 0),
  });
  const notReady = payload.notReady.filter(isObject).flatMap((entry): NotReadyServer[] => {
    const server = text(entry.server) ?? text(entry.serverName) ?? text(entry.name);
    if (!server) return [];
    const setup = text(entry.setup) ?? text(entry.status) ?? text(entry.reason) ?? '';
    return [{ server, componentId: text(entry.componentId), connect: setup === 'connect' || setup === 'needs_connection' }];
  });
  return { summary: [`Plugins: ${names.join(', ')}`, counts].filter((part) => part !== '' && part !== 'Plugins: ').join(' · '), notReady, stale: payload.stale === true };
}

/** Where the plugin notice's Connects sit, for a refusal of one to show beside it. */
const NOTICE = 'plugin-notice';

export function PluginNotice({ threadId, plugins }: { threadId: string; plugins: ComposerPlugins | null }) {
  const entry = usePluginSyncStore((s) => s.byThread[threadId]);
  const dismissed = usePluginSyncStore((s) => s.dismissed[threadId] === true);
  const connected = usePluginSyncStore((s) => s.connected[threadId]);
  const signIn = useSignInState(plugins);
  const [error, setError] = useState<string | null>(null);
  if (!entry || dismissed) return null;
  const notice = readPluginNotice(entry.payload);
  const waiting = notice.notReady.filter((s) => !s.componentId || !(connected ?? []).includes(s.componentId));
  if (!entry.changed && waiting.length === 0) return null;
  const connect = (server: NotReadyServer) => {
    if (!plugins || !server.componentId) return;
    const id = server.componentId;
    setError(null);
    void plugins.connect(id, server.server, NOTICE).then((outcome) => {
      switch (outcome.kind) {
        case 'connected':
          pluginSyncStore.getState().markConnected(threadId, id);
          return;
        case 'failed':
          setError(outcome.message);
          return;
        case 'busy':
        case 'stopped':
          // A Connect refused says why beside itself (`refusalAt`); a Cancel needs no word.
          return;
      }
    });
  };
  return (
    <div role="status" aria-label="Plugins" className={`${noticeClass} border-border bg-muted/50`}>
      <PlugIcon aria-hidden className="mt-0.5 size-3.5 shrink-0 text-muted-foreground" />
      <div className="min-w-0 flex-1">
        {notice.summary && <p>{notice.summary}</p>}
        {notice.stale && <p className="text-muted-foreground">This is the last copy we have: the plugin service could not be reached.</p>}
        {waiting.map((server) => {
          // A Connect pressed while another server's sign-in waits: why nothing happened, while it does.
          const refusal = server.componentId ? refusalAt(signIn, NOTICE, server.componentId) : null;
          return (
            <p key={server.server} className="mt-1 flex flex-wrap items-center gap-x-2 gap-y-1">
              <TriangleAlertIcon aria-hidden className="size-3.5 text-amber-600 dark:text-amber-300" />
              {server.connect ? (
                <>
                  <span>{`${server.server} needs you to connect before the agent can use it`}</span>
                  {plugins && server.componentId && (
                    <SignInButton
                      size="xs"
                      phase={signIn.componentId === server.componentId ? signIn.phase : 'idle'}
                      label={`Connect ${server.server}`}
                      onConnect={() => connect(server)}
                      onCancel={plugins.cancelSignIn}
                    />
                  )}
                  {plugins && refusal && <SignInRefusal message={refusal} onCancel={plugins.cancelSignIn} />}
                </>
              ) : (
                <span>{`${server.server} is waiting for an admin to set it up`}</span>
              )}
            </p>
          );
        })}
        {error && (
          <p role="alert" className="text-destructive">
            {error}
          </p>
        )}
      </div>
      <button
        type="button"
        aria-label="Dismiss plugins"
        title="Dismiss plugins"
        onClick={() => pluginSyncStore.getState().dismiss(threadId)}
        className="shrink-0 rounded p-0.5 text-muted-foreground hover:bg-accent hover:text-foreground"
      >
        <XIcon aria-hidden className="size-3.5" />
      </button>
    </div>
  );
}
