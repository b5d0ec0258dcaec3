import { useEffect, useRef, type ReactNode } from 'react';
import { BrowserRouter, Route, Routes, useNavigate } from 'react-router';
import { localFoldersStore } from '../api/localFoldersStore';
import { threadsStore } from '../api/threadsStore';
import { ConnectedPage } from '../auth/screens';
import type { MenuCommandId } from '../commands';
import type { Platform } from '../platform';
import { useShellSlots } from '../seams';
import { CHAT_PATH, CONNECTED_PATH } from './paths';

// What only a signed-in user's page needs, in a chunk of its own: the router, the host's thread
// links and menu commands, and the gated routes.

/** The router around the gated routes, with the host's events. */
export function SignedIn({ platform, children }: { platform: Platform; children: ReactNode }) {
  return (
    <BrowserRouter>
      <Routes>
        <Route path={CONNECTED_PATH} element={<ConnectedPage />} />
        <Route
          path="*"
          element={
            <>
              <HostEventHandlers platform={platform} />
              {children}
            </>
          }
        />
      </Routes>
    </BrowserRouter>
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
