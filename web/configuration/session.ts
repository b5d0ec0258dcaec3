// What the configuration screens keep per user, dropped when the user signs
// out. Small on purpose: the app loads it apart from the screens.
import { resourceCache } from '../shell';
import { pluginCommands } from './customize/commands';

export { pluginCommands };

export function dropConfigurationCaches(): void {
  resourceCache.drop();
  pluginCommands.clear();
}
