// "On this computer": the MCP servers local tasks may use, from the user's file and each linked
// folder's own, with their live state, the folder's trust, and the two ways to edit them.
import { CheckIcon, CodeIcon, FileJsonIcon, GlobeIcon, LogInIcon, MoreHorizontalIcon, PlusIcon, RefreshCwIcon, ServerIcon, ShieldAlertIcon, TerminalIcon } from 'lucide-react';
import { useCallback, useEffect, useRef, useState } from 'react';
import {
  Badge,
  Button,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
  getPlatform,
  latestLoad,
  resourceCache,
  resourceKeys,
  Switch,
  thisSession,
  useLocalFoldersStore,
  type BadgeTone,
} from '../../shell';
import { Card, ConfirmDialog, EmptyState, LoadError, Select } from '../../shell/ui';
import { localMcpAvailable } from '../shared/localMcp';
import { NoticeToast, useNotice } from '../shared/screen';
import {
  localMcpApi,
  mcpErrorText,
  mergeKept,
  NOT_AVAILABLE,
  SignInCancelled,
  stateBadge,
  type McpFolder,
  type McpListing,
  type McpServer,
  type Tone,
} from './localMcpApi';
import { McpFileEditorSheet } from './McpFileEditorSheet';
import { McpOAuthSheet } from './McpOAuthSheet';
import { McpServerDialog } from './McpServerDialog';

export const HEADER = 'MCP servers for local tasks, the same ones vantorelle mcp lists. Cloud threads don’t use them.';
export const FOOTNOTE =
  'Changes reach new local tasks, and tasks you open again. A server’s tools are named mcp__<name>__<tool>; in manual mode each call asks first.';
const EMPTY = 'No MCP servers on this computer yet. Add one, or edit mcp.json.';

const SOURCE_LABEL: Record<McpServer['source'], string> = { user: 'Global', project: 'This folder', options: 'In code' };
const TONE: Record<Tone, BadgeTone> = { ok: 'ok', bad: 'error', warning: 'warning', idle: 'idle' };

const mcpKeys = resourceKeys('mcp');
/** The last checked listing of the user's own servers (no folder) or of one folder's. */
export const cacheKey = (folder: McpFolder) => (folder === null ? mcpKeys.key('user') : mcpKeys.key('folder', folder));

/** Whether the listing offers "Sign in": an enabled OAuth server not signed in, or refused. */
export const offersSignIn = (s: Pick<McpServer, 'oauth' | 'enabled' | 'state'>) => s.oauth !== null && s.enabled && (!s.oauth.signedIn || s.state === 'unauthorized');

/** Servers reached at a URL (HTTP and SSE) may sign in with OAuth, so they have OAuth settings. */
const atUrl = (transport: McpServer['transport']) => transport === 'http' || transport === 'sse';

/** A server's name within the scope it is listed in. */
const scopedName = (folder: McpFolder, name: string) => JSON.stringify([folder, name]);

const folderName = (path: string, name?: string) => name ?? path.split('/').filter(Boolean).pop() ?? path;

function TransportIcon({ transport }: { transport: McpServer['transport'] }) {
  const Icon = transport === 'stdio' ? TerminalIcon : atUrl(transport) ? GlobeIcon : ServerIcon;
  return <Icon className="size-4 text-muted-foreground" aria-hidden />;
}

/** The section, or the app's reason when it cannot be shown. */
export function LocalMcpScreen() {
  if (!localMcpAvailable()) return <p className="text-[13px] text-muted-foreground">{NOT_AVAILABLE}</p>;
  return <LocalMcpServers />;
}

