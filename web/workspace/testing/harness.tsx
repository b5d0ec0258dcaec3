// A page that shows the workspace screens alone, for page flows, benchmarks
// and screenshots: the Files tab and the Changes tab of one task.
import { StrictMode, useEffect, useState } from 'react';
import { createRoot } from 'react-dom/client';
import { setSignedInAccount, startDesktopBridge } from '../../shell';
import { ChangesPanel } from '../changes/ChangesPanel';
import { ideConnectionStore } from '../connection/connectionStore';
import { WorkspaceView } from '../files/WorkspaceView';
import './harness.css';

const params = new URLSearchParams(window.location.search);
const threadId = params.get('threadId') ?? 'th-welcome';
// The account the editor keeps its drafts for, as the sign-in gate sets it in the app.
setSignedInAccount(params.get('account') ?? 'harness-user');

function Harness() {
  const [tab, setTab] = useState<'files' | 'changes'>(params.get('tab') === 'changes' ? 'changes' : 'files');
  useEffect(() => {
    void ideConnectionStore().getState().connect(threadId);
  }, []);
  return (
    <div className="flex h-full flex-col">
      <nav className="flex gap-1 border-b border-black/10 p-1 text-xs">
        {(['files', 'changes'] as const).map((name) => (
          <button key={name} type="button" data-harness-tab={name} aria-pressed={tab === name} className="rounded px-2 py-1 aria-pressed:bg-black/10" onClick={() => setTab(name)}>
            {name === 'files' ? 'Files tab' : 'Changes tab'}
          </button>
        ))}
      </nav>
      <div className="min-h-0 flex-1">{tab === 'files' ? <WorkspaceView view="files" /> : <ChangesPanel threadId={threadId} />}</div>
    </div>
  );
}

startDesktopBridge();
const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <Harness />
    </StrictMode>,
  );
}
