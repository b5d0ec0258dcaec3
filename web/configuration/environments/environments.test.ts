import { describe, expect, it, vi } from 'vitest';
import { httpError } from '../shared/testing';
import { buildSteps, defaultStep, failureHeading, mergeLines, type BuildInput } from './buildLog';
import { addRepository, appendSetupLine, bodyOf, connectionFor, emptyForm, firstFailingSection, folderError, folderFor, removeRepository, validate, type EnvironmentForm } from './form';
import { canManage, errorNote, normaliseEnvironment, wasUpdated } from './model';
import { saveEnvironment, type SaveApi } from './save';
import { newRow, parseDotEnv, pasteRows, renameRow, variableErrors } from './variables';

const input: BuildInput = {
  setupCommands: ['apt-get install -y jq', 'npm ci', 'make'],
  repositories: [
    { url: 'https://github.com/acme/web.git', dir: 'web', branch: 'main', installCommand: 'npm ci' },
    { url: 'https://github.com/acme/api.git', dir: 'api' },
  ],
};
const lines = (...messages: string[]) => messages.map((message, i) => ({ at: i + 1, message }));
const states = (steps: ReturnType<typeof buildSteps>) => steps.map((step) => `${step.title}:${step.state}`);

describe('build log', () => {
  it('lists the steps in order with their details, all waiting without a build', () => {
    const steps = buildSteps(input, null, []);
    expect(steps.map((s) => [s.title, s.detail])).toEqual([
      ['Start the base image', undefined],
      ['Setup command 1', 'apt-get install -y jq'],
      ['Setup command 2', 'npm ci'],
      ['Setup command 3', 'make'],
      ['web', 'clone main · npm ci'],
      ['api', 'clone default branch'],
      ['Save the snapshot', undefined],
    ]);
    expect(steps.every((s) => s.state === 'waiting')).toBe(true);
  });

  it('"Step 2 failed with exit code 127" fails that command and leaves the later steps waiting', () => {
    const log = lines('pulling base', '==> Step 1', 'ok', '==> Step 2', 'sh: npm: not found', '==> Step 2 failed with exit code 127');
    const steps = buildSteps(input, { state: 'failed' }, log);
    expect(states(steps)).toEqual([
      'Start the base image:done', 'Setup command 1:done', 'Setup command 2:failed', 'Setup command 3:waiting',
      'web:waiting', 'api:waiting', 'Save the snapshot:waiting',
    ]);
    const failed = defaultStep(steps)!;
    expect(failed.note).toBe('Exited with code 127');
    expect(failureHeading(failed)).toBe('Setup command 2 failed · exited with code 127');
    expect([failed.start, failed.end]).toEqual([3, 6]);
    expect([steps[0]!.start, steps[0]!.end]).toEqual([0, 1]);
  });

  it('follows clones by URL or folder, warnings on repositories, and the snapshot', () => {
    const log = lines('==> Step 1', '==> Step 2', '==> Step 3', '==> Cloning https://github.com/acme/web.git into /workspace/web',
      '==> Warning: install command failed', '==> Cloning git@github.com:acme/api.git into /workspace/api', '==> Done');
    const running = buildSteps(input, { state: 'building' }, log);
    expect(states(running).slice(4)).toEqual(['web:warning', 'api:done', 'Save the snapshot:running']);
    expect(running[4]!.note).toBe('install command failed');
    expect(defaultStep(running)?.title).toBe('Save the snapshot');
    expect(states(buildSteps(input, { state: 'ready' }, log)).slice(4)).toEqual(['web:warning', 'api:done', 'Save the snapshot:done']);
  });

  it('a step number beyond the commands is created before the repositories', () => {
    const steps = buildSteps({ setupCommands: ['a'], repositories: input.repositories }, { state: 'building' }, lines('==> Step 1', '==> Step 2'));
    expect(states(steps)).toEqual(['Start the base image:done', 'Setup command 1:done', 'Setup command 2:running', 'web:waiting', 'api:waiting', 'Save the snapshot:waiting']);
  });

  it('a failed or expired build fails the running step unless one failed already; ready finishes everything', () => {
    expect(states(buildSteps(input, { state: 'expired' }, lines('==> Step 1'))).slice(0, 3)).toEqual(['Start the base image:done', 'Setup command 1:failed', 'Setup command 2:waiting']);
    expect(states(buildSteps(input, { state: 'ready' }, [])).every((s) => s.endsWith(':done'))).toBe(true);
    expect(defaultStep(buildSteps(input, { state: 'pending' }, []))?.title).toBe('Start the base image');
  });

  it('appends lines of the same build and replaces them for a new one', () => {
    const held = { buildId: 'b1', lines: lines('a') };
    expect(mergeLines(held, { id: 'b1', state: 'building' }, lines('b')).lines.map((l) => l.message)).toEqual(['a', 'b']);
    expect(mergeLines(held, { id: 'b2', state: 'building' }, lines('c'))).toEqual({ buildId: 'b2', lines: lines('c') });
  });
});

