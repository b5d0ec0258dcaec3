import * as Sentry from '@sentry/react';
import type { Platform } from './platform';

/** The crash-report address is a deployment value given to the build. */
export function configuredDsn(): string {
  const dsn = (import.meta.env as Record<string, string | undefined>).VITE_SENTRY_DSN;
  return typeof dsn === 'string' ? dsn.trim() : '';
}

export interface CrashReportingOptions {
  dsn?: string;
  win?: Window;
}

let started = false;

/**
 * Starts the crash-report client. Envelopes go to the tunnel address through
 * the page's current window.fetch (the proxy), which hands them to the host.
 * Returns false when no address is configured.
 */
export function initCrashReporting(platform: Platform, options: CrashReportingOptions = {}): boolean {
  const dsn = options.dsn ?? configuredDsn();
  if (started || dsn === '') return false;
  const win = options.win ?? window;
  started = true;
  Sentry.init({
    dsn,
    environment: `desktop-${platform.config.environment}`,
    tunnel: platform.sentryTunnel,
    transport: (transportOptions) =>
      Sentry.makeFetchTransport(transportOptions, (input, init) => win.fetch(input, init)),
    integrations: [Sentry.consoleLoggingIntegration({ levels: ['warn', 'error'] })],
    tracesSampleRate: 0.3,
    // This client version sends logs through the console integration and no
    // personal data by default; neither needs a switch.
  });
  // Tracing of page loads and navigations is a chunk of its own, added once the first frame is
  // out: it measures the page load from the document's start all the same, and the first
  // screen does not wait for it.
  win.requestAnimationFrame(() => {
    win.setTimeout(() => {
      import('./crashTracing').then(
        (tracing) => Sentry.addIntegration(tracing.pageTracingIntegration()),
        (failure: unknown) => console.warn('Page-load tracing could not start', failure),
      );
    }, 0);
  });
  return true;
}

export interface FailureReport {
  tags: Record<string, string>;
  extra: Record<string, unknown>;
}

/** Reports a handled failure; a no-op until the client has started. */
export function reportFailure(error: unknown, report: FailureReport): void {
  Sentry.captureException(error, { tags: report.tags, extra: report.extra });
}

/** Where the auth gate puts the signed-in user for crash reports. */
export interface CrashReportUser {
  setUser(user: { id: string; organizationId: string } | null): void;
}

/** The crash-report client's user and "organization.id" tag; both cleared with null. */
export const crashReportUser: CrashReportUser = {
  setUser(user) {
    Sentry.setUser(user ? { id: user.id } : null);
    Sentry.setTag('organization.id', user ? user.organizationId : undefined);
  },
};

/** A render-failure boundary that reports to crash reporting (a plain boundary while it is off). */
export const CrashErrorBoundary = Sentry.ErrorBoundary;
