import { registerTerminalViews, type TerminalViewFactory } from '../connection/terminalViews';
import { CloudTerminalConnection } from './cloudTerminalConnection';
import { LocalTerminalConnection } from './localTerminalConnection';

/** How workspace connections build their terminal views. */
export const terminalViewFactory: TerminalViewFactory = {
  cloud: (name, options, host) => new CloudTerminalConnection(name, options, host),
  local: (bridge, root, options, forget) => new LocalTerminalConnection(bridge, root, options, forget),
};

/** Lets workspace connections open terminals. */
export function installTerminalViews(): void {
  registerTerminalViews(terminalViewFactory);
}
