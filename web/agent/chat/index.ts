// The chat page: the new-task pane with its home and the pane of an existing task.
export { ChatScreen, agentPlaceholder, chatAddress, lastAgentOf } from './ChatScreen';
export { ComposerPluginsContext } from '../composer/usePlugins';
export { chooseComposerFolder } from '../composer/workspaceChoice';
