import { useEffect, useRef, type ReactNode } from 'react';
import { BrowserRouter, Route, Routes, useNavigate } from 'react-router';
import { localFoldersStore } from '../api/localFoldersStore';
import { threadsStore } from '../api/threadsStore';
import { AuthProvider } from '../auth/AuthProvider';
import { ConnectedPage } from '../auth/screens';
import type { MenuCommandId } from '../commands';
import { getPlatform, type Platform } from '../platform';
import { ShellSlotsProvider, useShellSlots, type ShellSlots } from '../seams';
import { ThemeProvider } from '../ui/theme';
import { TooltipProvider } from '../ui/tooltip';
import { CHAT_PATH } from './TaskSidebar';

export const CONNECTED_PATH = '/agent/customize/connected';

export interface AppRootProps {
  slots: ShellSlots;
  /** The gated routes (web/app's `AppRoutes`). */
  children: ReactNode;
  platform?: Platform;
}

/** Theme, router, the ungated landing page and the sign-in gate around the app's routes. */
export function AppRoot({ slots, children, platform = getPlatform() }: AppRootProps) {
  return (
    <ShellSlotsProvider slots={slots}>
      <ThemeProvider defaultTheme="dark" onWindowTheme={platform.setWindowTheme}>
        <TooltipProvider delayDuration={500} skipDelayDuration={200}>
          <BrowserRouter>
            <Routes>
              <Route path={CONNECTED_PATH} element={<ConnectedPage />} />
              <Route
                path="*"
                element={
                  <AuthProvider onSignOut={slots.session.onSignOut}>
                    <HostEventHandlers platform={platform} />
                    {children}
                  </AuthProvider>
                }
              />
            </Routes>
          </BrowserRouter>
        </TooltipProvider>
      </ThemeProvider>
    </ShellSlotsProvider>
  );
}

/** Thread links and the host menu's commands. */
export function HostEventHandlers({ platform }: { platform: Platform }) {
  const navigateNow = useNavigate();
  // The subscriptions live as long as the page; they reach the latest navigate through this.
  const navigateRef = useRef(navigateNow);
  useEffect(() => {
    navigateRef.current = navigateNow;
  }, [navigateNow]);
  const { editor, composer } = useShellSlots();

  useEffect(
    () =>
      platform.onOpenThread((threadId) => {
        if (typeof threadId !== 'string' || threadId === '') return;
        threadsStore().getState().selectThread(threadId);
        void navigateRef.current(`${CHAT_PATH}?threadId=${encodeURIComponent(threadId)}`, { replace: true });
      }),
    [platform],
  );

  useEffect(() => {
    const newTask = () => {
      threadsStore().getState().openHome();
      void navigateRef.current(CHAT_PATH, { replace: true });
    };
    const onCommand = (command: MenuCommandId) => {
      switch (command) {
        case 'new-task':
          newTask();
          return;
        case 'open-folder':
          void localFoldersStore()
            .getState()
            .pick()
            .then((folder) => {
              if (!folder) return;
              composer.chooseFolder(folder.path);
              newTask();
            });
          return;
        case 'save':
          editor.save();
          return;
      }
    };
    return platform.onMenuCommand(onCommand);
  }, [platform, editor, composer]);

  return null;
}
