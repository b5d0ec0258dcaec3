import { PlugZapIcon } from 'lucide-react';
import { useEffect, type ReactNode } from 'react';
import { useLocation, useParams, useSearchParams } from 'react-router';
import { useShellSlots } from '../../shell';
import { EmptyState, LoadError, Tabs } from '../../shell/ui';
import { localMcpAvailable } from '../shared/localMcp';
import { NoticeToast, Screen, ScreenHeader, useNotice } from '../shared/screen';
import { ComponentTab } from './ComponentTabs';
import { Marketplace } from './Marketplace';
import { PluginPage } from './PluginPage';
import type { ComponentKind } from './plugins';
import { isPluginsOff, pluginErrorMessage } from './pluginsApi';
import { CUSTOMIZE, SIGNED_IN, useHome, useOAuthPopup, type Home } from './shared';

/** The customize screens, by path: the home with its tabs, and one plugin's page. */
export function CustomizeScreen() {
  const { pluginId } = useParams();
  const { pathname } = useLocation();
  // Leaving the customize screens ends the tool server sign-in started on them, and its polling.
  useEffect(() => () => useOAuthPopup.getState().leave(CUSTOMIZE), []);
  if (pluginId !== undefined && pathname.startsWith('/agent/customize/plugins/')) return <PluginPage key={pluginId} pluginId={pluginId} />;
  return <CustomizeHome />;
}

type Tab = 'plugins' | 'skills' | 'agents' | 'mcps' | 'rules';
const TABS: { id: Tab; label: string }[] = [
  { id: 'plugins', label: 'Plugins' },
  { id: 'skills', label: 'Skills' },
  { id: 'agents', label: 'Agents' },
  { id: 'mcps', label: 'MCPs' },
  { id: 'rules', label: 'Rules' },
];
const KIND_OF: Record<Exclude<Tab, 'plugins'>, ComponentKind> = { skills: 'skill', agents: 'agent', mcps: 'mcp', rules: 'rule' };
type Where = 'plugins' | 'local';
const WHERE: { id: Where; label: string }[] = [
  { id: 'plugins', label: 'From plugins' },
  { id: 'local', label: 'This computer' },
];

function LocalMcpSection() {
  const { screens } = useShellSlots();
  const LocalMcp = screens.localMcp;
  return (
    <section aria-label="On this computer" className="flex flex-col gap-2">
      <LocalMcp />
    </section>
  );
}

export function CustomizeHome() {
  const [params, setParams] = useSearchParams();
  const home = useHome();
  const { notice, show, dismiss } = useNotice();
  const tabParam = params.get('tab');
  const tab: Tab = TABS.some((t) => t.id === tabParam) ? (tabParam as Tab) : 'plugins';
  const where: Where = params.get('where') === 'local' ? 'local' : 'plugins';
  const local = localMcpAvailable();

  useEffect(() => {
    if (!params.has('connected')) return;
    show({ tone: 'success', message: SIGNED_IN });
    const next = new URLSearchParams(params);
    next.delete('connected');
    setParams(next, { replace: true });
  }, [params, setParams, show]);

  const choose = (next: Tab) => setParams(next === 'plugins' ? {} : { tab: next });
  const notify = (tone: 'success' | 'error', message: string) => show({ tone, message });

  const off = home.data === undefined && home.error !== null && isPluginsOff(home.error);
  // What comes from the cloud waits for its plugin list; the servers of this computer do not.
  const fromCloud = (show: (data: Home) => ReactNode): ReactNode => {
    if (home.data !== undefined) return show(home.data);
    if (home.error !== null)
      return <LoadError title="Plugins could not be loaded" message={pluginErrorMessage(home.error, 'Check your connection, then try again.')} onRetry={home.reload} />;
    return <div aria-label="Loading plugins" aria-busy className="h-40 animate-pulse rounded-xl bg-muted" />;
  };

  let body;
  if (off) {
    body = (
      <div className="flex flex-col gap-8">
        <EmptyState icon={<PlugZapIcon />} title="Plugins are not available yet" text="They are not set up for your organization." />
        {local && <LocalMcpSection />}
      </div>
    );
  } else if (tab === 'plugins') {
    body = fromCloud((data) => <Marketplace home={data} notify={notify} reloadHome={home.reload} />);
  } else if (tab === 'mcps' && local) {
    body = (
      <div className="flex flex-col gap-5">
        <Tabs<Where>
          label="Whose servers"
          value={where}
          options={WHERE}
          onChange={(next) => setParams(next === 'local' ? { tab: 'mcps', where: 'local' } : { tab: 'mcps' })}
        />
        <p className="text-[12px] text-muted-foreground">{where === 'local' ? 'Your own servers, for local tasks' : 'Installed plugins\u2019 servers, through Quillbridge'}</p>
        {where === 'local' ? (
          <LocalMcpSection />
        ) : (
          fromCloud((data) => <ComponentTab kind="mcp" installed={data.installed} notify={notify} onBrowse={() => choose('plugins')} reloadHome={home.reload} />)
        )}
      </div>
    );
  } else {
    body = fromCloud((data) => <ComponentTab key={tab} kind={KIND_OF[tab]} installed={data.installed} notify={notify} onBrowse={() => choose('plugins')} reloadHome={home.reload} />);
  }

  return (
    <Screen width="wide" label="Customize">
      <ScreenHeader title="Customize" description="Skills, agents, rules and tool servers for the agent, from plugins and from this computer." />
      {!off && <Tabs<Tab> label="What to customize" value={tab} options={TABS} onChange={choose} />}
      {body}
      <NoticeToast notice={notice} onDismiss={dismiss} />
    </Screen>
  );
}
