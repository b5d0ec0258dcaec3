import { useEffect } from 'react';
import { ideConnectionStore } from '../connection/connectionStore';
import type { FileChangeEvent } from '../connection/types';
import { changesRefreshEvent, gitDiffStatsEvent } from '../../shell';
import { diffStore } from './diffStore';

export const REFRESH_DEBOUNCE_MS = 800;
export const LOCKED_POLL_MS = 15_000;

/** A file report worth a refresh: some path outside ".git" and "node_modules" folders. */
export function touchesSources(events: readonly FileChangeEvent[]): boolean {
  return events.some((event) => !event.path.split('/').some((part) => part === '.git' || part === 'node_modules'));
}

/**
 * Keeps the changes of `threadId` current while `active`: one fetch 800 ms
 * after the last of the triggers (live statistics, "changes:refresh", git and
 * file reports of the workspace, a poll while the agent holds the workspace,
 * the release of that hold).
 */
export function useWorkspaceChangeRefresh(threadId: string | null, active: boolean, win: Window = window): void {
  useEffect(() => {
    if (!active || threadId === null) return;
    const store = diffStore();
    store.getState().markAsSeen();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const trigger = () => {
      clearTimeout(timer);
      timer = setTimeout(() => void store.getState().fetchDiff(threadId), REFRESH_DEBOUNCE_MS);
    };

    const offStats = gitDiffStatsEvent.on((stats) => {
      if (stats.threadId !== threadId) return;
      store.getState().updateFromSse(stats);
      trigger();
    }, win);
    const offRefresh = changesRefreshEvent.on(trigger, win);

    // The workspace connection of this thread: its reports and its lock.
    let offConnection: (() => void) | null = null;
    let poll: ReturnType<typeof setInterval> | undefined;
    let followed: unknown = null;
    let locked = false;
    const follow = () => {
      const { connection, threadId: shown, lock } = ideConnectionStore().getState();
      const mine = shown === threadId ? connection : null;
      if (mine !== followed) {
        offConnection?.();
        offConnection = null;
        followed = mine;
        if (mine) {
          const offGit = mine.onGit(trigger);
          const offFiles = mine.onFiles((events) => {
            if (touchesSources(events)) trigger();
          });
          offConnection = () => {
            offGit();
            offFiles();
          };
        }
      }
      const nowLocked = mine !== null && lock.holder !== null;
      if (nowLocked === locked) return;
      locked = nowLocked;
      clearInterval(poll);
      poll = undefined;
      if (locked) poll = setInterval(trigger, LOCKED_POLL_MS);
      else trigger();
    };
    follow();
    const offStore = ideConnectionStore().subscribe(follow);

    return () => {
      clearTimeout(timer);
      clearInterval(poll);
      offStore();
      offConnection?.();
      offStats();
      offRefresh();
    };
  }, [threadId, active, win]);
}