describe('.env pasting', () => {
  it('reads export, quotes, comments and lines without "="', () => {
    expect(parseDotEnv("export GITHUB_TOKEN='ghp_abc'\n# a comment\n\n  NODE_ENV = \"production\"  \r\nDEBUG\nURL=a=b\nQ=\"unbalanced'")).toEqual([
      { name: 'GITHUB_TOKEN', value: 'ghp_abc' },
      { name: 'NODE_ENV', value: 'production' },
      { name: 'DEBUG', value: '' },
      { name: 'URL', value: 'a=b' },
      { name: 'Q', value: '"unbalanced\'' },
    ]);
  });

  it('secret-looking names become secrets; a known name is replaced in place and un-removed', () => {
    const stored = newRow({ name: 'DB_PASSWORD', secret: true, stored: true, removed: true });
    const plain = newRow({ name: 'NODE_ENV', value: 'dev' });
    const rows = pasteRows([plain, stored, newRow()], parseDotEnv("export GITHUB_TOKEN='ghp_abc'\nDB_PASSWORD=s3cret\nNODE_ENV=prod"));
    expect(rows.map(({ name, value, secret, stored: s, removed }) => ({ name, value, secret, stored: s, removed }))).toEqual([
      { name: 'NODE_ENV', value: 'prod', secret: false, stored: false, removed: false },
      { name: 'DB_PASSWORD', value: 's3cret', secret: true, stored: true, removed: false },
      { name: 'GITHUB_TOKEN', value: 'ghp_abc', secret: true, stored: false, removed: false },
    ]);
  });

  it('typing a secret-looking name into a new empty row makes it a secret', () => {
    expect(renameRow(newRow(), 'MY_API_KEY').secret).toBe(true);
    expect(renameRow(newRow({ value: 'x' }), 'MY_APIKEY').secret).toBe(false);
    expect(renameRow(newRow({ name: 'A', stored: true, secret: true }), 'B').name).toBe('A');
  });

  it.each([
    [[newRow({ name: '1ABC', value: 'x' })], ['Not a variable name: 1ABC (letters, digits and _; not starting with a digit).']],
    [[newRow({ name: '', value: 'x' })], ['Not a variable name: (empty) (letters, digits and _; not starting with a digit).']],
    [[newRow({ name: 'A', value: '1' }), newRow({ name: 'A', value: '2' }), newRow({ name: 'A', secret: true, value: 'z' })], ['A is listed twice.']],
    [[newRow({ name: 'TOKEN', secret: true })], ['Enter a value for the secret TOKEN.']],
    [[newRow({ name: 'TOKEN', secret: true, stored: true })], []],
    [[newRow({ name: '9', secret: true, stored: true, removed: true }), newRow()], []],
    [[newRow({ name: 'A'.repeat(128), value: 'x' }), newRow({ name: 'B'.repeat(129), value: 'x' })], [`Not a variable name: ${'B'.repeat(129)} (letters, digits and _; not starting with a digit).`]],
  ])('validation %#', (rows, errors) => {
    expect(variableErrors(rows)).toEqual(errors);
  });
});

describe('repositories and folders', () => {
  const pick = (label: string) => ({ cloneUrl: `https://github.com/${label}.git`, label, defaultBranch: 'main' });

  it('names folders after the label, safely and uniquely', () => {
    let rows = addRepository([], pick('acme/web'));
    rows = addRepository(rows, pick('other/web'));
    rows = addRepository(rows, pick('x/web.git'));
    rows = addRepository(rows, pick('x/my repo!'));
    expect(rows.map((r) => [r.dir, r.primary, r.ref])).toEqual([['web', true, 'main'], ['web-2', false, 'main'], ['web-3', false, 'main'], ['my-repo-', false, 'main']]);
    expect(folderFor('group/', [])).toBe('group');
    expect(folderFor('', [])).toBe('repo');
    expect(folderFor('.git', ['repo'])).toBe('repo-2');
  });

  it('removing the primary promotes the first remaining one', () => {
    const rows = addRepository(addRepository(addRepository([], pick('a/one')), pick('a/two')), pick('a/three'));
    expect(removeRepository(rows, rows[0]!.id).map((r) => [r.dir, r.primary])).toEqual([['two', true], ['three', false]]);
    expect(removeRepository(rows, rows[1]!.id).map((r) => r.primary)).toEqual([true, false]);
  });

  it.each([
    ['', [], 'Enter a folder name.'],
    ['x'.repeat(101), [], 'At most 100 characters.'],
    ['a/b', [], 'Letters, digits, ".", "-" and "_" only.'],
    ['web', [' web '], 'Another repository uses /web.'],
    [' web ', ['api'], null],
  ])('folder %j', (dir, others, error) => {
    expect(folderError(dir, others)).toBe(error);
  });

  it('matches repositories to connections by host', () => {
    const connections = [
      { id: 'gh', provider: 'github' as const, isActive: true },
      { id: 'gt', provider: 'gitea' as const, isActive: true, host: 'https://Git.Acme.dev' },
    ];
    expect(connectionFor('https://github.com/a/b.git', connections)?.id).toBe('gh');
    expect(connectionFor('https://git.acme.dev/a/b.git', connections)?.id).toBe('gt');
    expect(connectionFor('https://gitlab.com/a/b.git', connections)).toBeUndefined();
  });
});

