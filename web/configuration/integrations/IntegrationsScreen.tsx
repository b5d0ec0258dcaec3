import { ChevronDownIcon, PlusIcon, Trash2Icon, UnplugIcon } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { useStore } from 'zustand';
import {
  Badge, Button, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, DropdownMenu, DropdownMenuContent, DropdownMenuItem,
  DropdownMenuTrigger, getPlatform, Input, Skeleton, useAuth,
} from '../../shell';
import { isAdministrator } from '../shared/roles';
import { Card, ConfirmDialog, EmptyState, Field, InlineError, LoadError, relativeTimeAgo } from '../../shell/ui';
import { NoticeToast, Screen, ScreenHeader, Section } from '../shared/screen';
import { activeConnectionOf, type Connection } from '../shared/connections';
import { gitProvider, gitProviders, type GitProvider } from '../shared/gitProviders';
import { integrationsApi, type Install } from './integrationsApi';
import { BOT_FORMS, botFormComplete, createIntegrationsStore, type BotProvider, type IntegrationsHost, type IntegrationsStore } from './integrationsStore';
import { ProviderIcon } from '../shared/ProviderIcon';

const SCREEN_PATH = '/agent/integrations';
const INSTALLED_PATH = '/agent/integrations/github/installed';

function desktopHost(): IntegrationsHost {
  const platform = getPlatform();
  return {
    openExternal: platform.openExternal,
    oauthReturnUrl: platform.oauthReturnUrl,
    onOAuthReturn: platform.onOAuthReturn,
    pageReturnUrl: () => `${window.location.origin}${window.location.pathname}`,
  };
}

