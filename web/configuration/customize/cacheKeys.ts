import { resourceKeys } from '../../shell';

/**
 * The customize screens' answers in the page's cache: "home" (status and installed), the
 * component lists by kind, the tool servers with their tools, each plugin's page, and the
 * marketplace by query and page.
 */
export const customizeKeys = resourceKeys('customize');

export const HOME_KEY = customizeKeys.key('home');
export const componentsKey = (kind: string) => customizeKeys.key('components', kind);
export const toolsKey = (servers: number) => customizeKeys.key('tools', servers);
export const pluginKey = (pluginId: string) => customizeKeys.key('plugin', pluginId);
export const catalogKey = (query: string, page: number) => customizeKeys.key('catalog', query.trim(), page);

/** After an install or uninstall: everything that says what is installed is stale; the marketplace is not. */
export function dropAfterInstall() {
  for (const part of ['home', 'components', 'tools', 'plugin']) customizeKeys.drop(part);
}

/** After switching a component: the installed list is stale. */
export const dropAfterSwitch = () => customizeKeys.drop('home');
