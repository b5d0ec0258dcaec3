import { PackageIcon, SearchIcon, StarIcon } from 'lucide-react';
import { useState } from 'react';
import { Link } from 'react-router';
import { Badge, Button, cn, Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle, Input, Skeleton, useCachedResource } from '../../shell';
import { Card, LoadError } from '../../shell/ui';
import { Section } from '../shared/screen';
import { useDebounced } from '../shared/timers';
import { installedGroups, marketplaceView, mergeCatalog } from './marketplace';
import { addedByText, countsText, installNotice, offeredScopes, SCOPE_TEXTS, serverNeedingSignIn, statusLabel, type CatalogItem, type CatalogPage, type InstalledPlugin, type PluginScope, type PluginsStatus } from './plugins';
import { pluginErrorMessage, pluginsApi } from './pluginsApi';
import { catalogKey, dropAfterInstall } from './cacheKeys';
import { PluginLogo, ServerConnect, type Home } from './shared';

export const pluginPath = (id: string) => `/agent/customize/plugins/${encodeURIComponent(id)}`;

interface MarketplaceProps {
  home: Home;
  notify(tone: 'success' | 'error', message: string): void;
  reloadHome(): void;
}

/** The Plugins tab: what is installed, featured plugins and the rest of the marketplace. */
export function Marketplace({ home, notify, reloadHome }: MarketplaceProps) {
  const [query, setQuery] = useState('');
  const search = useDebounced(query, 300);
  // The plugins being installed, held here so that a new search keeps their marks.
  const [installing, setInstalling] = useState<ReadonlySet<string>>(new Set());

  async function install(item: CatalogItem, scope: PluginScope) {
    setInstalling((ids) => new Set(ids).add(item.id));
    try {
      await pluginsApi.install(item.id, scope);
      dropAfterInstall();
      reloadHome();
      notify('success', installNotice(item.displayName, scope));
    } catch (error) {
      notify('error', pluginErrorMessage(error, `${item.displayName} could not be installed.`));
    } finally {
      // The mark falls with the install's end, whichever way it ended.
      setInstalling((ids) => {
        const next = new Set(ids);
        next.delete(item.id);
        return next;
      });
    }
  }

  return (
    <div className="flex flex-col gap-8">
      <div className="relative">
        <SearchIcon aria-hidden className="pointer-events-none absolute top-1/2 left-2.5 size-3.5 -translate-y-1/2 text-muted-foreground" />
        <Input className="pl-8" value={query} placeholder="Search plugins" aria-label="Search plugins" onChange={(event) => setQuery(event.target.value)} />
      </div>
      <Installed home={home} notify={notify} reloadHome={reloadHome} />
      <Catalog key={search} search={search} home={home} installing={installing} onInstall={(item, scope) => void install(item, scope)} />
    </div>
  );
}

function Installed({ home, notify, reloadHome }: MarketplaceProps) {
  const groups = installedGroups(home.installed);
  return (
    <Section title={`Installed (${String(home.installed.length)})`}>
      {groups.length === 0 ? (
        <p className="text-[13px] text-muted-foreground">No plugins yet. Install one from the marketplace below.</p>
      ) : (
        <div className="flex flex-col gap-4">
          {groups.map((group) => (
            <div key={group.scope} className="flex flex-col gap-2">
              <h3 className="text-[12px] font-medium text-muted-foreground">{SCOPE_TEXTS[group.scope].heading}</h3>
              <div className="grid gap-2 md:grid-cols-2">
                {group.plugins.map((plugin) => (
                  <InstalledCard key={plugin.pluginId} plugin={plugin} notify={notify} reloadHome={reloadHome} />
                ))}
              </div>
            </div>
          ))}
        </div>
      )}
    </Section>
  );
}

function InstalledCard({ plugin, notify, reloadHome }: { plugin: InstalledPlugin; notify: MarketplaceProps['notify']; reloadHome(): void }) {
  const status = statusLabel(plugin.status);
  const server = serverNeedingSignIn(plugin);
  return (
    <Card className="flex items-center gap-3 p-3">
      <PluginLogo name={plugin.displayName} url={plugin.logoUrl} />
      <div className="min-w-0 flex-1">
        <Link to={pluginPath(plugin.pluginId)} className="text-[13px] font-medium outline-none hover:underline focus-visible:underline">
          {plugin.displayName}
        </Link>
        <p className="mt-0.5 flex items-center gap-2 text-[12px] text-muted-foreground">
          {plugin.status === 'ready' ? <span>{addedByText(plugin) ?? 'Ready'}</span> : <Badge tone={status.tone}>{status.text}</Badge>}
        </p>
      </div>
      {server && <ServerConnect componentId={server.componentId} serverName={server.serverName} notify={notify} onSignedIn={reloadHome} />}
    </Card>
  );
}

interface CatalogProps {
  search: string;
  home: Home;
  /** The ids of the plugins being installed. */
  installing: ReadonlySet<string>;
  onInstall(item: CatalogItem, scope: PluginScope): void;
}

