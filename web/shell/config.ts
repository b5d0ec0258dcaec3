// The injected desktop configuration, as far as the page reads it. Unknown
// keys are kept out: the page depends on exactly these.
//
// Read by hand rather than with zod: the bridge reads it before the first screen, and any zod
// schema there would bring zod's whole core (shared with the page's other schemas) into the
// start-up script.
export interface HostConfig {
  environment: string;
  apiBaseUrl: string;
  serverUrl: string;
  identityUrl: string;
  webOrigin: string;
  settingsUrl: string;
  dashboardUrl: string;
  os: string;
  localRuns: { libraryDir: string } | null;
}

export const CONFIG_MISSING = 'Vantorelle desktop config is missing: this build must run inside the desktop app';

const REQUIRED = ['environment', 'apiBaseUrl', 'serverUrl'] as const;
// Texts that read as empty when missing or not text.
const OPTIONAL = ['identityUrl', 'webOrigin', 'settingsUrl', 'dashboardUrl', 'os'] as const;

/** Reads the configuration the host injects; throws when the page runs elsewhere. */
export function readHostConfig(raw: unknown): HostConfig {
  if (typeof raw !== 'object' || raw === null) throw new Error(CONFIG_MISSING);
  const record = raw as Record<string, unknown>;
  const invalid = REQUIRED.filter((key) => typeof record[key] !== 'string');
  if (invalid.length > 0) throw new Error(`Vantorelle desktop config is invalid: ${invalid.join(', ')}`);
  const text = (key: string) => {
    const value = record[key];
    return typeof value === 'string' ? value : '';
  };
  const config = { localRuns: localRunsOf(record.localRuns) } as HostConfig;
  for (const key of REQUIRED) config[key] = text(key);
  for (const key of OPTIONAL) config[key] = text(key);
  return config;
}

// An object with a text `libraryDir`, or null for anything else.
function localRunsOf(value: unknown): HostConfig['localRuns'] {
  if (typeof value !== 'object' || value === null) return null;
  const libraryDir = (value as Record<string, unknown>).libraryDir;
  return typeof libraryDir === 'string' ? { libraryDir } : null;
}

/**
 * The sign-up address of the running environment. Every host the page uses comes
 * from the configuration the host injects (its environments table is the build's
 * one and only); a configuration without a web origin uses the origin of its
 * dashboard address.
 */
export function registrationUrl(config: HostConfig): string {
  const origin = originOf(config.webOrigin) ?? originOf(config.dashboardUrl) ?? '';
  return `${origin}/register`;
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
