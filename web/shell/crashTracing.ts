import { browserTracingIntegration } from '@sentry/react';

/** Tracing of page loads and navigations for the crash-report client (added after its start). */
export function pageTracingIntegration() {
  return browserTracingIntegration();
}
