import { BadgeCheckIcon, ExternalLinkIcon } from 'lucide-react';
import { useState } from 'react';
import { Link } from 'react-router';
import { Badge, Button, getPlatform, Skeleton, useCachedResource } from '../../shell';
import { Card, ConfirmDialog, LoadError, relativeTimeAgo } from '../../shell/ui';
import { Fact, NoticeToast, Screen, Section, useNotice } from '../shared/screen';
import { ScopeDialog } from './Marketplace';
import { addedByText, countsText, installNotice, offeredScopes, SCOPE_TEXTS, serverSetupLabel, statusLabel, uninstallText, type ComponentKind, type PluginScope } from './plugins';
import { pluginErrorMessage, pluginsApi } from './pluginsApi';
import { dropAfterInstall, pluginKey } from './cacheKeys';
import { PluginLogo, ServerConnect } from './shared';

const GROUPS: { kind: ComponentKind; title: string }[] = [
  { kind: 'agent', title: 'Agents' },
  { kind: 'skill', title: 'Skills' },
  { kind: 'rule', title: 'Rules' },
  { kind: 'mcp', title: 'Tool servers' },
];

/** One plugin: what it brings, and installing or uninstalling it by scope. */
export function PluginPage({ pluginId }: { pluginId: string }) {
  const data = useCachedResource(pluginKey(pluginId), async (signal) => {
    const [plugin, status] = await Promise.all([pluginsApi.plugin(pluginId, signal), pluginsApi.status(signal)]);
    return { plugin, status };
  });
  const { notice, show, dismiss } = useNotice();
  const [scopeDialog, setScopeDialog] = useState(false);
  const [uninstall, setUninstall] = useState<PluginScope | null>(null);
  const [busy, setBusy] = useState(false);

  if (data.data === undefined) {
    return (
      <Screen>
        <Link to="/agent/customize" className="w-fit text-[12px] text-muted-foreground hover:text-foreground">← Customize</Link>
        {data.error !== null ? <LoadError title="This plugin could not be loaded." message={pluginErrorMessage(data.error, 'Check your connection, then try again.')} onRetry={data.reload} /> : <Skeleton aria-label="Loading plugin" className="h-64 rounded-xl" />}
      </Screen>
    );
  }
  const { plugin, status } = data.data;
  const install = plugin.install;
  const notify = (tone: 'success' | 'error', message: string) => show({ tone, message });
  const connectServer = install?.servers.find((server) => server.setup === 'connect' && server.connection?.status !== 'active');
  const uninstallScopes: PluginScope[] = install
    ? [
        ...(install.removable ? [install.scope] : []),
        ...(!install.removable && install.scope === 'team' && status.canInstallForTeam ? ['team' as const] : []),
        ...(!install.removable && install.scope === 'org' && status.canInstallForOrg ? ['org' as const] : []),
      ]
    : [];

  async function doInstall(scope: PluginScope) {
    setBusy(true);
    try {
      await pluginsApi.install(plugin.id, scope);
      dropAfterInstall();
      notify('success', installNotice(plugin.displayName, scope));
      data.reload();
    } catch (error) {
      notify('error', pluginErrorMessage(error, `${plugin.displayName} could not be installed.`));
    } finally {
      setBusy(false);
    }
  }

  async function doUninstall(scope: PluginScope) {
    setBusy(true);
    try {
      await pluginsApi.uninstall(plugin.id, scope);
      dropAfterInstall();
      notify('success', `${plugin.displayName} uninstalled.`);
      setUninstall(null);
      data.reload();
    } catch (error) {
      setUninstall(null);
      notify('error', pluginErrorMessage(error, `${plugin.displayName} could not be uninstalled.`));
    } finally {
      setBusy(false);
    }
  }

  const statusText = install ? statusLabel(install.status) : null;
  const serverSetup = (componentId: string) => install?.servers.find((s) => s.componentId === componentId);
  return (
    <Screen>
      <Link to="/agent/customize" className="w-fit text-[12px] text-muted-foreground hover:text-foreground">← Customize</Link>
      <header className="flex flex-wrap items-start gap-4">
        <PluginLogo name={plugin.displayName} url={plugin.logoUrl} size="lg" />
        <div className="min-w-0 flex-1">
          <h1 className="flex items-center gap-2 text-xl font-semibold tracking-tight">
            {plugin.displayName}
            {plugin.verified && <BadgeCheckIcon className="size-5 text-sky-500" aria-label="Verified" />}
          </h1>
          <p className="mt-0.5 text-[12px] text-muted-foreground">{`${plugin.name}${plugin.latestVersion ? ` · v${plugin.latestVersion.version}` : ''}`}</p>
          {plugin.summary && <p className="mt-2 text-[13px]">{plugin.summary}</p>}
          <div className="mt-2 flex flex-wrap items-center gap-1.5">
            {plugin.categories.map((category) => <Badge key={category.slug}>{category.name}</Badge>)}
            {/^https?:\/\//.test(plugin.repositoryUrl) && (
              <Button variant="link" size="xs" onClick={() => void getPlatform().openExternal(plugin.repositoryUrl).catch(() => {})}>
                <ExternalLinkIcon aria-hidden />
                Repository
              </Button>
            )}
          </div>
        </div>
        <div className="flex flex-col items-end gap-2">
          {install ? (
            <>
              <div className="flex items-center gap-2">
                {statusText && <Badge tone={statusText.tone}>{statusText.text}</Badge>}
                {addedByText(install) && <span className="text-[12px] text-muted-foreground">{addedByText(install)}</span>}
              </div>
              <div className="flex flex-wrap justify-end gap-2">
                {connectServer && (
                  <ServerConnect componentId={connectServer.componentId} serverName={connectServer.serverName} label={`Connect ${connectServer.serverName}`} notify={notify} onSignedIn={data.reload} />
                )}
                {uninstallScopes.map((scope) => (
                  <Button key={scope} variant="outline" size="sm" disabled={busy} onClick={() => setUninstall(scope)}>
                    {install.removable ? 'Uninstall' : scope === 'team' ? 'Uninstall for team' : 'Uninstall for organization'}
                  </Button>
                ))}
              </div>
            </>
          ) : (
            <Button disabled={busy} onClick={() => (offeredScopes(status).length === 1 ? void doInstall('user') : setScopeDialog(true))}>
              {busy ? 'Installing…' : 'Install'}
            </Button>
          )}
        </div>
      </header>

      <dl className="grid grid-cols-2 gap-4 rounded-xl border border-border p-4 text-[13px] sm:grid-cols-4">
        <Fact label="Latest version">{plugin.latestVersion ? `v${plugin.latestVersion.version}` : '—'}</Fact>
        <Fact label="Brings">{countsText(plugin.counts) || '—'}</Fact>
        <Fact label="Updated">{relativeTimeAgo(plugin.updatedAt) || '—'}</Fact>
        <Fact label="Your install">{install ? SCOPE_TEXTS[install.scope].installed : 'Not installed'}</Fact>
      </dl>

      {plugin.description && <p className="text-[13px] leading-relaxed whitespace-pre-line">{plugin.description}</p>}

      {GROUPS.map(({ kind, title }) => {
        const list = plugin.components.filter((c) => c.kind === kind);
        if (list.length === 0) return null;
        return (
          <Section key={kind} title={title}>
            <Card className="divide-y divide-border">
              {list.map((component) => {
                const setup = kind === 'mcp' ? serverSetup(component.componentId) : undefined;
                const label = setup ? (setup.setup === 'connect' && setup.connection?.status === 'active' ? serverSetupLabel('none') : serverSetupLabel(setup.setup)) : null;
                return (
                  <div key={component.componentId} className="flex items-start gap-3 px-4 py-3">
                    <div className="min-w-0 flex-1">
                      <p className="text-[13px] font-medium">{component.name}</p>
                      {component.description && <p className="text-[12px] text-muted-foreground">{component.description}</p>}
                    </div>
                    {label && <Badge tone={label.tone}>{label.text}</Badge>}
                  </div>
                );
              })}
            </Card>
          </Section>
        );
      })}

      <ScopeDialog item={scopeDialog ? plugin : null} status={status} onClose={() => setScopeDialog(false)} onInstall={(_, scope) => { setScopeDialog(false); void doInstall(scope); }} />
      <ConfirmDialog
        open={uninstall !== null}
        title={`Uninstall ${plugin.displayName}?`}
        description={uninstall ? uninstallText(uninstall, (install?.servers.length ?? 0) > 0) : ''}
        confirmLabel={busy ? 'Uninstalling…' : 'Uninstall'}
        destructive
        busy={busy}
        onConfirm={() => uninstall && void doUninstall(uninstall)}
        onOpenChange={(open) => !open && !busy && setUninstall(null)}
      />
      <NoticeToast notice={notice} onDismiss={dismiss} />
    </Screen>
  );
}

