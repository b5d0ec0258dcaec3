// The composition of the page: which feature fills each of the shell's slots
// (see web/shell/seams.tsx for what each slot receives and when it shows).
// Screens are lazy components, so each loads with its route; `composeSlots`
// refuses to compile while any slot is left on its placeholder.
import { lazy } from 'react';
import { composeSlots, preloadable, resetSessionState } from '../shell';
import { desktopBackgroundTasks } from '../agent/session/desktop';
import { editorCommands } from '../workspace/editorCommands';

// The chat is where a signed-in start lands: its chunk loads beside the layout's (see main.tsx),
// and the slot's own boundary shows while it has not.
const chatScreen = preloadable(() => import('./chatScreen').then((m) => m.ChatScreen), { boundary: false });
const ChatScreen = chatScreen.Component;
export const preloadChatScreen = chatScreen.preload;

const TaskPanel = lazy(() => import('../workspace/panel').then((m) => ({ default: m.TaskPanel })));
const IntegrationsScreen = lazy(() => import('../configuration/integrations').then((m) => ({ default: m.IntegrationsScreen })));
const EnvironmentsScreen = lazy(() => import('../configuration/environments').then((m) => ({ default: m.EnvironmentsScreen })));
const AutomationsScreen = lazy(() => import('../configuration/automations').then((m) => ({ default: m.AutomationsScreen })));
const CustomizeScreen = lazy(() => import('../configuration/customize').then((m) => ({ default: m.CustomizeScreen })));
const LocalMcpScreen = lazy(() => import('../configuration/mcp').then((m) => ({ default: m.LocalMcpScreen })));

// The composer's hook loads its module when first called: the sign-in screen does not draw it.
const chooseComposerFolder = (path: string) => {
  void import('../agent/composer/workspaceChoice').then((m) => m.chooseComposerFolder(path));
};

export const slots = composeSlots({
  TaskPanel,
  ChatScreen,
  backgroundTasks: desktopBackgroundTasks,
  composer: { chooseFolder: chooseComposerFolder },
  screens: { integrations: IntegrationsScreen, environments: EnvironmentsScreen, automations: AutomationsScreen, customize: CustomizeScreen, localMcp: LocalMcpScreen },
  // Every store and cache of one account registers its reset with the shell's session
  // (onSessionEnd): the gate runs them all when a session ends.
  session: { onSignOut: resetSessionState },
  // The editor's commands load nothing of the editor: the Files tab hands its save in when it shows.
  editor: editorCommands,
});
