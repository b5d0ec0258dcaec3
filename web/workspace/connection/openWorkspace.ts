import { getPlatform, isLocalTaskId, threadsStore } from '../../shell';
import { openCloudIdeConnection } from './cloudConnection';
import { openIdeSession } from './ideSession';
import { LocalWorkspaceConnection, type LockSource } from './localConnection';
import type { WorkspaceConnection, WorkspaceLock } from './types';

const BUSY_STATUSES = new Set(['pending', 'running', 'busy', 'streaming']);

/** Whether this page can show the task's workspace at all. */
export function workspaceSupported(threadId: string): boolean {
  let platform;
  try {
    platform = getPlatform();
  } catch {
    return false;
  }
  if (platform.workspaceIde !== true) return false;
  return isLocalTaskId(threadId) ? platform.localRuns?.workspace !== undefined : true;
}

function lockOfStatus(status: string | undefined): WorkspaceLock {
  return BUSY_STATUSES.has((status ?? '').toLowerCase()) ? { holder: 'agent' } : { holder: null };
}

/** The agent holds a local task's workspace while the task runs. */
export function threadLockSource(threadId: string): LockSource {
  const store = threadsStore();
  const statusOf = () => store.getState().threads.find((task) => task.id === threadId)?.status;
  return {
    current: () => lockOfStatus(statusOf()),
    subscribe(listener) {
      let last = lockOfStatus(statusOf()).holder;
      return store.subscribe(() => {
        const lock = lockOfStatus(statusOf());
        if (lock.holder === last) return;
        last = lock.holder;
        listener(lock);
      });
    },
  };
}

export async function openLocalThreadWorkspace(threadId: string): Promise<LocalWorkspaceConnection> {
  const localRuns = getPlatform().localRuns;
  if (!localRuns?.workspace) throw new Error('This app has no local runs');
  const task = threadsStore().getState().threads.find((row) => row.id === threadId);
  const root = task?.localFolder?.path ?? (await localRuns.library.workspaceOf(threadId));
  const connection = new LocalWorkspaceConnection({ root, bridge: localRuns.workspace, lock: threadLockSource(threadId) });
  await connection.open();
  return connection;
}

export function openThreadWorkspace(threadId: string): Promise<WorkspaceConnection> {
  if (isLocalTaskId(threadId)) return openLocalThreadWorkspace(threadId);
  return openCloudIdeConnection({ session: (options) => openIdeSession(threadId, options) });
}
