import { ChevronRightIcon, ExternalLinkIcon } from 'lucide-react';
import { useState } from 'react';
import { Badge, Button, cn, getPlatform, Skeleton, Switch, useCachedResource } from '../../shell';
import { Card, EmptyState, LoadError } from '../../shell/ui';
import { KIND_WORDS, ruleModeText, SCOPE_TEXTS, statusLabel, type ComponentKind, type ComponentRow, type InstalledPlugin, type PluginStatus } from './plugins';
import { pluginErrorMessage, pluginsApi } from './pluginsApi';
import { componentsKey, dropAfterSwitch, toolsKey } from './cacheKeys';
import { PluginLogo, ServerConnect } from './shared';
import { componentSwitches } from './switches';

const EMPTY: Record<ComponentKind, string> = {
  skill: 'No skills yet: they come with plugins.',
  agent: 'No agents yet: they come with plugins.',
  mcp: 'No tool servers yet: they come with plugins.',
  rule: 'No rules yet: they come with plugins.',
};

interface ComponentTabProps {
  kind: ComponentKind;
  installed: InstalledPlugin[];
  notify(tone: 'success' | 'error', message: string): void;
  onBrowse(): void;
  reloadHome(): void;
}

/** The installed components of one kind, grouped by plugin, each with its switch. */
export function ComponentTab({ kind, installed, notify, onBrowse, reloadHome }: ComponentTabProps) {
  const rows = useCachedResource<ComponentRow[]>(componentsKey(kind), (signal) => pluginsApi.components(kind, false, signal));
  // Tool servers: once listed, ask again with their tools.
  const tools = useCachedResource(kind === 'mcp' && rows.data !== undefined && !rows.loading ? toolsKey(rows.data.length) : null, (signal) => pluginsApi.components('mcp', true, signal));
  // The switches under way, by component: the newest one's position is shown until it settles.
  const [changed, setChanged] = useState<ReadonlyMap<string, boolean>>(new Map());
  const [switches] = useState(componentSwitches);

  if (rows.data === undefined) {
    if (rows.error !== null) return <LoadError title="These could not be loaded." message={pluginErrorMessage(rows.error, 'Check your connection, then try again.')} onRetry={rows.reload} />;
    return <Skeleton aria-label="Loading" className="h-40 rounded-xl" />;
  }
  if (rows.data.length === 0) {
    return (
      <EmptyState title={EMPTY[kind]}>
        <Button variant="outline" onClick={onBrowse}>Browse plugins</Button>
      </EmptyState>
    );
  }
  const withTools = (row: ComponentRow): ComponentRow => {
    const listed = tools.data?.find((t) => t.componentId === row.componentId);
    const enabled = changed.get(row.componentId) ?? row.enabled;
    return listed?.server && row.server ? { ...row, enabled, server: { ...row.server, tools: listed.server.tools } } : { ...row, enabled };
  };
  const groups = new Map<string, ComponentRow[]>();
  for (const row of rows.data) groups.set(row.plugin, [...(groups.get(row.plugin) ?? []), withTools(row)]);

  function toggle(row: ComponentRow, enabled: boolean) {
    const plugin = installed.find((p) => p.name === row.plugin);
    const id = row.componentId;
    setChanged((c) => new Map(c).set(id, enabled));
    // The newest switch settles the row: on what it asked for, or on what the service last accepted.
    const settle = (value: boolean) => {
      rows.mutate((list) => list?.map((r) => (r.componentId === id ? { ...r, enabled: value } : r)));
      setChanged((c) => {
        const next = new Map(c);
        next.delete(id);
        return next;
      });
    };
    return switches.run(
      id,
      row.enabled,
      enabled,
      async () => {
        if (!plugin) throw new Error('not installed');
        await pluginsApi.setComponent(plugin.pluginId, id, enabled);
        dropAfterSwitch();
      },
      {
        accepted: () => settle(enabled),
        refused: (current, error) => {
          settle(current);
          notify('error', pluginErrorMessage(error, `${row.name} could not be turned ${enabled ? 'on' : 'off'}.`));
        },
      },
    );
  }

  return (
    <div className="flex flex-col gap-5">
      {[...groups].map(([plugin, list]) => {
        const first = list[0];
        return (
          <section key={plugin} aria-label={first?.pluginDisplayName ?? plugin} className="flex flex-col gap-2">
            <h3 className="flex items-center gap-2 text-[13px] font-medium">
              <PluginLogo name={first?.pluginDisplayName ?? plugin} url={first?.logoUrl ?? ''} size="sm" />
              {first?.pluginDisplayName ?? plugin}
              {first && <span className="text-[12px] font-normal text-muted-foreground">{SCOPE_TEXTS[first.scope].installed}</span>}
            </h3>
            <Card className="divide-y divide-border">
              {list.map((row) => (
                <ComponentItem key={row.componentId} row={row} kind={kind} toolsListed={tools.data !== undefined} onToggle={(on) => void toggle(row, on)} notify={notify} reloadHome={() => { reloadHome(); rows.reload(); }} />
              ))}
            </Card>
          </section>
        );
      })}
    </div>
  );
}

