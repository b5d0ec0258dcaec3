// The composer's rules as tables: agent text forms, model reading and
// efforts, the cloud choices' clearing and toggling, the configuration and
// the validation line.
import { describe, expect, it } from 'vitest';
import {
  agentNameOfPath,
  agentSlug,
  ambiguousNames,
  DEFAULT_AGENT,
  folderRepoName,
  keepOfferedSelection,
  mergeAgents,
  parseAgentSlug,
  type AgentSelection,
  type RepositoryAgent,
} from './agents';
import { cloudReducer, emptyCloudChoice, taskConfiguration, validationLine, VALIDATION, type CloudChoice } from './config';
import { providerLook, providerParams, readConnections, type GitConnection } from './connections';
import { effortInUse, modelEfforts, preferredModel, readModel, readModels, type Model } from './models';
import { readRepository, repoPath, type RepositoryEntry } from './repositories';
import { folderOf, modeOf } from './workspaceChoice';

describe('agent text forms', () => {
  it.each<[AgentSelection, string]>([
    [{ kind: 'system', slug: 'plan' }, 'plan'],
    [{ kind: 'repository', repo: 'acme/web', path: '.vantorelle/agents/reviewer.agent.md', name: 'reviewer' }, 'repo:acme/web:.vantorelle/agents/reviewer.agent.md'],
    [{ kind: 'plugin', plugin: 'code-review', name: 'reviewer' }, 'plugin:code-review/reviewer'],
  ])('%j reads as %s and back', (selection, text) => {
    expect(agentSlug(selection)).toBe(text);
    expect(parseAgentSlug(text)).toEqual(selection);
  });

  it.each<[string, AgentSelection | null]>([
    ['agent', { kind: 'system', slug: 'agent' }],
    ['ask', { kind: 'system', slug: 'ask' }],
    ['Agent', null],
    ['helper', null],
    ['', null],
    ['plugin:kit.tools-2/docs', { kind: 'plugin', plugin: 'kit.tools-2', name: 'docs' }],
    ['plugin:Kit/docs', null],
    ['plugin:-kit/docs', null],
    ['plugin:kit/docs/more', null],
    ['plugin:kit/has space', null],
    ['plugin:kit/', null],
    ['repo:acme/web:', null],
    ['repo::agents/a.md', null],
    ['repo:acme/web:AGENTS.md', { kind: 'repository', repo: 'acme/web', path: 'AGENTS.md', name: 'AGENTS' }],
    ['repo:acme/web:a/b/release.notes.md', { kind: 'repository', repo: 'acme/web', path: 'a/b/release.notes.md', name: 'release.notes' }],
  ])('%j reads as %j', (text, selection) => {
    expect(parseAgentSlug(text)).toEqual(selection);
  });

  it.each([
    ['.vantorelle/agents/reviewer.agent.md', 'reviewer'],
    ['reviewer.md', 'reviewer'],
    ['agents/triage', 'triage'],
    ['x.agent', 'x'],
  ])('the agent of %s is named %s', (path, name) => {
    expect(agentNameOfPath(path)).toBe(name);
  });

  it('names a folder\'s agents after its last component without ":"', () => {
    expect(folderRepoName('/home/me/projects/shop')).toBe('shop');
    expect(folderRepoName('C:\\work\\api\\')).toBe('api');
    expect(folderRepoName('C:')).toBe('C');
    expect(folderRepoName('/')).toBe('folder');
  });
});

const agent = (repo: string, path: string, name = agentNameOfPath(path)): RepositoryAgent => ({ repo, path, name, description: null, folder: '' });

describe('agents of several repositories', () => {
  it('merges without duplicates, repositories compared ignoring case', () => {
    const merged = mergeAgents([
      [agent('acme/web', 'a/reviewer.md'), agent('acme/web', 'a/notes.md')],
      [agent('ACME/Web', 'a/reviewer.md'), agent('acme/api', 'a/reviewer.md')],
    ]);
    expect(merged.map((a) => `${a.repo}:${a.path}`)).toEqual(['acme/web:a/reviewer.md', 'acme/web:a/notes.md', 'acme/api:a/reviewer.md']);
    expect([...ambiguousNames(merged)]).toEqual(['reviewer']);
  });

  it('falls back to the default agent when a repository agent is no longer offered', () => {
    const offered = [agent('acme/web', 'a/reviewer.md')];
    const kept: AgentSelection = { kind: 'repository', repo: 'acme/web', path: 'a/reviewer.md', name: 'reviewer' };
    expect(keepOfferedSelection(kept, offered)).toBe(kept);
    expect(keepOfferedSelection({ ...kept, path: 'a/gone.md' }, offered)).toBe(DEFAULT_AGENT);
    const plugin: AgentSelection = { kind: 'plugin', plugin: 'kit', name: 'docs' };
    expect(keepOfferedSelection(plugin, [])).toBe(plugin);
  });
});

