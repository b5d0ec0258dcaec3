// What the configuration screens keep per user, dropped when the user signs
// out. Small on purpose: the app loads it apart from the screens.
import { pluginCommands } from './customize/commands';
import { resourceCache } from './customize/resourceCache';

export { pluginCommands };

export function dropConfigurationCaches(): void {
  resourceCache.clear();
  pluginCommands.clear();
}
