import { z } from '../client/zod';

// The injected desktop configuration, as far as the page reads it. Unknown
// keys are kept out: the page depends on exactly these.
const localRunsSchema = z.object({ libraryDir: z.string() }).nullable().catch(null);

export const hostConfigSchema = z.object({
  environment: z.string(),
  apiBaseUrl: z.string(),
  serverUrl: z.string(),
  identityUrl: z.string().catch(''),
  webOrigin: z.string().catch(''),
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