describe('models', () => {
  it('reads members in camelCase and in snake_case; images through either flag', () => {
    const camel = readModel({ modelName: 'm1', displayName: 'One', modelDetail: 'Detail', isDefault: true, supportedEfforts: ['low'], vision: true, maxTokens: 10 });
    const snake = readModel({ model_name: 'm2', model_detail: 'Second', is_premium: true, is_adaptive_thinking_claude: true, reasoning_effort: 'high', is_support_images: true, max_prompt_tokens: 5 });
    expect(camel).toMatchObject({ modelName: 'm1', displayName: 'One', reasoning: 'Detail', isDefault: true, supportedEfforts: ['low'], vision: true, maxTokens: 10 });
    expect(snake).toMatchObject({ modelName: 'm2', displayName: 'Second', isPremium: true, isAdaptiveThinkingClaude: true, reasoningEffort: 'high', isSupportImages: true, maxPromptTokens: 5 });
    expect(readModel({ modelName: 'bare' })?.displayName).toBe('bare');
    expect(readModels({ models: [{ displayName: 'nameless' }, { modelName: 'kept' }] }).map((m) => m.modelName)).toEqual(['kept']);
    expect(readModels([{ modelName: 'a' }]).length).toBe(1);
  });

  const model = (fields: Partial<Model>): Model => ({ modelName: 'm', displayName: 'm', reasoning: null, isDefault: false, isPremium: false, ...fields });

  it.each<[Partial<Model>, string[]]>([
    [{}, []],
    [{ supportedEfforts: [] }, []],
    [{ adaptiveThinking: true }, ['low', 'medium', 'high']],
    [{ isAdaptiveThinkingClaude: true, supportedEfforts: [] }, ['low', 'medium', 'high']],
    [{ supportedEfforts: ['High', 'high', 'max'] }, ['high', 'max']],
    [{ supportedEfforts: [' Low ', '', 'XHIGH'] }, ['low', 'xhigh']],
  ])('a model with %j offers the efforts %j', (fields, efforts) => {
    expect(modelEfforts(model(fields))).toEqual(efforts);
  });

  it.each<[Partial<Model>, string | null, string | null]>([
    [{ supportedEfforts: ['High', 'high', 'max'] }, 'medium', 'high'],
    [{ supportedEfforts: ['high', 'max'], reasoningEffort: 'max' }, 'medium', 'max'],
    [{ supportedEfforts: ['high', 'max'], reasoningEffort: 'max' }, 'high', 'high'],
    [{ adaptiveThinking: true, reasoningEffort: 'none' }, null, 'low'],
    [{}, 'high', null],
  ])('a model with %j and the preference %j thinks at %j', (fields, preferred, effort) => {
    expect(effortInUse(model(fields), preferred)).toBe(effort);
  });

  it('prefers the stored model, else the default one, else the first', () => {
    const list = [model({ modelName: 'a' }), model({ modelName: 'b', isDefault: true })];
    expect(preferredModel(list, 'a')?.modelName).toBe('a');
    expect(preferredModel(list, 'retired')?.modelName).toBe('b');
    expect(preferredModel([model({ modelName: 'only' })], null)?.modelName).toBe('only');
    expect(preferredModel([], 'a')).toBeNull();
  });
});

