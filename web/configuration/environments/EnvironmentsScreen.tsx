import { useLocation, useParams } from 'react-router';
import { EnvironmentDetail } from './EnvironmentDetail';
import { EnvironmentEditor } from './EnvironmentEditor';
import { EnvironmentsPage } from './EnvironmentsPage';

/** The environments screens, by path: the list, a new one, one environment, its editor. */
export function EnvironmentsScreen() {
  const { environmentId } = useParams();
  const { pathname } = useLocation();
  if (pathname === '/agent/environments/new') return <EnvironmentEditor key="new" environmentId={null} />;
  if (environmentId === undefined) return <EnvironmentsPage />;
  if (pathname.endsWith('/edit')) return <EnvironmentEditor key={`edit:${environmentId}`} environmentId={environmentId} />;
  return <EnvironmentDetail key={environmentId} environmentId={environmentId} />;
}

export const environmentPath = (id: string) => `/agent/environments/${encodeURIComponent(id)}`;
