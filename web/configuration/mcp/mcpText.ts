// The text of an mcp.json file: the checks the host applies before it writes one, the rewrite
// of "mcpServers" that keeps the file's form, the examples and the warnings under the editor.
import { isObject } from '../../shell';

export const MCP_TEMPLATE = '{\n  "mcpServers": {}\n}\n';
export const MCP_LIMIT = 262144;
export const SERVER_NAME = /^[A-Za-z0-9_-]{1,64}$/;
const BOM = '\uFEFF';

export const TOO_LARGE = 'The file may be at most 256 KiB.';
export const NOT_OBJECT = 'The file must be a JSON object, e.g. { "mcpServers": {} }.';
export const SERVERS_NOT_OBJECT = '"mcpServers" must be an object of servers by name.';
/** How deep the host and the runtime read the file: deeper text is refused before it is parsed. */
export const MCP_DEPTH_LIMIT = 512;
export const TOO_DEEP = `Not valid JSON: nested more than ${String(MCP_DEPTH_LIMIT)} levels deep`;

type JsonObject = Record<string, unknown>;

const utf8Length = (text: string) => new TextEncoder().encode(text).length;

const LONE_SURROGATE = /[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/;

/** What the host's reader refuses and JSON.parse lets through: numbers beyond a double, lone surrogates. */
function strict(key: string, value: unknown): unknown {
  if (typeof value === 'number' && !Number.isFinite(value)) throw new SyntaxError('a number is too large');
  if (LONE_SURROGATE.test(key) || (typeof value === 'string' && LONE_SURROGATE.test(value))) throw new SyntaxError('a string holds half of a surrogate pair');
  return value;
}

/** Whether arrays and objects nest no deeper than `limit`, brackets inside strings not counted; one pass. */
function nestingWithin(text: string, limit: number): boolean {
  let depth = 0;
  let inString = false;
  for (let i = 0; i < text.length; i += 1) {
    const c = text.charCodeAt(i);
    if (inString) {
      if (c === 0x5c) i += 1;
      else if (c === 0x22) inString = false;
    } else if (c === 0x22) {
      inString = true;
    } else if (c === 0x5b || c === 0x7b) {
      depth += 1;
      if (depth > limit) return false;
    } else if ((c === 0x5d || c === 0x7d) && depth > 0) {
      depth -= 1;
    }
  }
  return true;
}

function parseFile(text: string): { ok: true; root: unknown } | { ok: false; message: string } {
  const body = text.startsWith(BOM) ? text.slice(1) : text;
  if (!nestingWithin(body, MCP_DEPTH_LIMIT)) return { ok: false, message: TOO_DEEP };
  try {
    return { ok: true, root: JSON.parse(body, strict) as unknown };
  } catch (error) {
    return { ok: false, message: `Not valid JSON: ${error instanceof Error ? error.message : String(error)}` };
  }
}

/** The first rule the text breaks, in the host's words, or null when it may be saved. */
export function validateMcpText(text: string): string | null {
  if (utf8Length(text) > MCP_LIMIT) return TOO_LARGE;
  const parsed = parseFile(text);
  if (!parsed.ok) return parsed.message;
  if (!isObject(parsed.root)) return NOT_OBJECT;
  if ('mcpServers' in parsed.root && !isObject(parsed.root.mcpServers)) return SERVERS_NOT_OBJECT;
  return null;
}

/** The servers of a text that passes the checks; an empty object for any other text. */
export function serversOf(text: string): JsonObject {
  if (validateMcpText(text) !== null) return {};
  const root = parseFile(text);
  const servers = root.ok && isObject(root.root) ? root.root.mcpServers : undefined;
  return isObject(servers) ? servers : {};
}

/**
 * Rewrites the text with `edit` applied to its "mcpServers" (made when missing): indented by 2,
 * with a leading U+FEFF kept, the file's line ending (CRLF when it has one) and a final one.
 * Other keys of the file stay where they are. Throws the check's message for a text that fails.
 */
export function rewriteServers(text: string, edit: (servers: JsonObject) => JsonObject): string {
  const source = text.trim() === '' || text === BOM ? MCP_TEMPLATE : text;
  const problem = validateMcpText(source);
  if (problem !== null) throw new Error(problem);
  const parsed = parseFile(source);
  const root = (parsed.ok ? parsed.root : {}) as JsonObject;
  const servers = isObject(root.mcpServers) ? root.mcpServers : {};
  const next = 'mcpServers' in root ? { ...root, mcpServers: edit(servers) } : { ...root, mcpServers: edit(servers) };
  const eol = source.includes('\r\n') ? '\r\n' : '\n';
  const body = JSON.stringify(next, null, 2).replace(/\n/g, eol) + eol;
  return (text.startsWith(BOM) ? BOM : '') + body;
}

/** A name not yet among `taken`: the name itself, else with "-2", "-3", … */
export function uniqueName(name: string, taken: Iterable<string>): string {
  const names = new Set(taken);
  if (!names.has(name)) return name;
  for (let n = 2; ; n += 1) if (!names.has(`${name}-${String(n)}`)) return `${name}-${String(n)}`;
}

/** The entry named `name`, only when the servers hold one of their own under it ("constructor" and "__proto__" are names too). */
export function ownEntry(servers: JsonObject, name: string): unknown {
  return Object.hasOwn(servers, name) ? servers[name] : undefined;
}

/**
 * Puts `entry` under `name`: an entry named `previous` (the one being edited) is replaced in its
 * place, keeping its own keys other than `owned`; a name taken by another entry throws.
 */
export function putEntry(servers: JsonObject, name: string, entry: JsonObject, previous: string | null, owned: readonly string[]): JsonObject {
  if (name !== previous && Object.hasOwn(servers, name)) throw new Error(`Another server is already named ${name}.`);
  const before = previous === null ? undefined : ownEntry(servers, previous);
  const kept = isObject(before) ? Object.fromEntries(Object.entries(before).filter(([key]) => !owned.includes(key))) : {};
  const merged = { ...kept, ...entry };
  if (previous === null || !Object.hasOwn(servers, previous)) return { ...servers, [name]: merged };
  return Object.fromEntries(Object.entries(servers).map(([key, value]) => (key === previous ? [name, merged] : [key, value])));
}

export interface McpExample {
  label: string;
  name: string;
  entry: JsonObject;
}

export const MCP_EXAMPLES: readonly McpExample[] = [
  { label: 'Command (npx)', name: 'filesystem', entry: { command: 'npx', args: ['-y', '@modelcontextprotocol/server-filesystem', '.'] } },
  { label: 'HTTP, no sign-in', name: 'remote', entry: { url: 'https://mcp.example.com/mcp' } },
  { label: 'HTTP with an API key', name: 'with-key', entry: { url: 'https://mcp.example.com/mcp', headers: { Authorization: 'Bearer ${EXAMPLE_TOKEN}' } } },
  { label: 'HTTP with OAuth sign-in', name: 'with-oauth', entry: { url: 'https://mcp.example.com/mcp', description: 'Signs in with OAuth (no Authorization header)' } },
  { label: 'SSE (older servers)', name: 'sse', entry: { type: 'sse', url: 'https://mcp.example.com/sse' } },
];

/** The text with the example added under a name of its own. */
export function insertExample(text: string, example: McpExample): string {
  return rewriteServers(text, (servers) => ({ ...servers, [uniqueName(example.name, Object.keys(servers))]: example.entry }));
}

const SECRET_LOOKING = /(token|secret|key|password|auth)/i;

/** The warnings under the editor: plain secrets in the file, commands of a folder not trusted. */
export function mcpWarnings(text: string, untrustedFolder: string | null): string[] {
  const servers = serversOf(text);
  const warnings: string[] = [];
  const commands: string[] = [];
  for (const [name, entry] of Object.entries(servers)) {
    if (!isObject(entry)) continue;
    for (const field of ['env', 'headers'] as const) {
      const values = entry[field];
      if (!isObject(values)) continue;
      for (const [key, value] of Object.entries(values)) {
        if (SECRET_LOOKING.test(key) && typeof value === 'string' && value !== '' && !value.includes('${')) {
          warnings.push(`${name}: ${key} is saved in the file as typed; write it as \${VAR} to read it from your environment.`);
        }
      }
    }
    if (typeof entry.command === 'string' || entry.type === 'stdio') commands.push(name);
  }
  if (untrustedFolder !== null && commands.length > 0) {
    warnings.push(`${commands.join(', ')} ${commands.length === 1 ? 'starts' : 'start'} a command on this computer: off until you trust ${untrustedFolder}.`);
  }
  return warnings;
}

/**
 * Splits a command line as a shell would, without running one: white space separates words,
 * single quotes keep everything literally, a backslash escapes the next character outside single
 * quotes (inside double quotes too). An unterminated quote is an error rather than a guess.
 */
export function splitCommandLine(line: string): { ok: true; words: string[] } | { ok: false; message: string } {
  const words: string[] = [];
  let word = '';
  let inWord = false;
  let quote: '"' | "'" | null = null;
  for (let i = 0; i < line.length; i += 1) {
    const c = line[i] ?? '';
    if (quote === "'") {
      if (c === "'") quote = null;
      else word += c;
      continue;
    }
    if (c === '\\') {
      const next = line[i + 1];
      if (next === undefined) return { ok: false, message: 'The command line ends with a lone backslash.' };
      word += next;
      inWord = true;
      i += 1;
      continue;
    }
    if (quote === '"') {
      if (c === '"') quote = null;
      else word += c;
      continue;
    }
    if (c === '"' || c === "'") {
      quote = c;
      inWord = true;
    } else if (/\s/.test(c)) {
      if (inWord) words.push(word);
      word = '';
      inWord = false;
    } else {
      word += c;
      inWord = true;
    }
  }
  if (quote !== null) return { ok: false, message: `A ${quote === '"' ? 'double' : 'single'} quote is not closed.` };
  if (inWord) words.push(word);
  return { ok: true, words };
}
