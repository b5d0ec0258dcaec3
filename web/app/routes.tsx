import { Navigate, Route, Routes } from 'react-router';
import { AppLayout } from '../shell';

/** Every path of the gated app; each renders the one layout, which picks the screen by path. */
export const APP_PATHS = [
  '/agent/chat',
  '/agent/integrations',
  '/agent/integrations/github/installed',
  '/agent/environments',
  '/agent/environments/new',
  '/agent/environments/:environmentId',
  '/agent/environments/:environmentId/edit',
  '/agent/automations',
  '/agent/automations/new',
  '/agent/automations/:automationId',
  '/agent/automations/:automationId/activity',
  '/agent/customize',
  '/agent/customize/plugins/:pluginId',
] as const;

export function AppRoutes() {
  return (
    <Routes>
      {APP_PATHS.map((path) => (
        <Route key={path} path={path} element={<AppLayout />} />
      ))}
      <Route path="*" element={<Navigate to="/agent/chat" replace />} />
    </Routes>
  );
}
