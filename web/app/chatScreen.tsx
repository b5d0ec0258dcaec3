// The chat screen with the plugins area it names skills, agents and tools from.
import { ChatScreen as AgentChatScreen, ComposerPluginsContext } from '../agent/chat';
import type { ChatScreenProps } from '../shell';
import { composerPlugins } from './composerPlugins';

export function ChatScreen(props: ChatScreenProps) {
  return (
    <ComposerPluginsContext.Provider value={composerPlugins()}>
      <AgentChatScreen {...props} />
    </ComposerPluginsContext.Provider>
  );
}
