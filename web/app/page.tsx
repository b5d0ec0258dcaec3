// The page: the bridge, crash reporting and the React root, loaded by the entry (main.tsx) once the
// first screen has painted. The bridge must start before any other module of the page runs.
import { platform } from '../shell/start';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { AppRoot, applyStoredTheme, CrashErrorBoundary, initCrashReporting, installFetchCredentials, markStartup, preloadable } from '../shell';
import { sweepKeptDrafts } from '../workspace/files/draftStore';
import { preloadChatScreen, slots } from './slots';

markStartup('main-started');
initCrashReporting(platform);
// The stored theme goes on the root element before the first paint.
applyStoredTheme();

// The gated routes come with the router, once the host says a user is signed in, and the chat
// where a signed-in start lands with them.
const routes = preloadable(() => import('./routes').then((m) => m.AppRoutes));
const preloadRoutes = () => Promise.all([routes.preload(), preloadChatScreen()]);

const root = document.getElementById('root');
if (!root) throw new Error('index.html has no #root element');

createRoot(root).render(
  <StrictMode>
    <CrashErrorBoundary
      fallback={
        <p role="alert" className="p-8 text-sm">
          Something went wrong. Please refresh the page.
        </p>
      }
    >
      <AppRoot slots={slots} platform={platform} preloadRoutes={preloadRoutes}>
        <routes.Component />
      </AppRoot>
    </CrashErrorBoundary>
  </StrictMode>,
);

markStartup('render-called');
// Last, once the root module has loaded: requests to the API carry credentials.
installFetchCredentials(platform.config);
// Drafts kept too long, or by no account, go once the first screen is up.
setTimeout(() => sweepKeptDrafts(), 0);
