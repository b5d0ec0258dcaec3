import { describe, expect, it } from 'vitest';
import checks from '../../../protocol/mcp-config/text-checks.json';
import { mergeKept, stateBadge, type McpListing, type McpServer } from './localMcpApi';
import { EMPTY_FORM, FORM_KEYS, formOf, validateMcpServerForm } from './mcpForm';
import { insertExample, MCP_DEPTH_LIMIT, MCP_EXAMPLES, MCP_LIMIT, MCP_TEMPLATE, mcpWarnings, putEntry, rewriteServers, splitCommandLine, TOO_DEEP, TOO_LARGE, validateMcpText } from './mcpText';
import { mcpServer } from './testing';

describe('validateMcpText', () => {
  it.each(checks.cases)('$name', ({ text, message, prefix }: { text: string; message: string | null; prefix?: boolean }) => {
    const got = validateMcpText(text);
    if (message === null) expect(got).toBeNull();
    else if (prefix) expect(got?.startsWith(message)).toBe(true);
    else expect(got).toBe(message);
  });

  it('refuses text deeper than the host and the runtime read, before the JSON', () => {
    expect(checks.depthLimit).toBe(MCP_DEPTH_LIMIT);
    expect(checks.depthMessage).toBe(TOO_DEEP);
    const deep = `{"a":${'['.repeat(MCP_LIMIT / 2 - 3)}${']'.repeat(MCP_LIMIT / 2 - 3)}}`;
    expect(validateMcpText(deep)).toBe(TOO_DEEP);
  });

  it('counts UTF-8 bytes against the limit, before the JSON', () => {
    const fits = `{"a":"${'é'.repeat((MCP_LIMIT - 8) / 2)}"}`;
    expect(new TextEncoder().encode(fits).length).toBe(MCP_LIMIT);
    expect(validateMcpText(fits)).toBeNull();
    expect(validateMcpText(`${fits} `)).toBe(TOO_LARGE);
    expect(checks.sizeMessage).toBe(TOO_LARGE);
  });
});

describe('rewriting mcpServers', () => {
  it.each([
    ['LF', '{\n  "z": 1,\n  "mcpServers": {}\n}\n', '{\n  "z": 1,\n  "mcpServers": {\n    "a": {\n      "command": "x"\n    }\n  }\n}\n'],
    ['CRLF and a mark', '\uFEFF{\r\n  "mcpServers": {}\r\n}', '\uFEFF{\r\n  "mcpServers": {\r\n    "a": {\r\n      "command": "x"\r\n    }\r\n  }\r\n}\r\n'],
    ['an empty file', '', '{\n  "mcpServers": {\n    "a": {\n      "command": "x"\n    }\n  }\n}\n'],
  ])('keeps the file’s form: %s', (_name, text, expected) => {
    expect(rewriteServers(text, (s) => ({ ...s, a: { command: 'x' } }))).toBe(expected);
  });

  it('refuses a text that fails the checks', () => {
    expect(() => rewriteServers('[]', (s) => s)).toThrow('must be a JSON object');
  });

  it('renames in place, keeps keys the form does not own, refuses a taken name', () => {
    const servers = { first: { command: 'a' }, old: { command: 'b', args: ['x'], cwd: '/w', extra: true }, last: { url: 'https://x' } };
    const renamed = putEntry(servers, 'new', { command: 'c' }, 'old', FORM_KEYS);
    expect(Object.keys(renamed)).toEqual(['first', 'new', 'last']);
    expect(renamed.new).toEqual({ cwd: '/w', extra: true, command: 'c' });
    expect(() => putEntry(servers, 'first', { command: 'c' }, 'old', FORM_KEYS)).toThrow('Another server is already named first.');
    expect(Object.keys(putEntry(servers, 'added', { command: 'd' }, null, FORM_KEYS))).toEqual(['first', 'old', 'last', 'added']);
  });

  it.each(['constructor', 'toString', '__proto__', 'hasOwnProperty'])('a server may be named %s: added, renamed to and from, and taken only by itself', (name) => {
    const file = rewriteServers(MCP_TEMPLATE, (servers) => putEntry(servers, name, { command: 'a' }, null, FORM_KEYS));
    const servers = (JSON.parse(file) as { mcpServers: Record<string, unknown> }).mcpServers;
    expect(Object.entries(servers)).toEqual([[name, { command: 'a' }]]);
    expect(Object.entries(putEntry(servers, name, { command: 'b' }, name, FORM_KEYS))).toEqual([[name, { command: 'b' }]]);
    expect(Object.entries(putEntry(servers, 'other', { command: 'c' }, name, FORM_KEYS))).toEqual([['other', { command: 'c' }]]);
    expect(() => putEntry({ ...servers, other: {} }, name, { command: 'd' }, 'other', FORM_KEYS)).toThrow(`Another server is already named ${name}.`);
    // Renaming "other" to the name when no entry has it: nothing of Object.prototype is kept.
    expect(Object.entries(putEntry({ other: { command: 'e' } }, name, { command: 'e' }, 'other', FORM_KEYS))).toEqual([[name, { command: 'e' }]]);
  });

  it('inserts an example twice under unique names, keeping CRLF', () => {
    const npx = MCP_EXAMPLES[0];
    if (!npx) throw new Error('no examples');
    const twice = insertExample(insertExample(MCP_TEMPLATE.replace(/\n/g, '\r\n'), npx), npx);
    expect(Object.keys((JSON.parse(twice) as { mcpServers: object }).mcpServers)).toEqual(['filesystem', 'filesystem-2']);
    expect(twice.replace(/\r\n/g, '')).not.toContain('\n');
    for (const example of MCP_EXAMPLES) expect(validateMcpServerForm(formOf(example.name, example.entry)).ok).toBe(true);
  });

  it('warns of plain secrets and of commands in a folder not trusted', () => {
    const text = JSON.stringify({ mcpServers: { a: { command: 'x', env: { API_KEY: 'abc', PATH: '/bin', TOKEN: '${T}' } }, b: { url: 'https://x', headers: { Authorization: '' } } } });
    expect(mcpWarnings(text, 'proj')).toEqual([
      'a: API_KEY is saved in the file as typed; write it as ${VAR} to read it from your environment.',
      'a starts a command on this computer: off until you trust proj.',
    ]);
    expect(mcpWarnings(text, null)).toHaveLength(1);
  });
});

