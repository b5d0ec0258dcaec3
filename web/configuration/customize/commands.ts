import { resetAtSessionEnd } from '../../shell';
import { createCommandsCache } from './pluginCommands';
import { pluginsApi } from './pluginsApi';

/** The composer's plugin command list, shared by every composer of the page; one account's, forgotten with its session. */
export const pluginCommands = resetAtSessionEnd(
  createCommandsCache({
    commands: () => pluginsApi.commands(),
    installed: () => pluginsApi.installed(),
    setComponent: (pluginId, componentId, enabled) => pluginsApi.setComponent(pluginId, componentId, enabled),
  }),
  (cache) => cache.clear(),
);