function Catalog({ search, home, installing, onInstall }: CatalogProps) {
  const [pages, setPages] = useState(1);
  const [items, setItems] = useState<CatalogItem[]>([]);
  const [total, setTotal] = useState(0);
  const [choosing, setChoosing] = useState<CatalogItem | null>(null);
  const pageData = useCachedResource<CatalogPage>(catalogKey(search, pages), async (signal) => pluginsApi.catalog(search, pages, signal));
  const [merged, setMerged] = useState<{ page: number; data: CatalogPage | undefined } | null>(null);
  if (pageData.data && (merged?.page !== pages || merged.data !== pageData.data)) {
    setMerged({ page: pages, data: pageData.data });
    setItems((held) => mergeCatalog(held, pages, pageData.data?.items ?? []));
    setTotal(pageData.data.total);
  }
  const view = marketplaceView(items, total, home.installed);

  const startInstall = (item: CatalogItem) => {
    const scopes = offeredScopes(home.status);
    if (scopes.length === 1) onInstall(item, 'user');
    else setChoosing(item);
  };

  if (items.length === 0 && pageData.error !== null) {
    return <LoadError title="The marketplace could not be loaded." message={pluginErrorMessage(pageData.error, 'Check your connection, then try again.')} onRetry={pageData.reload} />;
  }
  if (items.length === 0 && pageData.loading) {
    return (
      <div aria-label="Loading the marketplace" aria-busy className="grid gap-2 md:grid-cols-2">
        {[0, 1, 2, 3].map((i) => <Skeleton key={i} className="h-20 rounded-xl" />)}
      </div>
    );
  }
  return (
    <>
      {view.featured.length > 0 && (
        <Section title="Featured">
          <div className="grid gap-2 md:grid-cols-2">
            {view.featured.map((item) => <CatalogCard key={item.id} item={item} featured busy={installing.has(item.id)} onInstall={startInstall} />)}
          </div>
        </Section>
      )}
      <Section title={`Marketplace · ${String(view.othersCount)}`}>
        {view.others.length === 0 && !view.canLoadMore ? (
          <p className="text-[13px] text-muted-foreground">{search.trim() ? `No plugin matches \u201c${search.trim()}\u201d.` : 'Everything Vantorelle offers is installed.'}</p>
        ) : (
          <div className="grid gap-2 md:grid-cols-2">
            {view.others.map((item) => <CatalogCard key={item.id} item={item} busy={installing.has(item.id)} onInstall={startInstall} />)}
          </div>
        )}
        {view.canLoadMore && (
          // After a page that failed, the same page is asked for again, so none is skipped.
          <Button variant="outline" className="self-center" disabled={pageData.loading} onClick={() => (pageData.error !== null ? pageData.reload() : setPages((n) => n + 1))}>
            {pageData.loading ? 'Loading…' : 'Load more'}
          </Button>
        )}
      </Section>
      <ScopeDialog item={choosing} status={home.status} onClose={() => setChoosing(null)} onInstall={(item, scope) => { setChoosing(null); onInstall(item, scope); }} />
    </>
  );
}

function CatalogCard({ item, featured = false, busy, onInstall }: { item: CatalogItem; featured?: boolean; busy: boolean; onInstall(item: CatalogItem): void }) {
  return (
    <Card className={cn('flex items-start gap-3 p-3', featured && 'bg-gradient-to-br from-card to-accent/40')}>
      <PluginLogo name={item.displayName} url={item.logoUrl} />
      <div className="min-w-0 flex-1">
        <p className="flex items-center gap-1.5">
          <Link to={pluginPath(item.id)} className="text-[13px] font-medium outline-none hover:underline focus-visible:underline">{item.displayName}</Link>
          {featured && <StarIcon className="size-3 fill-amber-400 text-amber-500" aria-label="Featured" />}
        </p>
        <p className="mt-0.5 line-clamp-2 text-[12px] text-muted-foreground">{item.summary}</p>
        {countsText(item.counts) && <p className="mt-1 text-[11px] text-muted-foreground">{countsText(item.counts)}</p>}
      </div>
      <Button
        size="sm"
        variant="outline"
        disabled={busy}
        aria-label={`Install ${item.displayName}`}
        onClick={() => onInstall(item)}
      >
        <PackageIcon aria-hidden />
        {busy ? 'Installing…' : 'Install'}
      </Button>
    </Card>
  );
}

export function ScopeDialog({ item, status, onClose, onInstall }: { item: { id: string; displayName: string } | null; status: PluginsStatus | null; onClose(): void; onInstall(item: CatalogItem, scope: PluginScope): void }) {
  const [scope, setScope] = useState<PluginScope>('user');
  const scopes = offeredScopes(status);
  return (
    <Dialog open={item !== null} onOpenChange={(open) => !open && onClose()}>
      <DialogContent>
        {item && (
          <>
            <DialogHeader>
              <DialogTitle>{`Install ${item.displayName}`}</DialogTitle>
              <DialogDescription>Who gets it? Each person signs in to its tools with their own account.</DialogDescription>
            </DialogHeader>
            <div role="radiogroup" aria-label="Who gets it" className="flex flex-col gap-2">
              {scopes.map((option) => (
                <button
                  key={option}
                  type="button"
                  role="radio"
                  aria-checked={scope === option}
                  onClick={() => setScope(option)}
                  className={cn('flex flex-col rounded-lg border px-3 py-2.5 text-left outline-none focus-visible:ring-2 focus-visible:ring-ring/60', scope === option ? 'border-primary bg-accent/60' : 'border-border hover:bg-accent/40')}
                >
                  <span className="text-[13px] font-medium">{SCOPE_TEXTS[option].choice}</span>
                  <span className="text-[12px] text-muted-foreground">{SCOPE_TEXTS[option].detail}</span>
                </button>
              ))}
            </div>
            <DialogFooter>
              <Button variant="outline" onClick={onClose}>Cancel</Button>
              <Button onClick={() => onInstall({ id: item.id, displayName: item.displayName, logoUrl: '', featured: false, counts: { skill: 0, agent: 0, rule: 0, mcp: 0 }, summary: '' }, scope)}>Install</Button>
            </DialogFooter>
          </>
        )}
      </DialogContent>
    </Dialog>
  );
}