describe('splitCommandLine', () => {
  it.each([
    ['npx -y pkg', ['npx', '-y', 'pkg']],
    ['  a   b  ', ['a', 'b']],
    [`node "my server.js" 'it''s'`, ['node', 'my server.js', 'its']],
    ['a\\ b "c\\"d" \'e\\f\'', ['a b', 'c"d', 'e\\f']],
    ['x ""', ['x', '']],
    ['', []],
  ])('%s', (line, words) => {
    expect(splitCommandLine(line)).toEqual({ ok: true, words });
  });

  it.each([
    ['node "open', 'A double quote is not closed.'],
    ["node 'open", 'A single quote is not closed.'],
    ['node \\', 'The command line ends with a lone backslash.'],
  ])('refuses %s rather than guess', (line, message) => {
    expect(splitCommandLine(line)).toEqual({ ok: false, message });
  });
});

describe('validateMcpServerForm', () => {
  const form = (patch: Partial<typeof EMPTY_FORM>) => ({ ...EMPTY_FORM, name: 'srv', ...patch });
  it.each([
    [{ name: 'bad name' }, 'The name may contain only letters, digits, _ and - (at most 64).'],
    [{ commandLine: '  ' }, 'Give the command that starts the server, e.g. npx -y <package>.'],
    [{ commandLine: 'x', env: 'NOVALUE' }, 'Environment: "NOVALUE" needs KEY=value'],
    [{ commandLine: 'x', env: '=v' }, 'Environment: "=v" needs KEY=value'],
    [{ kind: 'http' as const, url: 'ftp://x' }, 'Give the server’s http(s) URL.'],
    [{ kind: 'http' as const, url: 'https://x', auth: 'headers' as const, headers: 'nocolon' }, 'Headers: "nocolon" needs Name: value'],
    [{ kind: 'http' as const, url: 'https://x', auth: 'headers' as const, headers: '' }, 'Add at least one header, e.g. Authorization: Bearer ${TOKEN}.'],
  ])('%o', (patch, message) => {
    expect(validateMcpServerForm(form(patch))).toEqual({ ok: false, message });
  });

  it('builds the entries, warning of plain http and plain secrets', () => {
    expect(validateMcpServerForm(form({ name: ' srv ', commandLine: 'npx -y "a b"', env: 'API_TOKEN=abc\nX=1' }))).toEqual({
      ok: true,
      name: 'srv',
      entry: { command: 'npx', args: ['-y', 'a b'], env: { API_TOKEN: 'abc', X: '1' } },
      warnings: ['API_TOKEN is saved in the file as typed: mark it secret (the lock) to keep it on this computer instead, or write it as ${API_TOKEN} to read it from your environment.'],
      secrets: [],
      clientSecret: null,
    });
    const sse = validateMcpServerForm(form({ kind: 'sse', url: 'http://example.com/sse' }));
    expect(sse).toMatchObject({ ok: true, entry: { type: 'sse', url: 'http://example.com/sse' }, warnings: ['This URL is not encrypted (http): use https unless the server is on this computer.'] });
    expect(validateMcpServerForm(form({ kind: 'http', url: 'http://127.0.0.1:9/mcp' }))).toMatchObject({ ok: true, warnings: [] });
  });

  it('reads an entry back into the same entry', () => {
    const entry = { command: 'node', args: ['my server.js', '--x'], env: { A: '1' } };
    expect(validateMcpServerForm(formOf('srv', entry))).toMatchObject({ ok: true, entry });
  });
});