function ComponentItem({ row, kind, toolsListed, onToggle, notify, reloadHome }: { row: ComponentRow; kind: ComponentKind; toolsListed: boolean; onToggle(on: boolean): void; notify: ComponentTabProps['notify']; reloadHome(): void }) {
  const [open, setOpen] = useState(false);
  const server = row.server;
  const status = server ? statusLabel((['ready', 'needs_connection', 'needs_variables', 'needs_admin'].includes(server.status) ? server.status : 'needs_admin') as PluginStatus) : null;
  const tools = server?.tools ?? null;
  return (
    <div className="flex flex-col gap-1.5 px-4 py-3">
      <div className="flex items-center gap-2">
        <span className={cn('text-[13px] font-medium', (row.command || kind === 'skill') && 'font-mono text-[12px]')}>{row.command || row.name}</span>
        {row.model && <Badge>{row.model}</Badge>}
        {row.rule && <Badge>{ruleModeText(row.rule)}</Badge>}
        {status && <Badge tone={status.tone}>{status.text}</Badge>}
        <span className="ml-auto flex items-center gap-2">
          {server?.status === 'needs_connection' && <ServerConnect componentId={row.componentId} serverName={row.name} size="xs" notify={notify} onSignedIn={reloadHome} />}
          {row.canToggle && <Switch checked={row.enabled} aria-label={`${row.name} ${KIND_WORDS[kind]} is ${row.enabled ? 'on' : 'off'} for you`} onCheckedChange={onToggle} />}
        </span>
      </div>
      {row.description && <p className="text-[12px] text-muted-foreground">{row.description}</p>}
      <div className="flex items-center gap-3 text-[12px]">
        {kind === 'mcp' && server?.status === 'ready' && row.enabled && (tools === null ? (
          <span className="text-muted-foreground">{toolsListed ? 'This server offers no tools.' : 'Listing tools…'}</span>
        ) : (
          <button type="button" aria-expanded={open} onClick={() => setOpen((o) => !o)} className="flex items-center gap-1 text-muted-foreground outline-none hover:text-foreground">
            <ChevronRightIcon className={cn('size-3.5 transition-transform', open && 'rotate-90')} aria-hidden />
            {`${String(tools.length)} ${tools.length === 1 ? 'tool' : 'tools'}`}
          </button>
        ))}
        {row.sourceUrl && /^https?:\/\//.test(row.sourceUrl) && (
          <button type="button" className="flex items-center gap-1 text-muted-foreground outline-none hover:text-foreground" onClick={() => void getPlatform().openExternal(row.sourceUrl).catch(() => {})}>
            <ExternalLinkIcon className="size-3" aria-hidden />
            Source
          </button>
        )}
      </div>
      {open && tools && (
        <ul className="mt-1 flex flex-col gap-1.5 border-l border-border pl-3">
          {tools.length === 0 && <li className="text-[12px] text-muted-foreground">This server offers no tools.</li>}
          {tools.map((tool) => (
            <li key={tool.name} className="text-[12px]">
              <span className="font-mono">{tool.name}</span>
              {tool.destructive && <Badge tone="warning" className="ml-2">Changes data</Badge>}
              {tool.description && <p className="text-muted-foreground">{tool.description}</p>}
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
