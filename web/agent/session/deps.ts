// What the task chat shares per platform: the session factories, the
// background-task operations and the local task titler.

import { getPlatform, type Platform, threadsStore } from '../../shell';
import { createBackgroundOperations, type BackgroundOperations } from './backgroundTasks';
import { chatApiUrl, sessionFactories, type SessionFactories } from './factories';
import { createLocalTitler } from './titles';

export interface TaskChatDeps {
  platform: Platform;
  factories: SessionFactories;
  background: BackgroundOperations;
  titleLocalTask: (threadId: string, text: string) => Promise<string | null>;
}

let shared: TaskChatDeps | null = null;

/** The hooks' dependencies for the published platform (made once per platform). */
export function taskChatDeps(platform: Platform = getPlatform()): TaskChatDeps {
  if (shared?.platform === platform) return shared;
  const factories = sessionFactories({ apiUrl: chatApiUrl(platform.config.apiBaseUrl), local: platform.localRuns?.library, cloudStream: platform.cloudStream });
  const titleLocalTask = createLocalTitler({
    library: () => platform.localRuns?.library,
    show: (threadId, title) => threadsStore().getState().updateThreadTitle(threadId, title),
    title: { serverUrl: platform.config.serverUrl },
  });
  shared = { platform, factories, background: createBackgroundOperations(() => factories), titleLocalTask };
  return shared;
}