export function LocalMcpServers() {
  const folders = useLocalFoldersStore((s) => s.folders);
  const loadFolders = useLocalFoldersStore((s) => s.load);
  const foldersLoaded = useLocalFoldersStore((s) => s.loaded);
  const [folder, setFolder] = useState<McpFolder>(null);
  const [listing, setListing] = useState<McpListing | undefined>(() => resourceCache.get<McpListing>(cacheKey(null)));
  const [error, setError] = useState<string | null>(null);
  const [checking, setChecking] = useState(false);
  const [editingFile, setEditingFile] = useState(false);
  const [dialog, setDialog] = useState<{ server: McpServer | null } | null>(null);
  const [removing, setRemoving] = useState<McpServer | null>(null);
  const [askTrust, setAskTrust] = useState(false);
  const [oauthSheet, setOauthSheet] = useState<McpServer | null>(null);
  // A sign-in and its outcome belong to the scope it ran in: the runtime finds the server by its
  // name there, and another scope may give that name to another entry.
  const [signingIn, setSigningIn] = useState<{ folder: McpFolder; name: string; abort: AbortController } | null>(null);
  const [needsClient, setNeedsClient] = useState<ReadonlySet<string>>(new Set());
  const signInRef = useRef(false);
  const { notice, show, dismiss } = useNotice();

  useEffect(() => {
    if (!foldersLoaded) void loadFolders();
  }, [foldersLoaded, loadFolders]);

  const choose = (next: McpFolder) => {
    setFolder(next);
    setListing(resourceCache.get<McpListing>(cacheKey(next)));
    setError(null);
  };
  const chosen = folders.find((f) => f.path === folder);
  const chosenName = chosen ? folderName(chosen.path, chosen.name) : null;

  // Two series of loads: quick listings (on entry, on focus) and checks that connect (on entry, on
  // Check, after a sign-in). A check overtakes the listings begun before it; a listing does not
  // overtake a check, whose result is kept in the cache and shown when it comes.
  const [listings] = useState(latestLoad);
  const [checks] = useState(latestLoad);
  const chosenFolder = useRef(folder);
  useEffect(() => {
    chosenFolder.current = folder;
  }, [folder]);
  const load = useCallback(
    async (connect: boolean) => {
      const key = cacheKey(folder);
      // A load begun for a folder no longer chosen (a sign-in that ends later) shows nothing; one
      // begun in a session that has ended since is the old account's, kept and shown nowhere.
      const inSession = thisSession();
      const shown = (next: McpListing) => {
        if (chosenFolder.current !== folder || !inSession()) return;
        setListing(next);
        setError(null);
      };
      const failed = (e: unknown) => {
        if (chosenFolder.current === folder && inSession()) setError(mcpErrorText(e, 'The servers could not be read.'));
      };
      if (!connect) {
        await listings.run(() => localMcpApi.list(folder, false), { apply: (fresh) => shown(mergeKept(fresh, resourceCache.get<McpListing>(key))), fail: failed });
        return;
      }
      listings.supersede();
      setChecking(true);
      await checks.run(() => localMcpApi.list(folder, true), {
        apply: (fresh) => {
          if (!inSession()) return;
          resourceCache.set(key, fresh);
          shown(fresh);
        },
        fail: failed,
        // The newest check lowers the mark; another folder's lowered it already.
        settle: (current) => {
          if (current) setChecking(false);
        },
      });
    },
    [folder, listings, checks],
  );

  const refresh = useCallback(async () => {
    await load(false);
    await load(true);
  }, [load]);

  useEffect(() => {
    // Started from a callback, so the listing's own states are set after this render.
    void Promise.resolve().then(refresh);
    const onFocus = () => void load(false);
    window.addEventListener('focus', onFocus);
    return () => {
      window.removeEventListener('focus', onFocus);
      // Another folder (or leaving the screen): what was asked for this one is not shown.
      listings.supersede();
      checks.supersede();
      setChecking(false);
    };
  }, [folder, load, refresh, listings, checks]);

  const act = async (work: () => Promise<unknown>, failure: string, success?: string) => {
    try {
      await work();
      if (success) show({ tone: 'success', message: success });
    } catch (e) {
      show({ tone: 'error', message: mcpErrorText(e, failure) === failure ? failure : `${failure} ${mcpErrorText(e, '')}` });
    }
    await refresh();
  };

  const signingInto = (name: string) => signingIn !== null && signingIn.folder === folder && signingIn.name === name;
  const forgetNeedsClient = (name: string) => setNeedsClient((old) => new Set([...old].filter((k) => k !== scopedName(folder, name))));

  // One sign-in at a time: the runtime listens for the browser's return until it comes or is cancelled.
  const signIn = async (name: string) => {
    if (signInRef.current) return;
    signInRef.current = true;
    const abort = new AbortController();
    setSigningIn({ folder, name, abort });
    try {
      await localMcpApi.signIn(folder, name, (url) => getPlatform().openExternal(url), abort.signal);
      show({ tone: 'success', message: `Signed in to ${name}. Its tools reach your next local task.` });
      await load(true);
    } catch (e) {
      if (e instanceof SignInCancelled) return;
      const text = mcpErrorText(e, '');
      if (/dynamic client registration/i.test(text)) {
        setNeedsClient((old) => new Set([...old, scopedName(folder, name)]));
        show({ tone: 'error', message: `${name} does not let the app register itself: give it your own OAuth client (OAuth settings).` });
      } else {
        show({ tone: 'error', message: text || `The sign-in to ${name} did not finish.` });
      }
    } finally {
      signInRef.current = false;
      setSigningIn(null);
    }
  };
  useEffect(() => () => signingIn?.abort.abort(), [signingIn]);

  const servers = listing?.servers ?? [];
  // The folder's own servers that wait for trust: its commands, and addresses it would send this
  // computer's values (`${VAR}`, saved secrets) to.
  const waiting = folder !== null && listing !== undefined && !listing.workspaceTrusted ? servers.filter((s) => s.source === 'project' && s.state === 'untrusted') : [];
  const untrusted = waiting.length > 0;
  const waitingCommands = waiting.some((s) => s.transport === 'stdio');

  return (
    <div className="flex flex-col gap-4" data-testid="local-mcp">
      <p className="text-[13px] text-muted-foreground">{HEADER}</p>
      <div className="flex flex-wrap items-center gap-2">
        <Select aria-label="Which servers" value={folder ?? ''} onChange={(e) => choose(e.target.value === '' ? null : e.target.value)} className="w-56">
          <option value="">Global (every folder)</option>
          {folders.map((f) => (
            <option key={f.path} value={f.path}>
              {folderName(f.path, f.name)}
            </option>
          ))}
        </Select>
        <div className="ml-auto flex gap-2">
          <Button variant="outline" size="sm" onClick={() => setEditingFile(true)}>
            <FileJsonIcon aria-hidden />
            Edit mcp.json
          </Button>
          <Button variant="outline" size="sm" disabled={checking} onClick={() => void load(true)}>
            <RefreshCwIcon aria-hidden className={checking ? 'animate-spin' : undefined} />
            {checking ? 'Checking…' : 'Check'}
          </Button>
          <Button size="sm" onClick={() => setDialog({ server: null })}>
            <PlusIcon aria-hidden />
            Add server
          </Button>
        </div>
      </div>

      {untrusted && chosenName !== null && (
        <div role="alert" className="flex flex-wrap items-start gap-3 rounded-xl border border-amber-500/40 bg-amber-500/10 p-4 text-[13px]">
          <ShieldAlertIcon className="mt-0.5 size-4 shrink-0 text-amber-600" aria-hidden />
          <p className="min-w-0 flex-1">
            {waitingCommands
              ? `${chosenName}’s own MCP file names commands to run on this computer. They stay off until you trust this folder: do it only if you trust everyone who can change it.`
              : `${chosenName}’s own MCP file sends values of this computer to servers it names. They stay off until you trust this folder: do it only if you trust everyone who can change it.`}
          </p>
          <Button size="sm" variant="outline" onClick={() => setAskTrust(true)}>
            Trust this folder…
          </Button>
        </div>
      )}

      {listing?.problems.map((p) => (
        <p key={`${p.file}:${p.server ?? ''}:${p.message}`} role="alert" className="text-[12px] text-destructive">
          {p.file}: {p.server ? `${p.server}: ` : ''}
          {p.message}
        </p>
      ))}

      {listing === undefined && error !== null && <LoadError title="The servers could not be read." message={error} onRetry={() => void refresh()} />}
      {listing === undefined && error === null && <div aria-label="Loading MCP servers" aria-busy className="h-24 animate-pulse rounded-xl bg-muted" />}
      {listing !== undefined && servers.length === 0 && <EmptyState icon={<ServerIcon />} title={EMPTY} />}
      {servers.length > 0 && (
        <Card className="divide-y divide-border">
          {servers.map((s) => {
            const badge = stateBadge(s);
            const inCode = s.source === 'options';
            return (
              <div key={`${s.source}:${s.name}`} className="flex items-center gap-3 px-4 py-3" data-testid={`mcp-server-${s.name}`}>
                <TransportIcon transport={s.transport} />
                <div className="min-w-0 flex-1">
                  <div className="flex flex-wrap items-center gap-2">
                    <span className="text-[13px] font-medium">{s.name}</span>
                    <span className="text-[12px] text-muted-foreground">
                      {SOURCE_LABEL[s.source]}
                      {s.transport ? ` · ${s.transport}` : ''}
                    </span>
                  </div>
                  <p className="truncate font-mono text-[12px] text-muted-foreground" title={s.target}>
                    {s.description ?? s.target}
                  </p>
                </div>
                {s.oauth?.signedIn === true && s.state !== 'unauthorized' && <Badge tone="idle">Signed in</Badge>}
                <Badge tone={TONE[badge.tone]} title={badge.text} className="max-w-[16rem] truncate">
                  {badge.tone === 'ok' && <CheckIcon className="size-3" aria-hidden />}
                  {badge.short}
                </Badge>
                {!inCode && signingInto(s.name) && (
                  <Button size="sm" variant="outline" onClick={() => signingIn?.abort.abort()}>
                    Cancel
                  </Button>
                )}
                {!inCode && !signingInto(s.name) && needsClient.has(scopedName(folder, s.name)) && (
                  <Button size="sm" variant="outline" onClick={() => setOauthSheet(s)}>
                    Set it up
                  </Button>
                )}
                {!inCode && !signingInto(s.name) && !needsClient.has(scopedName(folder, s.name)) && offersSignIn(s) && (
                  <Button size="sm" variant="outline" disabled={signingIn !== null} onClick={() => void signIn(s.name)}>
                    <LogInIcon aria-hidden />
                    Sign in
                  </Button>
                )}
                {!inCode && (
                  <>
                    <Switch
                      checked={s.enabled}
                      aria-label={`${s.name} is ${s.enabled ? 'on' : 'off'} for local tasks`}
                      onCheckedChange={(on) => void act(() => localMcpApi.setEnabled(folder, s.name, on), `${s.name} could not be turned ${on ? 'on' : 'off'}.`)}
                    />
                    <DropdownMenu>
                      <DropdownMenuTrigger asChild>
                        <Button variant="ghost" size="icon" aria-label={`More for ${s.name}`}>
                          <MoreHorizontalIcon aria-hidden />
                        </Button>
                      </DropdownMenuTrigger>
                      <DropdownMenuContent align="end">
                        <DropdownMenuItem onSelect={() => setDialog({ server: s })}>Edit…</DropdownMenuItem>
                        {atUrl(s.transport) && (
                          <DropdownMenuItem onSelect={() => setOauthSheet(s)}>OAuth settings</DropdownMenuItem>
                        )}
                        {s.oauth?.signedIn === true && (
                          <DropdownMenuItem onSelect={() => void act(() => localMcpApi.signOut(folder, s.name), `${s.name} could not be signed out.`)}>Sign out</DropdownMenuItem>
                        )}
                        <DropdownMenuSeparator />
                        <DropdownMenuItem variant="destructive" onSelect={() => setRemoving(s)}>
                          Remove…
                        </DropdownMenuItem>
                      </DropdownMenuContent>
                    </DropdownMenu>
                  </>
                )}
                {inCode && <CodeIcon className="size-4 text-muted-foreground" aria-label="In code" />}
              </div>
            );
          })}
        </Card>
      )}
      <p className="text-[12px] text-muted-foreground">{FOOTNOTE}</p>

      {editingFile && (
      <McpFileEditorSheet
        open
        folder={folder}
        untrustedFolder={untrusted ? chosenName : null}
        onClose={() => setEditingFile(false)}
        onSaved={(message) => {
          show({ tone: 'success', message });
          void refresh();
        }}
      />
      )}
      {dialog !== null && (
      <McpServerDialog
        open
        folder={folder}
        folderName={chosenName}
        server={dialog.server}
        onClose={() => setDialog(null)}
        onDone={(message, name, options) => {
          setDialog(null);
          show({ tone: options?.failed ? 'error' : 'success', message });
          if (options?.signIn) {
            forgetNeedsClient(name);
            void signIn(name).then(refresh);
          } else {
            void refresh();
          }
        }}
      />
      )}
      {oauthSheet !== null && (
        <McpOAuthSheet
          folder={folder}
          server={oauthSheet}
          onClose={() => setOauthSheet(null)}
          onSaved={(message) => {
            const name = oauthSheet.name;
            setOauthSheet(null);
            forgetNeedsClient(name);
            show({ tone: 'success', message });
            void signIn(name).then(refresh);
          }}
        />
      )}
      <ConfirmDialog
        open={removing !== null}
        title="Remove?"
        description={removing ? `${removing.name} is removed from ${removing.file ?? 'its file'}.` : ''}
        confirmLabel="Remove"
        destructive
        onConfirm={() => {
          const s = removing;
          setRemoving(null);
          if (s) void act(() => localMcpApi.remove(folder, s), `${s.name} could not be removed.`);
        }}
        onOpenChange={(next) => !next && setRemoving(null)}
      />
      <ConfirmDialog
        open={askTrust}
        title={`Trust ${chosenName ?? 'this folder'}`}
        description="Its own MCP file's commands then start on this computer for local tasks."
        confirmLabel={`Trust ${chosenName ?? 'this folder'}`}
        onConfirm={() => {
          setAskTrust(false);
          void act(() => localMcpApi.trustWorkspace(folder), 'The folder could not be trusted.');
        }}
        onOpenChange={(next) => !next && setAskTrust(false)}
      />
      <NoticeToast notice={notice} onDismiss={dismiss} />
    </div>
  );
}
