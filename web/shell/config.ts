import { z } from './zod';

// The injected desktop configuration, as far as the page reads it. Unknown
// keys are kept out: the page depends on exactly these.
const localRunsSchema = z.object({ libraryDir: z.string() }).nullable().catch(null);

export const hostConfigSchema = z.object({
  environment: z.string(),
  apiBaseUrl: z.string(),
  serverUrl: z.string(),
  identityUrl: z.string().catch(''),
  settingsUrl: z.string().catch(''),
  dashboardUrl: z.string().catch(''),
  os: z.string().catch(''),
  localRuns: localRunsSchema.optional().transform((value) => value ?? null),
});

export type HostConfig = z.infer<typeof hostConfigSchema>;

export const CONFIG_MISSING = 'Vantorelle desktop config is missing: this build must run inside the desktop app';

/** Reads the configuration the host injects; throws when the page runs elsewhere. */
export function readHostConfig(raw: unknown): HostConfig {
  if (typeof raw !== 'object' || raw === null) throw new Error(CONFIG_MISSING);
  const parsed = hostConfigSchema.safeParse(raw);
  if (!parsed.success) {
    throw new Error(`Vantorelle desktop config is invalid: ${parsed.error.issues.map((i) => i.path.join('.')).join(', ')}`);
  }
  return parsed.data;
}

export type EnvironmentName = 'production' | 'preproduction' | 'staging';

export interface EnvironmentUrls {
  apiBaseUrl: string;
  serverUrl: string;
  identityUrl: string;
  webOrigin: string;
  settingsUrl: string;
  dashboardUrl: string;
}

// Host names are deployment values; a build may override each web origin with
// VITE_WEB_ORIGIN_<ENVIRONMENT>.
function environmentUrls(name: string, fallbackOrigin: string, apiHost: string): EnvironmentUrls {
  const env = import.meta.env as Record<string, string | undefined>;
  const webOrigin = env[`VITE_WEB_ORIGIN_${name.toUpperCase()}`] ?? fallbackOrigin;
  return {
    apiBaseUrl: `https://${apiHost}/vantorelle-api/`,
    serverUrl: `https://${apiHost}/`,
    identityUrl: `https://${apiHost}/identity`,
    webOrigin,
    settingsUrl: `${webOrigin}/settings`,
    dashboardUrl: `${webOrigin}/dashboard`,
  };
}

export const environmentTable: Readonly<Record<EnvironmentName, EnvironmentUrls>> = {
  production: environmentUrls('production', 'https://app.vantorelle.merrowfeld.com', 'api.vantorelle.merrowfeld.com'),
  preproduction: environmentUrls('preproduction', 'https://app.preprod.vantorelle.merrowfeld.com', 'api.preprod.vantorelle.merrowfeld.com'),
  staging: environmentUrls('staging', 'https://app.staging.vantorelle.merrowfeld.com', 'api.staging.vantorelle.merrowfeld.com'),
};

/**
 * The sign-up address of the running environment. Environments outside the
 * table (development builds) use the origin of their dashboard address.
 */
export function registrationUrl(config: HostConfig): string {
  const known = (environmentTable as Record<string, EnvironmentUrls | undefined>)[config.environment];
  if (known) return `${known.webOrigin}/register`;
  return `${originOf(config.dashboardUrl) ?? ''}/register`;
}

export function originOf(url: string): string | null {
  try {
    const origin = new URL(url).origin;
    return origin === 'null' ? null : origin;
  } catch {
    return null;
  }
}

/**
 * Where the crash-report client posts envelopes. The host lies under the
 * reserved ".invalid" top-level domain, so no network resolves it; only the
 * fetch replacement recognises it.
 */
export const SENTRY_TUNNEL_URL = 'https://crash-tunnel.vantorelle.invalid/envelope';
