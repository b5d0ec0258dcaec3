// Terminals of a task's workspace: the views a workspace connection opens
// (local and cloud) and the Terminal tab. The panel and the emulator are
// loaded on first use by the tab.
export { installTerminalViews, terminalViewFactory } from './views';
export { LocalTerminalConnection } from './localTerminalConnection';
export { CloudTerminalConnection } from './cloudTerminalConnection';
export { WorkspaceTerminalView } from './WorkspaceTerminalView';