/** The integrations screen: git-host connections and the organisation's bots and apps. */
export function IntegrationsScreen() {
  const [store] = useState(() => createIntegrationsStore(integrationsApi, desktopHost()));
  const location = useLocation();
  const navigate = useNavigate();

  useEffect(() => {
    const state = store.getState();
    state.start();
    let replace = false;
    if (location.pathname === INSTALLED_PATH) replace = state.handleGithubInstalled(location.search);
    else if (location.search) replace = state.handleAddressReturn(location.search);
    if (replace || location.pathname === INSTALLED_PATH) void navigate(SCREEN_PATH, { replace: true });
    state.load();
    state.loadInstalls();
    return () => state.stop();
    // The address is read once, when the screen opens.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [store]);

  return <IntegrationsView store={store} />;
}

function ScreenTitle() {
  return <ScreenHeader title="Integrations" description="Connect external tools to extend your development workflow." />;
}

function IntegrationsView({ store }: { store: IntegrationsStore }) {
  const notice = useStore(store, (s) => s.notice);
  const dismiss = useStore(store, (s) => s.dismissNotice);
  return (
    <Screen label="Integrations">
      <ScreenTitle />
      <SourceControl store={store} />
      <OrganizationApps store={store} />
      <ConnectDialog store={store} />
      <GiteaDialog store={store} />
      <DisconnectDialog store={store} />
      <BotDialog store={store} />
      <RemoveInstallDialog store={store} />
      <NoticeToast notice={notice} onDismiss={dismiss} />
    </Screen>
  );
}

function SourceControl({ store }: { store: IntegrationsStore }) {
  const { connections, loading, loadError, load } = useStore(store);
  return (
    <Section title="Source Control" description="The git hosts whose repositories the agent works on.">
      {loading ? (
        <div aria-label="Loading source control integrations" aria-busy className="flex flex-col gap-2">
          {[0, 1, 2].map((i) => (
            <Skeleton key={i} className="h-[74px] rounded-xl" />
          ))}
        </div>
      ) : loadError !== null ? (
        <LoadError title="Connections could not be loaded" message={loadError} onRetry={load} />
      ) : (
        <div className="flex flex-col gap-2">
          {gitProviders.map((provider) => (
            <ProviderCard key={provider.id} provider={provider} connection={activeConnectionOf(connections, provider.id)} store={store} />
          ))}
        </div>
      )}
    </Section>
  );
}

function connectedText(provider: GitProvider, connection: Connection): string {
  const host = connection.host?.replace(/^https?:\/\//, '') || provider.publicHost || provider.label;
  return connection.login ? `Connected to ${host} as ${connection.login}` : `Connected to ${host}`;
}

function ProviderCard({ provider, connection, store }: { provider: GitProvider; connection: Connection | undefined; store: IntegrationsStore }) {
  const busy = useStore(store, (s) => s.busy);
  const { openConnect, openDisconnect } = store.getState();
  const mine = busy?.provider === provider.id;
  return (
    <Card className="flex items-center gap-4 p-4">
      <ProviderIcon provider={provider.id} />
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <h3 className="text-sm font-medium">{provider.label}</h3>
          {connection && <Badge tone="ok">Connected</Badge>}
        </div>
        <p className="mt-0.5 truncate text-[13px] text-muted-foreground">{connection ? connectedText(provider, connection) : provider.description}</p>
      </div>
      {connection ? (
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button variant="outline" size="sm" disabled={busy !== null} aria-label={`Manage ${provider.label}`}>
              {mine && busy.action === 'disconnect' ? 'Disconnecting…' : mine ? 'Connecting…' : 'Manage'}
              <ChevronDownIcon aria-hidden />
            </Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="end">
            <DropdownMenuItem variant="destructive" onSelect={() => openDisconnect(provider.id)}>
              <UnplugIcon aria-hidden />
              Disconnect
            </DropdownMenuItem>
          </DropdownMenuContent>
        </DropdownMenu>
      ) : (
        <Button variant="outline" size="sm" disabled={busy !== null} onClick={() => openConnect(provider.id)} aria-label={`Connect ${provider.label}`}>
          {mine ? 'Connecting…' : 'Connect'}
        </Button>
      )}
    </Card>
  );
}

function ConnectDialog({ store }: { store: IntegrationsStore }) {
  const provider = useStore(store, (s) => (s.connectDialog !== null && s.connectDialog !== 'gitea' ? gitProvider(s.connectDialog) : null));
  const busy = useStore(store, (s) => s.busy);
  const { closeConnect, continueConnect } = store.getState();
  const waiting = provider !== null && busy?.provider === provider.id;
  return (
    <Dialog open={provider !== null} onOpenChange={(open) => !open && closeConnect()}>
      <DialogContent>
        {provider && (
          <>
            <DialogHeader>
              <div className="flex items-center gap-3">
                <ProviderIcon provider={provider.id} size="sm" />
                <DialogTitle>{`Connect ${provider.label}`}</DialogTitle>
              </div>
              <DialogDescription>{provider.connectDescription}</DialogDescription>
            </DialogHeader>
            <div className="text-[13px]">
              <p className="font-medium">Vantorelle will be able to:</p>
              <ul className="mt-2 flex list-disc flex-col gap-1 pl-5 text-muted-foreground">
                {provider.capabilities.map((line) => (
                  <li key={line}>{line}</li>
                ))}
              </ul>
            </div>
            {waiting && <p className="text-[12px] text-muted-foreground">Finish in your browser; this dialog closes once {provider.label} sends you back.</p>}
            <DialogFooter>
              <Button variant="outline" onClick={closeConnect}>
                Cancel
              </Button>
              <Button disabled={busy !== null} onClick={() => void continueConnect()}>
                {waiting ? 'Connecting…' : 'Continue'}
              </Button>
            </DialogFooter>
          </>
        )}
      </DialogContent>
    </Dialog>
  );
}

function GiteaDialog({ store }: { store: IntegrationsStore }) {
  const open = useStore(store, (s) => s.connectDialog === 'gitea');
  return (
    <Dialog open={open} onOpenChange={(next) => !next && store.getState().closeConnect()}>
      <DialogContent>{open && <GiteaForm store={store} />}</DialogContent>
    </Dialog>
  );
}

function GiteaForm({ store }: { store: IntegrationsStore }) {
  const { busy, dialogError, giteaErrors } = useStore(store);
  const { closeConnect, connectGitea, clearGiteaError } = store.getState();
  const [server, setServer] = useState('');
  const [token, setToken] = useState('');
  const pending = busy?.provider === 'gitea';
  return (
        <form
          className="flex flex-col gap-4"
          onSubmit={(event) => {
            event.preventDefault();
            void connectGitea(server, token);
          }}
          noValidate
        >
          <DialogHeader>
            <div className="flex items-center gap-3">
              <ProviderIcon provider="gitea" size="sm" />
              <DialogTitle>Connect Gitea</DialogTitle>
            </div>
            <DialogDescription>{gitProvider('gitea').connectDescription}</DialogDescription>
          </DialogHeader>
          <Field label="Gitea server" htmlFor="gitea-server" error={giteaErrors.server}>
            <Input
              id="gitea-server"
              value={server}
              placeholder="https://gitea.example.com"
              autoComplete="url"
              aria-invalid={giteaErrors.server !== undefined}
              onChange={(event) => {
                setServer(event.target.value);
                clearGiteaError('server');
              }}
            />
          </Field>
          <Field label="Personal access token" htmlFor="gitea-token" error={giteaErrors.token}>
            <Input
              id="gitea-token"
              type="password"
              value={token}
              autoComplete="off"
              aria-invalid={giteaErrors.token !== undefined}
              onChange={(event) => {
                setToken(event.target.value);
                clearGiteaError('token');
              }}
            />
          </Field>
          <InlineError>{dialogError}</InlineError>
          <DialogFooter>
            <Button variant="outline" disabled={pending} onClick={closeConnect}>
              Cancel
            </Button>
            <Button type="submit" disabled={pending}>
              {pending ? 'Connecting…' : 'Connect'}
            </Button>
          </DialogFooter>
        </form>
  );
}

function DisconnectDialog({ store }: { store: IntegrationsStore }) {
  const provider = useStore(store, (s) => (s.disconnectDialog ? gitProvider(s.disconnectDialog) : null));
  const { busy, dialogError } = useStore(store);
  const { closeDisconnect, confirmDisconnect } = store.getState();
  const pending = busy?.action === 'disconnect';
  return (
    <ConfirmDialog
      open={provider !== null}
      title={provider ? `Disconnect ${provider.label}?` : ''}
      description="Vantorelle will lose access to repositories connected through this provider. Active agent tasks may be interrupted."
      confirmLabel={pending ? 'Disconnecting…' : 'Disconnect'}
      destructive
      busy={pending}
      error={dialogError}
      onConfirm={() => void confirmDisconnect()}
      onOpenChange={(open) => !open && closeDisconnect()}
    />
  );
}

const INSTALL_LABELS: Record<Install['provider'], string> = { github: 'GitHub app', gitlab: 'GitLab bot', gitea: 'Gitea bot' };

function installDetail(install: Install): string {
  const where = install.provider === 'github' ? `Installation ${install.externalId}` : (install.externalId.split('/')[0] ?? '');
  const added = relativeTimeAgo(install.createdAt);
  return added ? `${where} · added ${added}` : where;
}

function OrganizationApps({ store }: { store: IntegrationsStore }) {
  const { user } = useAuth();
  const admin = isAdministrator(user);
  const { installs, installsLoading, installsError, loadInstalls, startGithubInstall, openBot, openRemove } = useStore(store);
  const actions: ReactNode = admin && (
    <>
      <Button variant="outline" size="sm" onClick={() => void startGithubInstall()}>
        Install on GitHub
      </Button>
      <Button variant="outline" size="sm" onClick={() => openBot('gitlab')}>
        <PlusIcon aria-hidden />
        Add a GitLab bot
      </Button>
      <Button variant="outline" size="sm" onClick={() => openBot('gitea')}>
        <PlusIcon aria-hidden />
        Add a Gitea bot
      </Button>
    </>
  );
  return (
    <Section
      title="Organization apps"
      description={`The bots through which automations comment on pull requests and hear repository events. ${admin ? 'They act for the whole organization.' : 'An admin installs them.'}`}
    >
      {installsLoading ? (
        <Skeleton className="h-16 rounded-xl" aria-label="Loading organization apps" />
      ) : installsError !== null ? (
        <LoadError title="Organization apps could not be loaded." message={installsError} onRetry={loadInstalls} />
      ) : installs.length === 0 ? (
        <EmptyState title={`None installed yet${admin ? '' : ' — ask an admin to install the GitHub app'}.`}>{actions}</EmptyState>
      ) : (
        <>
          <Card className="divide-y divide-border">
            {installs.map((install) => (
              <div key={install.id} className="flex items-center gap-3 px-4 py-3">
                <ProviderIcon provider={install.provider} size="sm" />
                <div className="min-w-0 flex-1">
                  <p className="truncate text-[13px] font-medium">{`${INSTALL_LABELS[install.provider]} · ${install.account}`}</p>
                  <p className="truncate text-[12px] text-muted-foreground">{installDetail(install)}</p>
                </div>
                {admin && (
                  <Button variant="ghost" size="icon-sm" aria-label={`Remove ${install.account}`} onClick={() => openRemove(install)}>
                    <Trash2Icon aria-hidden />
                  </Button>
                )}
              </div>
            ))}
          </Card>
          {admin && <div className="flex flex-wrap gap-2">{actions}</div>}
        </>
      )}
    </Section>
  );
}

function BotDialog({ store }: { store: IntegrationsStore }) {
  const provider = useStore(store, (s) => s.botDialog);
  return (
    <Dialog open={provider !== null} onOpenChange={(open) => !open && store.getState().closeBot()}>
      <DialogContent>{provider && <BotForm key={provider} provider={provider} store={store} />}</DialogContent>
    </Dialog>
  );
}

function BotForm({ provider, store }: { provider: BotProvider; store: IntegrationsStore }) {
  const form = BOT_FORMS[provider];
  const { botBusy, botError } = useStore(store);
  const [server, setServer] = useState<string>(form.initialServer);
  const [space, setSpace] = useState('');
  const [token, setToken] = useState('');
  return (
    <form
      className="flex flex-col gap-4"
      onSubmit={(event) => {
        event.preventDefault();
        void store.getState().addBot(server, space, token);
      }}
    >
      <DialogHeader>
        <div className="flex items-center gap-3">
          <ProviderIcon provider={provider} size="sm" />
          <DialogTitle>{form.title}</DialogTitle>
        </div>
        <DialogDescription>{form.description}</DialogDescription>
      </DialogHeader>
      <Field label="Server" htmlFor="bot-server">
        <Input id="bot-server" value={server} placeholder={form.serverPlaceholder} onChange={(event) => setServer(event.target.value)} />
      </Field>
      <Field label={form.spaceLabel} htmlFor="bot-space">
        <Input id="bot-space" value={space} placeholder={form.spacePlaceholder} onChange={(event) => setSpace(event.target.value)} />
      </Field>
      <Field label={form.tokenLabel} htmlFor="bot-token">
        <Input id="bot-token" type="password" autoComplete="off" value={token} onChange={(event) => setToken(event.target.value)} />
      </Field>
      <InlineError>{botError}</InlineError>
      <DialogFooter>
        <Button variant="outline" disabled={botBusy} onClick={() => store.getState().closeBot()}>
          Cancel
        </Button>
        <Button type="submit" disabled={botBusy || !botFormComplete(server, space, token)}>
          {botBusy ? 'Adding…' : 'Add bot'}
        </Button>
      </DialogFooter>
    </form>
  );
}

function RemoveInstallDialog({ store }: { store: IntegrationsStore }) {
  const { removeDialog, removeBusy, removeError, closeRemove, confirmRemove } = useStore(store);
  const text = `Automations stop hearing its repositories\u2019 events and can\u2019t comment through it.${removeDialog?.provider === 'github' ? ' The app stays installed on GitHub until you uninstall it there.' : ''}`;
  return (
    <ConfirmDialog
      open={removeDialog !== null}
      title={removeDialog ? `Remove ${removeDialog.account}?` : ''}
      description={text}
      cancelLabel="Keep it"
      confirmLabel="Remove"
      destructive
      busy={removeBusy}
      error={removeError}
      onConfirm={() => void confirmRemove()}
      onOpenChange={(open) => !open && closeRemove()}
    />
  );
}
