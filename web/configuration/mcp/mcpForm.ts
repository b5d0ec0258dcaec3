// The server form's rules: what it checks, in order, and the entry it writes.
import { EMPTY_OAUTH, oauthFormOf, validateOAuthForm, type OAuthForm } from './mcpOAuth';
import { SERVER_NAME, splitCommandLine } from './mcpText';

export type McpKind = 'command' | 'http' | 'sse';
export type McpAuth = 'none' | 'oauth' | 'headers';

/**
 * A value behind the lock: written to the file as "${secret:{name}}" (an environment variable of a
 * command, a header of a URL server) and kept by the runtime. `saved`: the runtime holds one
 * already, so an empty value keeps it.
 */
export interface SecretRow {
  name: string;
  value: string;
  saved: boolean;
}

export interface McpServerForm {
  name: string;
  description: string;
  kind: McpKind;
  commandLine: string;
  /** "KEY=value" lines. */
  env: string;
  url: string;
  auth: McpAuth;
  /** "Name: value" lines. */
  headers: string;
  /** The env (command) or header (URL) values kept on this computer. */
  secrets: SecretRow[];
  /** The keys the runtime held when the form opened; those not listed any more are forgotten. */
  savedSecrets: string[];
  oauth: OAuthForm;
}

export const EMPTY_FORM: McpServerForm = {
  name: '',
  description: '',
  kind: 'command',
  commandLine: '',
  env: '',
  url: '',
  auth: 'none',
  headers: 'Authorization: Bearer ${TOKEN}',
  secrets: [],
  savedSecrets: [],
  oauth: EMPTY_OAUTH,
};

/** The keys of an entry the form writes; an edit keeps every other key of the old entry. */
export const FORM_KEYS = ['type', 'command', 'args', 'env', 'url', 'headers', 'description', 'oauth'] as const;

export interface FormEntry {
  ok: true;
  name: string;
  entry: Record<string, unknown>;
  warnings: string[];
  /** Values to keep (typed ones) and keys to forget (null), for the runtime's setSecret. */
  secrets: { key: string; value: string | null }[];
  /** A typed OAuth client secret, for the runtime's setClientSecret. */
  clientSecret: string | null;
}

export type FormResult = FormEntry | { ok: false; message: string };

const SECRET_NAME = /^[A-Za-z0-9_.-]{1,128}$/;

/** The secret rows' rules, in order: a name each, a name a secret can have, a value for a new one. */
export function validateSecretRows(rows: readonly SecretRow[], savedBefore: readonly string[]): { ok: true; secrets: FormEntry['secrets'] } | { ok: false; message: string } {
  const secrets: FormEntry['secrets'] = [];
  for (const row of rows) {
    const key = row.name.trim();
    if (key === '') return { ok: false, message: 'Give a name to each secret value.' };
    if (!SECRET_NAME.test(key)) return { ok: false, message: `${key} cannot be a secret’s name: use letters, digits, _, - and .` };
    const value = row.value.replace(/[\r\n]+$/, '');
    if (value === '' && !row.saved) return { ok: false, message: `Type the value of ${key}, or turn its lock off.` };
    if (value !== '') secrets.push({ key, value });
  }
  const listed = new Set(rows.map((r) => r.name.trim()));
  for (const key of savedBefore) if (!listed.has(key)) secrets.push({ key, value: null });
  return { ok: true, secrets };
}

const secretRef = (key: string) => `\${secret:${key}}`;

const SECRET_LOOKING = /(token|secret|key|password|auth)/i;
const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

const lines = (text: string) => text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '');

const envName = (key: string) => key.toUpperCase().replace(/[^A-Z0-9_]/g, '_');

function plainSecretWarning(key: string, value: string): string | null {
  if (!SECRET_LOOKING.test(key) || value === '' || value.includes('${')) return null;
  return `${key} is saved in the file as typed: mark it secret (the lock) to keep it on this computer instead, or write it as \${${envName(key)}} to read it from your environment.`;
}

