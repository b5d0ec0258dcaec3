import { resourceKeys } from '../../shell';

/** The environments screens' answers in the page's cache. */
export const environmentKeys = resourceKeys('environments');

/** One page of the list, for its tab, search, filters, page size and cursor. */
export const listKey = (query: readonly unknown[]) => environmentKeys.key('list', JSON.stringify(query));
/** One environment: its page and its editor show the same answer. */
export const environmentKey = (id: string) => environmentKeys.key('environment', id);
export const CONNECTIONS_KEY = environmentKeys.key('connections');
export const teamsKey = (organizationId: string, search: string, pages: number) => environmentKeys.key('teams', organizationId, search, pages);

/**
 * After a save or a delete: the environment as kept and every kept page of the list are stale
 * (a save also changes variables and secrets after the service's answer), so they load again
 * before they show.
 */
export function forgetEnvironment(id: string) {
  environmentKeys.drop('environment', id);
  environmentKeys.drop('list');
}
