// A server's own OAuth client settings, shared by the server form and the OAuth settings sheet:
// what they check, the "oauth" object they write, and the settings read back from an entry.

export const DEFAULT_CALLBACK_PORT = 53682;

export type ClientSecretMode = 'typed' | 'variable';

export interface OAuthForm {
  /** "Use my own OAuth client"; off: the app registers itself with the server's sign-in. */
  own: boolean;
  clientId: string;
  secretMode: ClientSecretMode;
  /** Typed: kept by the runtime with the server's sign-in, never in the file; empty keeps a saved one. */
  clientSecret: string;
  /** The environment variable that holds the secret. */
  secretVariable: string;
  port: string;
  scope: string;
}

export const EMPTY_OAUTH: OAuthForm = { own: false, clientId: '', secretMode: 'typed', clientSecret: '', secretVariable: '', port: String(DEFAULT_CALLBACK_PORT), scope: '' };

/** The keys of "oauth" these settings own; an edit keeps every other one. */
export const OAUTH_KEYS = ['clientId', 'clientSecret', 'callbackUrl', 'callbackPort', 'scope', 'clientRegistration', 'clientMetadataUrl'] as const;

const VARIABLE = /^[A-Za-z_][A-Za-z0-9_]*$/;

/** The variable suggested for a server's client secret: MY_SERVER_CLIENT_SECRET. */
export function defaultSecretVariable(serverName: string): string {
  const base = serverName.toUpperCase().replace(/[^A-Z0-9]+/g, '_').replace(/^_+|_+$/g, '');
  return `${base === '' ? 'MCP' : base}_CLIENT_SECRET`;
}

export const callbackUrlOf = (port: number) => `http://127.0.0.1:${String(port)}/callback`;

/** The callback port typed, or the rule it breaks. */
export function parseCallbackPort(text: string): { ok: true; port: number } | { ok: false; message: string } {
  const trimmed = text.trim();
  const port = trimmed === '' ? DEFAULT_CALLBACK_PORT : /^\d+$/.test(trimmed) ? Number(trimmed) : NaN;
  if (!Number.isInteger(port) || port < 1024 || port > 65535) return { ok: false, message: 'The callback port must be a number from 1024 to 65535.' };
  return { ok: true, port };
}

export type OAuthResult =
  | { ok: true; oauth: Record<string, unknown> | null; clientSecret: string | null; port: number | null }
  | { ok: false; message: string };

/** The "oauth" object to write (null: none), the typed client secret to keep, or the first broken rule. */
export function validateOAuthForm(form: OAuthForm): OAuthResult {
  if (!form.own) return { ok: true, oauth: null, clientSecret: null, port: null };
  const clientId = form.clientId.trim();
  if (clientId === '') return { ok: false, message: 'Give the client ID of the OAuth app you registered at the provider.' };
  const oauth: Record<string, unknown> = { clientId };
  let clientSecret: string | null = null;
  if (form.secretMode === 'variable') {
    const raw = form.secretVariable.trim();
    const name = /^\$\{(.*)\}$/.exec(raw)?.[1] ?? raw;
    if (!VARIABLE.test(name)) {
      return {
        ok: false,
        message:
          'For the client secret, give the name of an environment variable that holds it (e.g. MY_CLIENT_SECRET), not the secret itself: it would be saved in the file as typed.',
      };
    }
    oauth.clientSecret = `\${${name}}`;
  } else if (form.clientSecret !== '') {
    clientSecret = form.clientSecret.replace(/[\r\n]+$/, '');
  }
  const port = parseCallbackPort(form.port);
  if (!port.ok) return port;
  oauth.callbackUrl = callbackUrlOf(port.port);
  const scope = form.scope.trim().split(/\s+/).filter(Boolean).join(' ');
  if (scope !== '') oauth.scope = scope;
  return { ok: true, oauth, clientSecret, port: port.port };
}

const text = (value: unknown) => (typeof value === 'string' ? value : '');

/** The callback port an entry's settings give: callbackUrl's ":{digits}/", else callbackPort, else the default. */
export function portOf(oauth: Record<string, unknown>): number {
  const fromUrl = /:(\d+)\//.exec(text(oauth.callbackUrl))?.[1];
  if (fromUrl !== undefined) return Number(fromUrl);
  if (typeof oauth.callbackPort === 'number') return oauth.callbackPort;
  return DEFAULT_CALLBACK_PORT;
}

/** The settings of an entry's "oauth" as the form shows them. */
export function oauthFormOf(value: unknown, serverName: string): OAuthForm {
  const oauth = typeof value === 'object' && value !== null && !Array.isArray(value) ? (value as Record<string, unknown>) : {};
  const clientId = text(oauth.clientId);
  const variable = /^\$\{([A-Za-z_][A-Za-z0-9_]*)\}$/.exec(text(oauth.clientSecret))?.[1];
  return {
    own: clientId !== '',
    clientId,
    secretMode: variable !== undefined ? 'variable' : 'typed',
    clientSecret: '',
    secretVariable: variable ?? defaultSecretVariable(serverName),
    port: String(portOf(oauth)),
    scope: text(oauth.scope),
  };
}

/** "{name} also uses this port." for another server of the file with its own client on `port`. */
export function portClash(servers: Record<string, unknown>, self: string, port: number): string | null {
  for (const [name, entry] of Object.entries(servers)) {
    if (name === self || typeof entry !== 'object' || entry === null) continue;
    const oauth = (entry as Record<string, unknown>).oauth;
    if (typeof oauth !== 'object' || oauth === null) continue;
    const settings = oauth as Record<string, unknown>;
    if (text(settings.clientId) === '' && settings.callbackUrl === undefined && settings.callbackPort === undefined) continue;
    if (portOf(settings) === port) return `${name} also uses this port.`;
  }
  return null;
}

/** The entry's "oauth" with these settings merged over the keys they do not own (null: remove it). */
export function mergeOAuth(old: unknown, next: Record<string, unknown> | null): Record<string, unknown> | null {
  const owned: readonly string[] = OAUTH_KEYS;
  const kept = typeof old === 'object' && old !== null && !Array.isArray(old) ? Object.entries(old as Record<string, unknown>).filter(([key]) => !owned.includes(key)) : [];
  const merged = { ...Object.fromEntries(kept), ...(next ?? {}) };
  return Object.keys(merged).length === 0 ? null : merged;
}