describe('the editor form', () => {
  const form = (patch: Partial<EnvironmentForm>): EnvironmentForm => ({ ...emptyForm(), name: 'Web', ...patch });

  it('builds the request body', () => {
    const repos = addRepository(addRepository([], { cloneUrl: 'u1', label: 'a/one', defaultBranch: 'main' }), { cloneUrl: 'u2', label: 'a/two', defaultBranch: '' })
      .map((r, i) => ({ ...r, primary: false, installCommand: i === 0 ? ' npm ci ' : '  ' }));
    const body = bodyOf(form({
      name: ' Web ', description: ' d ', setupScript: ' a \n\n  b\r\n', startCommand: '  ', scope: 'private', teamIds: ['t1'], repositories: repos,
      variables: [newRow({ name: ' NODE_ENV ', value: ' x ' }), newRow({ name: 'TOKEN', value: 's', secret: true }), newRow({ name: ' ', value: '' })],
    }));
    expect(body).toEqual({
      name: 'Web', description: 'd', setupCommands: ['a', 'b'], envVars: { NODE_ENV: ' x ' }, startCommand: null, scope: 'private', teamIds: [],
      repositories: [{ url: 'u1', branch: 'main', primary: true, dir: 'one', installCommand: 'npm ci' }, { url: 'u2', primary: false, dir: 'two' }],
    });
  });

  it('validates in the order of the sections', () => {
    expect(validate(form({ name: ' ' })).name).toBe('Environment name is required.');
    expect(validate(form({ name: 'x'.repeat(101) })).name).toBe('Name must contain 100 characters or fewer.');
    const errors = validate(form({ scope: 'team', variables: [newRow({ name: 'S_TOKEN', secret: true })] }));
    expect(errors).toEqual({ access: 'Select at least one team for team access.', variables: 'Enter a value for the secret S_TOKEN.' });
    expect(firstFailingSection(errors)).toBe('variables');
    expect(firstFailingSection({})).toBeNull();
  });

  it('appends setup lines once', () => {
    expect(appendSetupLine('', 'corepack enable')).toBe('corepack enable');
    expect(appendSetupLine('make\n', 'corepack enable')).toBe('make\ncorepack enable');
    expect(appendSetupLine(' corepack enable \nmake', 'corepack enable')).toBe(' corepack enable \nmake');
  });
});

describe('rights and details', () => {
  const env = (scope: 'private' | 'team' | 'org', creator = 'someone') => ({ scope, createdBy: { userId: creator, userName: 'S' } });
  it.each([
    [env('private', 'me'), { id: 'me' }, true],
    [env('private'), { id: 'me', roles: ['admin'] }, false],
    [env('org'), { id: 'me', roles: 'Administrator' }, true],
    [env('org'), { id: 'me', roles: ['teamlead'] }, false],
    [env('team'), { id: 'me', roles: ['teamlead'] }, true],
    [env('team'), { id: 'me', roles: ['team_lead'] }, true],
    [env('team'), { id: 'me', roles: ['admin'] }, false],
    [env('team'), null, false],
  ])('%j managed by %j: %s', (e, user, expected) => {
    expect(canManage(e, user)).toBe(expected);
  });

  it('an error on a ready environment is a note; elsewhere an alert', () => {
    expect(errorNote({ status: 'ready', error: 'The last build failed' })).toEqual({ kind: 'note', text: 'The last build failed. New tasks keep starting from the last good build.' });
    expect(errorNote({ status: 'ready', error: 'Timed out.' })?.text).toBe('Timed out. New tasks keep starting from the last good build.');
    expect(errorNote({ status: 'failed', error: 'Timed out' })).toEqual({ kind: 'alert', text: 'Timed out' });
    expect(errorNote({ status: 'ready' })).toBeNull();
  });

  it('counts as updated only when later than created', () => {
    expect(wasUpdated({ createdAt: '2025-01-01T00:00:00Z', updatedAt: '2025-01-01T00:00:00Z' })).toBe(false);
    expect(wasUpdated({ createdAt: '2025-01-01T00:00:00Z', updatedAt: '2025-01-02T00:00:00Z' })).toBe(true);
    expect(wasUpdated({ createdAt: '', updatedAt: '2025-01-02T00:00:00Z' })).toBe(true);
    expect(wasUpdated({ createdAt: '', updatedAt: 'soon' })).toBe(false);
  });
});

