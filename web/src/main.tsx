// The bridge must start before any other module of the page runs.
import { platform } from '../shell/start';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { initCrashReporting, installFetchCredentials } from '../shell';
import { connectLocalTaskLibrary } from '../agent/client/desktop';
import { App } from './App';
import { ThreadList } from './ThreadList';
import './styles.css';

initCrashReporting(platform);
// Local tasks in the task list go to the local runtime through the agent client.
connectLocalTaskLibrary();

const root = document.getElementById('root');
if (!root) throw new Error('index.html has no #root element');

createRoot(root).render(
  <StrictMode>
    <App />
    <ThreadList />
  </StrictMode>,
);

// Last, once the root module has loaded: requests to the API carry credentials.
installFetchCredentials(platform.config);
