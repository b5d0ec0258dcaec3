import { describe, expect, it } from 'vitest';
import { offersSignIn } from './LocalMcpServers';
import { EMPTY_FORM, formOf, validateMcpServerForm, validateSecretRows } from './mcpForm';
import { defaultSecretVariable, EMPTY_OAUTH, mergeOAuth, oauthFormOf, parseCallbackPort, portClash, validateOAuthForm } from './mcpOAuth';

const PORT_RULE = 'The callback port must be a number from 1024 to 65535.';

describe('OAuth client settings', () => {
  it.each([
    ['', { ok: true, port: 53682 }],
    ['53682', { ok: true, port: 53682 }],
    [' 1024 ', { ok: true, port: 1024 }],
    ['65535', { ok: true, port: 65535 }],
    ['80', { ok: false, message: PORT_RULE }],
    ['1023', { ok: false, message: PORT_RULE }],
    ['65536', { ok: false, message: PORT_RULE }],
    ['8080.5', { ok: false, message: PORT_RULE }],
    ['-1', { ok: false, message: PORT_RULE }],
    ['port', { ok: false, message: PORT_RULE }],
  ])('callback port %j', (text, result) => {
    expect(parseCallbackPort(text)).toEqual(result);
  });

  const own = (patch: Partial<typeof EMPTY_OAUTH>) => ({ ...EMPTY_OAUTH, own: true, clientId: 'app-1', ...patch });
  it.each([
    ['off: the app registers itself', { ...EMPTY_OAUTH, clientId: 'ignored' }, { ok: true, oauth: null, clientSecret: null, port: null }],
    ['the default port', own({}), { ok: true, oauth: { clientId: 'app-1', callbackUrl: 'http://127.0.0.1:53682/callback' }, clientSecret: null, port: 53682 }],
    [
      'a typed secret stays out of the file, its trailing line break dropped',
      own({ clientSecret: 's3cret\n', port: '40000', scope: '  read \n write ' }),
      { ok: true, oauth: { clientId: 'app-1', callbackUrl: 'http://127.0.0.1:40000/callback', scope: 'read write' }, clientSecret: 's3cret', port: 40000 },
    ],
    ['a variable by name', own({ secretMode: 'variable', secretVariable: 'MY_SECRET' }), { ok: true, oauth: { clientId: 'app-1', clientSecret: '${MY_SECRET}', callbackUrl: 'http://127.0.0.1:53682/callback' }, clientSecret: null, port: 53682 }],
    ['a variable written as ${…}', own({ secretMode: 'variable', secretVariable: '${MY_SECRET}' }), { ok: true, oauth: { clientId: 'app-1', clientSecret: '${MY_SECRET}', callbackUrl: 'http://127.0.0.1:53682/callback' }, clientSecret: null, port: 53682 }],
  ] as const)('%s', (_name, form, result) => {
    expect(validateOAuthForm(form)).toEqual(result);
  });

  it.each([
    [own({ clientId: '  ' }), 'Give the client ID of the OAuth app you registered at the provider.'],
    [own({ secretMode: 'variable', secretVariable: 'sk-live-123' }), expect.stringContaining('give the name of an environment variable') as unknown as string],
    [own({ secretMode: 'variable', secretVariable: '1ABC' }), expect.stringContaining('not the secret itself') as unknown as string],
    [own({ port: '80' }), PORT_RULE],
  ])('refuses %o', (form, message) => {
    expect(validateOAuthForm(form)).toEqual({ ok: false, message });
  });

  it.each([
    ['github', 'GITHUB_CLIENT_SECRET'],
    ['my-server', 'MY_SERVER_CLIENT_SECRET'],
    ['a.b  c', 'A_B_C_CLIENT_SECRET'],
    ['__x__', 'X_CLIENT_SECRET'],
    ['--', 'MCP_CLIENT_SECRET'],
    ['', 'MCP_CLIENT_SECRET'],
  ])('default variable of %j', (name, variable) => {
    expect(defaultSecretVariable(name)).toBe(variable);
  });

  it.each([
    [{ clientId: 'c', callbackUrl: 'http://127.0.0.1:41000/callback' }, { own: true, port: '41000', secretMode: 'typed' }],
    [{ clientId: 'c', callbackPort: 42000 }, { own: true, port: '42000' }],
    [{ clientId: 'c', clientSecret: '${GH_SECRET}' }, { own: true, port: '53682', secretMode: 'variable', secretVariable: 'GH_SECRET' }],
    [{ scope: 'a b' }, { own: false, port: '53682', scope: 'a b', secretVariable: 'SRV_CLIENT_SECRET' }],
    [undefined, { own: false, port: '53682' }],
  ])('reads back %o', (oauth, form) => {
    expect(oauthFormOf(oauth, 'srv')).toMatchObject(form);
  });

  it('names another server of the file on the same port, and merges over keys it does not own', () => {
    const servers = { a: { url: 'https://a', oauth: { clientId: 'x' } }, b: { url: 'https://b', oauth: { clientId: 'y', callbackUrl: 'http://127.0.0.1:41000/callback' } }, c: { url: 'https://c' } };
    expect(portClash(servers, 'new', 53682)).toBe('a also uses this port.');
    expect(portClash(servers, 'a', 53682)).toBeNull();
    expect(portClash(servers, 'new', 41000)).toBe('b also uses this port.');
    expect(mergeOAuth({ clientId: 'old', clientName: 'Mine', authServerMetadataUrl: 'https://m' }, { clientId: 'new' })).toEqual({
      clientName: 'Mine',
      authServerMetadataUrl: 'https://m',
      clientId: 'new',
    });
    expect(mergeOAuth({ clientId: 'old' }, null)).toBeNull();
  });

  it.each([
    [{ oauth: { signedIn: false }, enabled: true, state: 'configured' }, true],
    [{ oauth: { signedIn: true }, enabled: true, state: 'unauthorized' }, true],
    [{ oauth: { signedIn: true }, enabled: true, state: 'connected' }, false],
    [{ oauth: { signedIn: false }, enabled: false, state: 'disabled' }, false],
    [{ oauth: null, enabled: true, state: 'unauthorized' }, false],
  ] as const)('offers Sign in for %o: %s', (server, offered) => {
    expect(offersSignIn(server)).toBe(offered);
  });
});

