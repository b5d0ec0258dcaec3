import { resourceCache, resourceKeys } from '../../shell';
import type { SavedAutomation } from './model';

/** The automations screens' answers in the page's cache. */
export const automationKeys = resourceKeys('automations');

export const MINE_KEY = automationKeys.key('mine');
export const ORG_KEY = automationKeys.key('org');
export const RECIPES_KEY = automationKeys.key('recipes');
export const CATALOG_KEY = automationKeys.key('catalog');
export const MODELS_KEY = automationKeys.key('models');
export const CONNECTIONS_KEY = automationKeys.key('connections');
export const ENVIRONMENTS_KEY = automationKeys.key('environments', 'ready');
export const automationKey = (id: string) => automationKeys.key('automation', id);
export const activityKey = (id: string) => automationKeys.key('activity', id);
export const memoryKey = (id: string) => automationKeys.key('memory', id);

interface Mine {
  items: SavedAutomation[];
}

/**
 * What the service answered for one automation replaces it wherever it is kept, so that a list
 * or the builder opened next never shows it as it was before. `asked` is `thisSession()` as the
 * save was sent: an answer that comes after that session has ended is the old account's and is
 * kept nowhere.
 */
export function keepSaved(answer: SavedAutomation, asked: () => boolean) {
  if (!asked()) return;
  const swap = (items: SavedAutomation[]) => items.map((a) => (a.id === answer.id ? answer : a));
  const mine = resourceCache.get<Mine>(MINE_KEY);
  if (mine) resourceCache.set(MINE_KEY, { ...mine, items: swap(mine.items) });
  const org = resourceCache.get<SavedAutomation[]>(ORG_KEY);
  if (org) resourceCache.set(ORG_KEY, swap(org));
  resourceCache.set(automationKey(answer.id), answer);
}

/** A new automation is in no kept list yet: the lists load again before they show. `asked` as for `keepSaved`. */
export function keepCreated(answer: SavedAutomation, asked: () => boolean) {
  if (!asked()) return;
  automationKeys.drop('mine');
  automationKeys.drop('org');
  resourceCache.set(automationKey(answer.id), answer);
}

/** A deleted automation leaves every kept list and its own entries. */
export function forgetDeleted(id: string) {
  const without = (items: SavedAutomation[]) => items.filter((a) => a.id !== id);
  const mine = resourceCache.get<Mine>(MINE_KEY);
  if (mine) resourceCache.set(MINE_KEY, { ...mine, items: without(mine.items) });
  const org = resourceCache.get<SavedAutomation[]>(ORG_KEY);
  if (org) resourceCache.set(ORG_KEY, without(org));
  for (const part of ['automation', 'activity', 'memory']) automationKeys.drop(part, id);
}
