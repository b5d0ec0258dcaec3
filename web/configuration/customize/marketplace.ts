import type { CatalogItem, InstalledPlugin, PluginScope } from './plugins';

/** Page 1 replaces the list; later pages update known ids in place and append new ones. */
export function mergeCatalog(held: readonly CatalogItem[], page: number, items: readonly CatalogItem[]): CatalogItem[] {
  if (page <= 1) return dedupe(items);
  const next = [...held];
  const at = new Map(next.map((item, i) => [item.id, i]));
  for (const item of items) {
    const i = at.get(item.id);
    if (i === undefined) {
      at.set(item.id, next.length);
      next.push(item);
    } else {
      next[i] = item;
    }
  }
  return next;
}

function dedupe(items: readonly CatalogItem[]): CatalogItem[] {
  return mergeCatalog([], 2, items);
}

export interface MarketplaceView {
  featured: CatalogItem[];
  others: CatalogItem[];
  /** The others plus the items not loaded yet. */
  othersCount: number;
  canLoadMore: boolean;
}

/** What the marketplace shows of the loaded items: featured and the rest, none of them installed. */
export function marketplaceView(items: readonly CatalogItem[], total: number, installed: readonly Pick<InstalledPlugin, 'pluginId'>[]): MarketplaceView {
  const have = new Set(installed.map((plugin) => plugin.pluginId));
  const open = items.filter((item) => !have.has(item.id));
  const featured = open.filter((item) => item.featured);
  const others = open.filter((item) => !item.featured);
  const notLoaded = Math.max(0, total - items.length);
  return { featured, others, othersCount: others.length + notLoaded, canLoadMore: items.length < total };
}

const ORDER: readonly PluginScope[] = ['org', 'team', 'user'];

/** The installed plugins by scope, in the order org, team, user; empty groups left out. */
export function installedGroups(installed: readonly InstalledPlugin[]): { scope: PluginScope; plugins: InstalledPlugin[] }[] {
  return ORDER.map((scope) => ({ scope, plugins: installed.filter((plugin) => plugin.scope === scope) })).filter((group) => group.plugins.length > 0);
}
