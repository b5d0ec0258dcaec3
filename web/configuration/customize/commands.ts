import { createCommandsCache } from './pluginCommands';
import { pluginsApi } from './pluginsApi';

/** The composer's plugin command list, shared by every composer of the page. */
export const pluginCommands = createCommandsCache({
  commands: () => pluginsApi.commands(),
  installed: () => pluginsApi.installed(),
  setComponent: (pluginId, componentId, enabled) => pluginsApi.setComponent(pluginId, componentId, enabled),
});