describe('secret rows', () => {
  it.each([
    [[{ name: ' ', value: 'x', saved: false }], 'Give a name to each secret value.'],
    [[{ name: 'API KEY', value: 'x', saved: false }], 'API KEY cannot be a secret’s name: use letters, digits, _, - and .'],
    [[{ name: 'a'.repeat(129), value: 'x', saved: false }], `${'a'.repeat(129)} cannot be a secret’s name: use letters, digits, _, - and .`],
    [[{ name: 'TOKEN', value: '', saved: false }], 'Type the value of TOKEN, or turn its lock off.'],
    [[{ name: 'TOKEN', value: '\n', saved: false }], 'Type the value of TOKEN, or turn its lock off.'],
  ])('refuses %o', (rows, message) => {
    expect(validateSecretRows(rows, [])).toEqual({ ok: false, message });
  });

  it('keeps typed values, keeps saved ones left empty, and forgets those no longer listed', () => {
    const rows = [
      { name: 'my.key-1', value: 'v1\r\n', saved: false },
      { name: 'KEPT', value: '', saved: true },
    ];
    expect(validateSecretRows(rows, ['KEPT', 'GONE'])).toEqual({ ok: true, secrets: [{ key: 'my.key-1', value: 'v1' }, { key: 'GONE', value: null }] });
  });

  it('writes locked rows as ${secret:KEY} and reads them back as rows', () => {
    const form = { ...EMPTY_FORM, name: 'srv', commandLine: 'node s.js', env: 'PLAIN=1', secrets: [{ name: 'API_KEY', value: 'abc', saved: false }] };
    const checked = validateMcpServerForm(form);
    expect(checked).toMatchObject({ ok: true, entry: { command: 'node', args: ['s.js'], env: { PLAIN: '1', API_KEY: '${secret:API_KEY}' } }, secrets: [{ key: 'API_KEY', value: 'abc' }] });
    if (!checked.ok) return;
    const back = formOf('srv', checked.entry, ['API_KEY']);
    expect(back).toMatchObject({ env: 'PLAIN=1', secrets: [{ name: 'API_KEY', value: '', saved: true }], savedSecrets: ['API_KEY'] });
    expect(validateMcpServerForm(back)).toMatchObject({ ok: true, entry: checked.entry, secrets: [] });

    const http = validateMcpServerForm({ ...EMPTY_FORM, name: 'h', kind: 'http', url: 'https://x.test/mcp', auth: 'headers', headers: '', secrets: [{ name: 'Authorization', value: 'Bearer t', saved: false }] });
    expect(http).toMatchObject({ ok: true, entry: { headers: { Authorization: '${secret:Authorization}' } } });
  });
});