describe('git connections', () => {
  it('keeps the ones whose status is "active" that have an id and a provider, from any list form', () => {
    const rows = [
      { id: 'c1', providerId: 'github', status: 'active', host: 'github.com' },
      { id: 'c2', provider: 'GitLab', status: 'active' },
      { id: 'c3', providerId: 'gitea', status: 'replaced' },
      { providerId: 'github', status: 'active' },
      // `is_active` is the integrations screen's word, not the composer's.
      { id: 'c4', providerId: 'github', is_active: true },
      { id: 'c5', providerId: 'gitlab', status: 'revoked', is_active: true },
    ];
    expect(readConnections({ result: rows }).map((c) => c.id)).toEqual(['c1', 'c2']);
    expect(readConnections({ items: rows }).length).toBe(2);
    expect(readConnections(rows).length).toBe(2);
  });

  it('names the host only when it is not the provider\'s public one, and refuses a connection that is gone', () => {
    const connections: GitConnection[] = [
      { id: 'gh', provider: 'GitHub', providerId: 'github', host: 'https://github.com/', login: null },
      { id: 'gl', provider: 'GitLab', providerId: null, host: null, login: null },
      { id: 'ge', provider: 'gitea', providerId: 'gitea', host: 'https://gitea.acme.dev', login: null },
    ];
    expect(providerParams('gh', connections)).toEqual({ provider: 'github' });
    expect(providerParams('gl', connections)).toEqual({ provider: 'gitlab' });
    expect(providerParams('ge', connections)).toEqual({ provider: 'gitea', host: 'gitea.acme.dev' });
    expect(() => providerParams('old', connections)).toThrow('This git connection is no longer available');
  });

  it.each([
    ['github', 'GitHub'],
    [' GitLab ', 'GitLab'],
    ['gitea', 'Gitea'],
    ['Azure DevOps', 'Azure DevOps'],
    ['azure-devops', 'Azure DevOps'],
    ['azure', 'Azure DevOps'],
    ['bitbucket', 'bitbucket'],
    ['', 'Git provider'],
  ])('labels the provider %j as %s', (name, label) => {
    expect(providerLook(name).label).toBe(label);
  });
});

const repo = (name: string): RepositoryEntry => readRepository({ owner: 'acme', name, cloneUrl: `https://github.com/acme/${name}.git`, defaultBranch: 'main' }) as RepositoryEntry;

describe('repositories', () => {
  it('reads entries with an owner, a name and a clone URL', () => {
    expect(readRepository({ owner: { login: 'acme' }, name: 'web', clone_url: 'git@github.com:acme/web.git', full_name: 'Acme/Web', default_branch: 'trunk' })).toEqual({
      id: 'git@github.com:acme/web.git',
      name: 'web',
      owner: 'acme',
      cloneUrl: 'git@github.com:acme/web.git',
      label: 'Acme/Web',
      defaultBranch: 'trunk',
    });
    expect(readRepository({ owner: 'acme', name: 'web' })).toBeNull();
    expect(repoPath('git@github.com:team/app.git')).toBe('team/app');
    expect(repoPath('https://gitlab.com/group/sub/app.git')).toBe('group/sub/app');
  });
});

describe('choosing repositories', () => {
  const choose = (state: CloudChoice, ...names: string[]) => names.reduce((s, name) => cloudReducer(s, { type: 'toggle', repository: repo(name) }), state);
  const ids = (state: CloudChoice) => [state.primary?.repository.name ?? null, ...state.extras.map((e) => e.repository.name)];

  it('makes the first primary and adds the next ones as extras, up to ten; the eleventh does nothing', () => {
    const ten = choose(emptyCloudChoice, ...Array.from({ length: 10 }, (_, i) => `r${String(i)}`));
    expect(ids(ten)).toHaveLength(10);
    expect(ten.extras.every((e) => e.branch === null)).toBe(true);
    const eleventh = choose(ten, 'r10');
    expect(eleventh).toBe(ten);
  });

  it('removing the primary promotes the first extra with its branch; removing an extra drops it', () => {
    let state = choose(emptyCloudChoice, 'web', 'api', 'docs');
    state = cloudReducer(state, { type: 'branch', branch: 'main' });
    state = cloudReducer(state, { type: 'extraBranch', repositoryId: repo('api').id, branch: 'develop' });
    const promoted = choose(state, 'web');
    expect(ids(promoted)).toEqual(['api', 'docs']);
    expect(promoted.primary?.branch).toBe('develop');
    expect(ids(choose(state, 'docs'))).toEqual(['web', 'api']);
    expect(ids(choose(emptyCloudChoice, 'web', 'web'))).toEqual([null]);
  });

  it('clears what the other choices depend on', () => {
    const env = { id: 'env-node', name: 'Node 20' };
    let state = choose({ ...emptyCloudChoice, connectionId: 'gh' }, 'web', 'api');
    state = cloudReducer(state, { type: 'branch', branch: 'main' });

    const withEnvironment = cloudReducer(state, { type: 'environment', environment: env });
    expect(withEnvironment).toMatchObject({ environment: env, primary: null, extras: [], connectionId: 'gh' });

    const backToRepository = cloudReducer(withEnvironment, { type: 'primary', repository: repo('docs') });
    expect(backToRepository).toMatchObject({ environment: null, primary: { repository: { name: 'docs' }, branch: null } });

    const primaryFromExtras = cloudReducer(state, { type: 'primary', repository: repo('api') });
    expect(ids(primaryFromExtras)).toEqual(['api']);
    expect(primaryFromExtras.primary?.branch).toBeNull();

    const otherConnection = cloudReducer(withEnvironment, { type: 'connection', id: 'gl' });
    expect(otherConnection).toMatchObject({ connectionId: 'gl', primary: null, extras: [], environment: env });
  });
});