/** The form's entry, or the first rule it breaks. */
export function validateMcpServerForm(form: McpServerForm): FormResult {
  const name = form.name.trim();
  if (!SERVER_NAME.test(name)) return { ok: false, message: 'The name may contain only letters, digits, _ and - (at most 64).' };
  const description = form.description.trim();
  const warnings: string[] = [];
  if (form.kind === 'command') {
    const split = splitCommandLine(form.commandLine);
    if (!split.ok) return { ok: false, message: split.message };
    const [command, ...args] = split.words;
    if (command === undefined) return { ok: false, message: 'Give the command that starts the server, e.g. npx -y <package>.' };
    const env: Record<string, string> = {};
    for (const line of lines(form.env)) {
      const eq = line.indexOf('=');
      if (eq < 1) return { ok: false, message: `Environment: "${line}" needs KEY=value` };
      const key = line.slice(0, eq).trim();
      const value = line.slice(eq + 1);
      env[key] = value;
      const warning = plainSecretWarning(key, value);
      if (warning) warnings.push(warning);
    }
    const rows = validateSecretRows(form.secrets, form.savedSecrets);
    if (!rows.ok) return rows;
    for (const row of form.secrets) env[row.name.trim()] = secretRef(row.name.trim());
    const entry: Record<string, unknown> = { ...(description ? { description } : {}), command };
    if (args.length > 0) entry.args = args;
    if (Object.keys(env).length > 0) entry.env = env;
    return { ok: true, name, entry, warnings, secrets: rows.secrets, clientSecret: null };
  }
  let url: URL;
  try {
    url = new URL(form.url.trim());
  } catch {
    return { ok: false, message: 'Give the server’s http(s) URL.' };
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return { ok: false, message: 'Give the server’s http(s) URL.' };
  if (url.protocol === 'http:' && !LOCAL_HOSTS.has(url.hostname)) warnings.push('This URL is not encrypted (http): use https unless the server is on this computer.');
  const entry: Record<string, unknown> = { ...(description ? { description } : {}), ...(form.kind === 'sse' ? { type: 'sse' } : {}), url: url.toString() };
  if (form.auth === 'headers') {
    const headers: Record<string, string> = {};
    for (const line of lines(form.headers)) {
      const colon = line.indexOf(':');
      if (colon < 1) return { ok: false, message: `Headers: "${line}" needs Name: value` };
      const key = line.slice(0, colon).trim();
      const value = line.slice(colon + 1).trim();
      headers[key] = value;
      const warning = plainSecretWarning(key, value);
      if (warning) warnings.push(warning);
    }
    for (const row of form.secrets) headers[row.name.trim()] = secretRef(row.name.trim());
    if (Object.keys(headers).length === 0) return { ok: false, message: 'Add at least one header, e.g. Authorization: Bearer ${TOKEN}.' };
    entry.headers = headers;
  }
  const rows = validateSecretRows(form.auth === 'headers' ? form.secrets : [], form.savedSecrets);
  if (!rows.ok) return rows;
  let clientSecret: string | null = null;
  if (form.auth === 'oauth') {
    const oauth = validateOAuthForm(form.oauth);
    if (!oauth.ok) return oauth;
    if (oauth.oauth) entry.oauth = oauth.oauth;
    clientSecret = oauth.clientSecret;
  }
  return { ok: true, name, entry, warnings, secrets: rows.secrets, clientSecret };
}

const quote = (word: string) => (/^[A-Za-z0-9_@%+=:,./-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`);

const stringsOf = (value: unknown): Record<string, string> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)
    ? Object.fromEntries(Object.entries(value).filter((e): e is [string, string] => typeof e[1] === 'string'))
    : {};

/** Plain values and the rows behind the lock: a value that is exactly "${secret:{its name}}". */
function splitSecrets(values: Record<string, string>, saved: ReadonlySet<string>): { plain: [string, string][]; secrets: SecretRow[] } {
  const plain: [string, string][] = [];
  const secrets: SecretRow[] = [];
  for (const [key, value] of Object.entries(values)) {
    if (value === secretRef(key)) secrets.push({ name: key, value: '', saved: saved.has(key) });
    else plain.push([key, value]);
  }
  return { plain, secrets };
}

/** The form of an entry as its file holds it; `saved`: the secret keys the runtime holds for it. */
export function formOf(name: string, entry: Record<string, unknown>, saved: readonly string[] = []): McpServerForm {
  const description = typeof entry.description === 'string' ? entry.description : '';
  const savedSet = new Set(saved);
  if (typeof entry.command === 'string') {
    const args = Array.isArray(entry.args) ? entry.args.filter((a): a is string => typeof a === 'string') : [];
    const env = splitSecrets(stringsOf(entry.env), savedSet);
    return {
      ...EMPTY_FORM,
      name,
      description,
      kind: 'command',
      commandLine: [entry.command, ...args].map(quote).join(' '),
      env: env.plain.map(([k, v]) => `${k}=${v}`).join('\n'),
      secrets: env.secrets,
      savedSecrets: [...saved],
    };
  }
  const headers = splitSecrets(stringsOf(entry.headers), savedSet);
  const hasHeaders = headers.plain.length + headers.secrets.length > 0;
  const oauth = oauthFormOf(entry.oauth, name);
  return {
    ...EMPTY_FORM,
    name,
    description,
    kind: entry.type === 'sse' ? 'sse' : 'http',
    url: typeof entry.url === 'string' ? entry.url : '',
    auth: hasHeaders ? 'headers' : oauth.own || entry.oauth !== undefined ? 'oauth' : 'none',
    headers: hasHeaders ? headers.plain.map(([k, v]) => `${k}: ${v}`).join('\n') : EMPTY_FORM.headers,
    secrets: headers.secrets,
    savedSecrets: [...saved],
    oauth,
  };
}