const server = mcpServer;

describe('the listing', () => {
  it.each([
    [{ state: 'connected', toolCount: 1 }, 'Connected · 1 tool', 'Connected · 1 tool', 'ok'],
    [{ state: 'connected', toolCount: 3 }, 'Connected · 3 tools', 'Connected · 3 tools', 'ok'],
    [{ state: 'failed', error: 'no answer: 60 s' }, 'Failed: no answer: 60 s', 'Failed', 'bad'],
    [{ state: 'invalid', error: 'bad' }, 'Invalid: bad', 'Invalid', 'bad'],
    [{ state: 'unauthorized' }, 'Needs sign-in', 'Needs sign-in', 'warning'],
    [{ state: 'untrusted' }, 'Off until you trust this folder', 'Off until you trust this folder', 'warning'],
    [{ state: 'disabled' }, 'Off', 'Off', 'idle'],
    [{ state: 'configured' }, 'Not checked yet', 'Not checked yet', 'idle'],
  ] as const)('badge %o', (patch, text, short, tone) => {
    expect(stateBadge(server(patch))).toEqual({ text, short, tone });
  });

  it('merges kept check results into a quick listing only where nothing changed', () => {
    const listing = (servers: McpServer[]): McpListing => ({ servers, problems: [], workspaceTrusted: true });
    const kept = listing([
      server({ name: 'a', state: 'connected', toolCount: 2 }),
      server({ name: 'b', state: 'failed', error: 'x' }),
      server({ name: 'c', state: 'connected', toolCount: 1 }),
      server({ name: 'd', state: 'connected', toolCount: 1 }),
    ]);
    const fresh = listing([server({ name: 'a' }), server({ name: 'b', target: 'other' }), server({ name: 'c', enabled: false, state: 'disabled' }), server({ name: 'd', oauth: { signedIn: false } })]);
    expect(mergeKept(fresh, kept).servers.map((s) => [s.name, s.state, s.toolCount])).toEqual([
      ['a', 'connected', 2],
      ['b', 'configured', null],
      ['c', 'disabled', null],
      ['d', 'configured', null],
    ]);
  });

  it('keeps a check’s result only for the entry it checked, not another file’s entry of the same name', () => {
    const listing = (servers: McpServer[]): McpListing => ({ servers, problems: [], workspaceTrusted: true });
    const url = { transport: 'http' as const, target: 'https://mcp.example.test/mcp' };
    const users = { source: 'user' as const, file: '/home/u/.vantorelle/mcp.json' };
    const folders = { source: 'project' as const, file: '/work/proj/.vantorelle/mcp.json' };
    // The folder's own file names "tracker" too (with its own key, say), and now shadows the user's.
    const checkedUsers = listing([server({ name: 'tracker', ...url, ...users, state: 'connected', toolCount: 4 })]);
    expect(mergeKept(listing([server({ name: 'tracker', ...url, ...folders })]), checkedUsers).servers[0]).toMatchObject({ state: 'configured', toolCount: null });
    // And the other way: the folder's entry goes, and the user's shows through again.
    const checkedFolders = listing([server({ name: 'tracker', ...url, ...folders, state: 'failed', error: 'refused' })]);
    expect(mergeKept(listing([server({ name: 'tracker', ...url, ...users })]), checkedFolders).servers[0]).toMatchObject({ state: 'configured', error: null });
    // The same entry keeps its result.
    expect(mergeKept(listing([server({ name: 'tracker', ...url, ...users })]), checkedUsers).servers[0]).toMatchObject({ state: 'connected', toolCount: 4 });
  });
});
