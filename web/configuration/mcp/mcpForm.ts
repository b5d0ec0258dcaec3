// The server form's rules: what it checks, in order, and the entry it writes.
import { SERVER_NAME, splitCommandLine } from './mcpText';

export type McpKind = 'command' | 'http' | 'sse';
export type McpAuth = 'none' | 'headers';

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
};

/** The keys of an entry the form writes; an edit keeps every other key of the old entry. */
export const FORM_KEYS = ['type', 'command', 'args', 'env', 'url', 'headers', 'description', 'oauth'] as const;

export type FormResult = { ok: true; name: string; entry: Record<string, unknown>; warnings: string[] } | { ok: false; message: string };

const SECRET_LOOKING = /(token|secret|key|password|auth)/i;
const LOCAL_HOSTS = new Set(['localhost', '127.0.0.1', '[::1]']);

const lines = (text: string) => text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l !== '');

const envName = (key: string) => key.toUpperCase().replace(/[^A-Z0-9_]/g, '_');

function plainSecretWarning(key: string, value: string): string | null {
  if (!SECRET_LOOKING.test(key) || value === '' || value.includes('${')) return null;
  return `${key} is saved in the file as typed: write it as \${${envName(key)}} to read it from your environment.`;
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
    const entry: Record<string, unknown> = { ...(description ? { description } : {}), command };
    if (args.length > 0) entry.args = args;
    if (Object.keys(env).length > 0) entry.env = env;
    return { ok: true, name, entry, warnings };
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
    if (Object.keys(headers).length === 0) return { ok: false, message: 'Add at least one header, e.g. Authorization: Bearer ${TOKEN}.' };
    entry.headers = headers;
  }
  return { ok: true, name, entry, warnings };
}

const quote = (word: string) => (/^[A-Za-z0-9_@%+=:,./-]+$/.test(word) ? word : `'${word.replace(/'/g, `'\\''`)}'`);

const stringsOf = (value: unknown): Record<string, string> =>
  typeof value === 'object' && value !== null && !Array.isArray(value)
    ? Object.fromEntries(Object.entries(value).filter((e): e is [string, string] => typeof e[1] === 'string'))
    : {};

/** The form of an entry as its file holds it. */
export function formOf(name: string, entry: Record<string, unknown>): McpServerForm {
  const description = typeof entry.description === 'string' ? entry.description : '';
  if (typeof entry.command === 'string') {
    const args = Array.isArray(entry.args) ? entry.args.filter((a): a is string => typeof a === 'string') : [];
    return {
      ...EMPTY_FORM,
      name,
      description,
      kind: 'command',
      commandLine: [entry.command, ...args].map(quote).join(' '),
      env: Object.entries(stringsOf(entry.env)).map(([k, v]) => `${k}=${v}`).join('\n'),
    };
  }
  const headers = stringsOf(entry.headers);
  return {
    ...EMPTY_FORM,
    name,
    description,
    kind: entry.type === 'sse' ? 'sse' : 'http',
    url: typeof entry.url === 'string' ? entry.url : '',
    auth: Object.keys(headers).length > 0 ? 'headers' : 'none',
    headers: Object.keys(headers).length > 0 ? Object.entries(headers).map(([k, v]) => `${k}: ${v}`).join('\n') : EMPTY_FORM.headers,
  };
}
