// The composition of the page: which feature fills each of the shell's slots
// (see web/shell/seams.tsx for what each slot receives and when it shows).
// Give screens as lazy components so each loads with its route, e.g.
//   const TaskPanel = lazy(() => import('../workspace/panel').then((m) => ({ default: m.TaskPanel })));
// and list them here in place of the placeholder.
import { lazy } from 'react';
import { placeholderSlots, type ShellSlots } from '../shell';
import { desktopBackgroundTasks } from '../agent/session/desktop';

const ChatScreen = lazy(() => import('../agent/session/TaskChatScreen').then((m) => ({ default: m.TaskChatScreen })));

export const slots: ShellSlots = {
  ...placeholderSlots,
  ChatScreen,
  backgroundTasks: desktopBackgroundTasks,
  screens: { ...placeholderSlots.screens },
};
