// What the configuration screens keep per user, dropped when the user signs
// out. Small on purpose: the app imports it at start, not with the screens.
import { pluginCommands } from './customize/commands';
import { resourceCache } from './customize/resourceCache';

export { pluginCommands };

export function dropConfigurationCaches(): void {
  resourceCache.clear();
  pluginCommands.clear();
}