describe('saving', () => {
  const saved = { id: 'env-1', name: 'Web', scope: 'private', secretNames: ['OLD_TOKEN', 'GONE_TOKEN'], envVars: { A: '1' } };
  function api(overrides: Partial<SaveApi> = {}) {
    const calls: string[] = [];
    const base: SaveApi = {
      create: vi.fn((body: unknown) => { calls.push('create'); void body; return Promise.resolve(saved); }),
      update: vi.fn(() => { calls.push('update'); return Promise.resolve(saved); }),
      setSecret: vi.fn((_: string, name: string) => { calls.push(`put ${name}`); return Promise.resolve(); }),
      deleteSecret: vi.fn((_: string, name: string) => { calls.push(`delete ${name}`); return Promise.resolve(); }),
    };
    return { calls, api: { ...base, ...overrides } };
  }
  const variables = () => [
    newRow({ name: 'A', value: '1' }),
    newRow({ name: 'NEW_TOKEN', value: 'n', secret: true }),
    newRow({ name: 'OLD_TOKEN', value: 'replaced', secret: true, stored: true }),
    newRow({ name: 'GONE_TOKEN', secret: true, stored: true, removed: true }),
    newRow({ name: 'KEPT_TOKEN', secret: true, stored: true }),
  ];

  it('removes, then sets secrets, after the environment', async () => {
    const { api: a, calls } = api();
    const outcome = await saveEnvironment(a, { ...emptyForm(), name: 'Web', variables: variables() }, null);
    expect(calls).toEqual(['create', 'delete GONE_TOKEN', 'put NEW_TOKEN', 'put OLD_TOKEN']);
    expect(outcome.kind).toBe('saved');
  });

  it('reports the secrets that failed and keeps what is left to do', async () => {
    const { api: a } = api({
      setSecret: vi.fn((_: string, name: string) => (name === 'NEW_TOKEN' ? Promise.reject(httpError(400, { error: { message: 'Too long' } })) : Promise.resolve())),
      deleteSecret: vi.fn(() => Promise.reject(new Error('offline'))),
    });
    const outcome = await saveEnvironment(a, { ...emptyForm(), name: 'Web', variables: variables() }, 'env-1');
    expect(outcome.kind).toBe('partial');
    if (outcome.kind !== 'partial') return;
    expect(outcome.message).toBe('Saved, but some secrets were not: GONE_TOKEN: not removed; NEW_TOKEN: Too long');
    expect(outcome.environment.id).toBe('env-1');
    expect(outcome.form.variables.map(({ name, value, secret, stored, removed }) => [name, value, secret, stored, removed])).toEqual([
      ['A', '1', false, false, false],
      ['OLD_TOKEN', '', true, true, false],
      ['GONE_TOKEN', '', true, true, true],
      ['NEW_TOKEN', 'n', true, false, false],
    ]);
  });

  it('a failed create or update says which, with the service text', async () => {
    const { api: a } = api({ create: vi.fn(() => Promise.reject(new Error('x'))), update: vi.fn(() => Promise.reject(httpError(409, { message: 'Name taken' }))) });
    expect(await saveEnvironment(a, emptyForm(), null)).toEqual({ kind: 'failed', message: 'Environment could not be created.' });
    expect(await saveEnvironment(a, emptyForm(), 'e')).toEqual({ kind: 'failed', message: 'Name taken' });
  });

  it('reads environments defensively', () => {
    expect(normaliseEnvironment({ name: 'x' })).toBeNull();
    expect(normaliseEnvironment({ id: 'e', scope: 'weird', repositories: [{ url: '' }, { url: 'u', dir: 'd' }] })).toMatchObject({
      scope: 'private', repositories: [{ url: 'u', path: 'u', dir: 'd', primary: false }], status: 'pending',
    });
  });
});
