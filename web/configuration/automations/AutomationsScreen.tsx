import { useLocation, useParams } from 'react-router';
import { AutomationActivity } from './AutomationActivity';
import { AutomationEditor } from './AutomationEditor';
import { AutomationsPage } from './AutomationsPage';

/** The automation screens, by path: the list, the builder (new or saved) and a saved one's activity. */
export function AutomationsScreen() {
  const { automationId } = useParams();
  const { pathname } = useLocation();
  if (pathname === '/agent/automations/new') return <AutomationEditor key="builder" automationId={null} />;
  if (automationId === undefined) return <AutomationsPage />;
  if (pathname.endsWith('/activity')) return <AutomationActivity key={automationId} automationId={automationId} />;
  // The same key for a new and a saved one: saving a new one keeps the builder as it is.
  return <AutomationEditor key="builder" automationId={automationId} />;
}