describe('the configuration and what is missing', () => {
  const m = readModel({ modelName: 'm' }) as Model;
  const folder = { path: '/work/shop', name: 'shop' };
  const withRepo = (branch: string | null): CloudChoice => ({ ...emptyCloudChoice, connectionId: 'gh', primary: { repository: repo('web'), branch } });
  const base = { loading: false, mode: 'cloud' as const, folder: null, model: m, cloud: emptyCloudChoice, connected: true };

  it.each<[string, Partial<Parameters<typeof validationLine>[0]>, string | null]>([
    ['loading comes first', { loading: true, mode: 'local', model: null }, VALIDATION.loading],
    ['local without a folder', { mode: 'local', model: null }, VALIDATION.chooseFolder],
    ['local without a model', { mode: 'local', folder, model: null }, VALIDATION.noModel],
    ['local ready', { mode: 'local', folder }, null],
    ['cloud with nothing chosen', { model: null }, VALIDATION.chooseTarget],
    ['a repository without a connection', { cloud: withRepo(null), connected: false, model: null }, VALIDATION.connect],
    ['a repository without a branch', { cloud: withRepo(null), model: null }, VALIDATION.chooseBranch],
    ['a repository without a model', { cloud: withRepo('main'), model: null }, VALIDATION.noModel],
    ['an environment without a model', { cloud: { ...emptyCloudChoice, environment: { id: 'e', name: 'E' } }, connected: false, model: null }, VALIDATION.noModel],
    ['a repository ready', { cloud: withRepo('main') }, null],
  ])('%s', (_, input, line) => {
    expect(validationLine({ ...base, ...input })).toBe(line);
  });

  it('makes the configuration of each kind, and none while incomplete', () => {
    const input = { mode: 'cloud' as const, folder, approvalMode: 'manual' as const, model: m, reasoningEffort: null, agentSelection: DEFAULT_AGENT, cloud: emptyCloudChoice };
    expect(taskConfiguration({ ...input, mode: 'local' })).toMatchObject({ kind: 'local', folder, approvalMode: 'manual' });
    expect(taskConfiguration({ ...input, mode: 'local', model: null })).toBeNull();
    expect(taskConfiguration(input)).toBeNull();
    expect(taskConfiguration({ ...input, cloud: withRepo(null) })).toBeNull();
    const two = cloudReducer(withRepo('main'), { type: 'toggle', repository: repo('api') });
    expect(taskConfiguration({ ...input, cloud: two })).toMatchObject({
      kind: 'repository',
      branch: 'main',
      approvalMode: 'auto',
      repositories: [{ repository: { name: 'web' }, branch: 'main' }, { repository: { name: 'api' }, branch: null }],
    });
    expect(taskConfiguration({ ...input, cloud: { ...emptyCloudChoice, environment: { id: 'e', name: 'E' } } })).toMatchObject({ kind: 'environment', approvalMode: 'auto' });
  });
});

describe('where a new task runs', () => {
  it('is this computer unless "cloud" is stored, and always the cloud without local runs', () => {
    expect(modeOf(null, true)).toBe('local');
    expect(modeOf('local', true)).toBe('local');
    expect(modeOf('anything', true)).toBe('local');
    expect(modeOf('cloud', true)).toBe('cloud');
    expect(modeOf('local', false)).toBe('cloud');
  });

  it('falls back to the first linked folder when the stored one is no longer linked', () => {
    const folders = [{ path: '/w/a' }, { path: '/w/b' }];
    expect(folderOf(folders, '/w/b')?.path).toBe('/w/b');
    expect(folderOf(folders, '/w/gone')?.path).toBe('/w/a');
    expect(folderOf([], '/w/a')).toBeNull();
  });
});
