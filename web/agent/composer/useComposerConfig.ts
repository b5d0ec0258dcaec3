// The composer's configuration as hooks: the connections and models loaded
// together, the model and its effort, the agents offered, and for a new task
// the cloud choices with their lists, the configuration and its validation.

import { useCallback, useEffect, useMemo, useReducer, useState } from 'react';
import { apiErrorMessage, type ComposerEnvironment, environmentsApi, resetAtSessionEnd, signedInAccount, thisSession } from '../../shell';
import { AgentFiles } from '../../client/local/facades';
import type { ApprovalMode } from '../session/runRequest';
import {
  BUILT_IN_AGENTS,
  DEFAULT_AGENT,
  folderRepoName,
  keepOfferedSelection,
  pluginAgentSelection,
  agentMatches,
  type AgentSelection,
  type PluginAgentChoice,
  type RepositoryAgent,
} from './agents';
import {
  chosenRepositories,
  cloudReducer,
  emptyCloudChoice,
  keepSelected,
  automaticBranch,
  taskConfiguration,
  validationLine,
  type CloudChoice,
  type TaskConfiguration,
  type TaskFolderChoice,
  type WorkspaceMode,
} from './config';
import { CONNECTION_GONE, loadConnections, preferredConnection, providerParams, type GitConnection } from './connections';
import { effortInUse, loadModels, modelEfforts, preferredModel, type Model } from './models';
import {
  agentsOfEnvironment,
  agentsOfRepositories,
  agentsOfUrls,
  listBranches,
  listRepositories,
  repoPath,
  type AgentSource,
  type Listing,
  type RepositoryEntry,
} from './repositories';
import { PREFERRED_CONNECTION_KEY, PREFERRED_MODEL_KEY, readEfforts, readPref, storeEffort, writePref } from './storage';
import { SEARCH_DELAY_MS, useListing, type ListingState } from './useListing';

export const CONFIG_FAILED = 'Chat configuration could not be loaded.';
export const REPOSITORIES_FAILED = 'Repositories could not be loaded.';
export const ENVIRONMENTS_FAILED = 'Environments could not be loaded.';
export const BRANCHES_FAILED = 'Branches could not be loaded.';

// ---------------------------------------------------------------------------
// Connections and models, loaded together

interface Basics {
  connections: GitConnection[];
  models: Model[];
}

// The last answer, shown at once by the next pane while it asks again; the account's, forgotten
// with its session.
const last = resetAtSessionEnd({ basics: null as Basics | null }, (kept) => {
  kept.basics = null;
});

export interface ChatBasics extends Basics {
  loading: boolean;
  error: string | null;
  reload(): void;
}

export function useChatBasics(): ChatBasics {
  const [state, setState] = useState<{ basics: Basics | null; error: string | null; key: number; answered: number }>(() => ({
    basics: last.basics,
    error: null,
    key: 0,
    answered: -1,
  }));
  const { key } = state;
  useEffect(() => {
    const controller = new AbortController();
    const inSession = thisSession();
    Promise.all([loadConnections(controller.signal), loadModels(controller.signal)]).then(
      ([connections, models]) => {
        if (controller.signal.aborted) return;
        const basics = { connections, models };
        // Kept for the next pane only while the session that asked lasts and someone is signed in:
        // an answer that comes while a sign-out is under way is the old account's.
        if (inSession() && signedInAccount() !== null) last.basics = basics;
        setState((s) => ({ ...s, basics, error: null, answered: key }));
      },
      () => {
        if (controller.signal.aborted) return;
        setState((s) => ({ ...s, error: CONFIG_FAILED, answered: key }));
      },
    );
    return () => controller.abort();
  }, [key]);
  const reload = useCallback(() => setState((s) => ({ ...s, key: s.key + 1 })), []);
  return {
    connections: state.basics?.connections ?? [],
    models: state.basics?.models ?? [],
    loading: state.basics === null && state.answered !== key,
    error: state.error,
    reload,
  };
}

// ---------------------------------------------------------------------------
// The model and its thinking effort

export interface ModelChoice {
  model: Model | null;
  chooseModel(modelName: string): void;
  efforts: string[];
  effort: string | null;
  chooseEffort(effort: string): void;
}

export function useModelChoice(models: readonly Model[]): ModelChoice {
  const [chosen, setChosen] = useState<string | null>(() => readPref(PREFERRED_MODEL_KEY));
  const [efforts, setEfforts] = useState<Record<string, string>>(readEfforts);
  const model = preferredModel(models, chosen);
  // A stored model the service no longer offers is replaced, and the replacement stored.
  useEffect(() => {
    if (model && readPref(PREFERRED_MODEL_KEY) !== model.modelName) writePref(PREFERRED_MODEL_KEY, model.modelName);
  }, [model]);
  return {
    model,
    chooseModel(modelName) {
      writePref(PREFERRED_MODEL_KEY, modelName);
      setChosen(modelName);
    },
    efforts: model ? modelEfforts(model) : [],
    effort: model ? effortInUse(model, efforts[model.modelName]) : null,
    chooseEffort(effort) {
      if (!model) return;
      storeEffort(model.modelName, effort);
      setEfforts((current) => ({ ...current, [model.modelName]: effort }));
    },
  };
}

// ---------------------------------------------------------------------------
// The agents offered

export type AgentOffer =
  | { kind: 'local'; folderPath: string }
  | { kind: 'environment'; environmentId: string; connections: readonly GitConnection[] }
  | { kind: 'repositories'; connectionId: string; connections: readonly GitConnection[]; sources: readonly AgentSource[] }
  | { kind: 'urls'; urls: readonly string[]; connections: readonly GitConnection[] };

export interface AgentChoice {
  /** The repository agents offered (after the search). */
  repositoryAgents: RepositoryAgent[];
  pluginAgents: PluginAgentChoice[];
  /** How many agents are offered in all (the picker hides itself for one or none). */
  offeredCount: number;
  selection: AgentSelection;
  choose(selection: AgentSelection): void;
  search: string;
  setSearch(text: string): void;
  listing: Pick<ListingState<RepositoryAgent>, 'loading' | 'loadingMore' | 'more' | 'loadMore'>;
}

const offerScope = (offer: AgentOffer | null, focus: number): string | null => {
  if (!offer) return null;
  switch (offer.kind) {
    case 'local':
      return `local:${offer.folderPath}:${String(focus)}`;
    case 'environment':
      return `environment:${offer.environmentId}`;
    case 'repositories':
      return `repositories:${offer.connectionId}:${offer.sources.map((s) => `${s.repo}@${s.ref ?? ''}`).join(',')}`;
    case 'urls':
      return `urls:${offer.urls.join(',')}`;
  }
};

async function localAgents(folderPath: string): Promise<RepositoryAgent[]> {
  try {
    const files = await AgentFiles.list({ local: { cwd: folderPath } });
    const repo = folderRepoName(folderPath);
    return files.map((file) => ({
      repo,
      path: file.path,
      name: file.name,
      description: typeof file.description === 'string' ? file.description : null,
      folder: file.path.includes('/') ? file.path.slice(0, file.path.lastIndexOf('/')) : '',
    }));
  } catch {
    return [];
  }
}

/** The agents a task may use: the built-in ones, the offered repository or folder agents, and plugin agents. */
export function useAgentChoice(offer: AgentOffer | null, pluginAgents: readonly PluginAgentChoice[], initial: AgentSelection = DEFAULT_AGENT): AgentChoice {
  const [selection, setSelection] = useState<AgentSelection>(initial);
  const [search, setSearch] = useState('');
  // A linked folder's agents are read again whenever the window gains focus.
  const [focus, setFocus] = useState(0);
  useEffect(() => {
    if (offer?.kind !== 'local') return;
    const onFocus = () => setFocus((n) => n + 1);
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, [offer?.kind]);

  const serverSearch = offer?.kind === 'repositories';
  const listing = useListing<RepositoryAgent>({
    scope: offerScope(offer, focus),
    trigger: serverSearch ? search : '',
    delayMs: serverSearch ? SEARCH_DELAY_MS : 0,
    keyOf: (agent) => `${agent.repo.toLowerCase()}:${agent.path}`,
    async load(page, signal): Promise<Listing<RepositoryAgent>> {
      if (!offer) return { items: [], more: false };
      switch (offer.kind) {
        case 'local':
          return { items: await localAgents(offer.folderPath), more: false };
        case 'environment':
          return { items: await agentsOfEnvironment(offer.environmentId, offer.connections, signal), more: false };
        case 'repositories':
          return agentsOfRepositories(providerParams(offer.connectionId, offer.connections), offer.sources, search, page, signal);
        case 'urls':
          return { items: await agentsOfUrls(offer.urls, offer.connections, signal), more: false };
      }
    },
  });

  const all = listing.items;
  const shown = serverSearch ? all : all.filter((agent) => agentMatches(agent, search));
  const offeredKnown = offer === null || (listing.loaded && !listing.loading && (search === '' || !serverSearch));
  const effective = offeredKnown && (offer === null || search === '') ? keepOfferedSelection(selection, all) : selection;
  return {
    repositoryAgents: shown,
    pluginAgents: [...pluginAgents],
    offeredCount: BUILT_IN_AGENTS.length + all.length + pluginAgents.length,
    selection: effective,
    choose: setSelection,
    search,
    setSearch,
    listing: { loading: listing.loading, loadingMore: listing.loadingMore, more: listing.more, loadMore: listing.loadMore },
  };
}

export { pluginAgentSelection };

// ---------------------------------------------------------------------------
// A new task's configuration

export interface ComposerConfigOptions {
  mode: WorkspaceMode;
  folder: TaskFolderChoice | null;
  approvalMode: ApprovalMode;
  pluginAgents: readonly PluginAgentChoice[];
}

const sameRepository = (a: RepositoryEntry, b: RepositoryEntry) => a.id === b.id;
const sameEnvironment = (a: ComposerEnvironment, b: ComposerEnvironment) => a.id === b.id;

const errorMessage = (error: unknown, fallback: string) => {
  if (!error) return null;
  const message = apiErrorMessage(error);
  return message && message !== 'undefined' ? message : fallback;
};

export function useComposerConfig({ mode, folder, approvalMode, pluginAgents }: ComposerConfigOptions) {
  const basics = useChatBasics();
  const { connections } = basics;
  const models = useModelChoice(basics.models);
  const [cloud, dispatch] = useReducer(cloudReducer, emptyCloudChoice);
  const [repoSearch, setRepoSearch] = useState('');
  const [branchSearch, setBranchSearch] = useState('');

  // The stored connection when it is still active, else the first (stored in turn). Nothing is
  // stored from a load that failed: the user's connection is chosen again after Retry.
  const preferred = preferredConnection(connections, readPref(PREFERRED_CONNECTION_KEY));
  const connectionId = cloud.connectionId !== null && connections.some((c) => c.id === cloud.connectionId) ? cloud.connectionId : (preferred?.id ?? null);
  const settled = !basics.loading && basics.error === null;
  useEffect(() => {
    if (settled) writePref(PREFERRED_CONNECTION_KEY, connectionId);
  }, [settled, connectionId]);
  const connection = connections.find((c) => c.id === connectionId) ?? null;
  const cloudNow: CloudChoice = { ...cloud, connectionId };

  const chooseConnection = useCallback((id: string | null) => {
    writePref(PREFERRED_CONNECTION_KEY, id);
    dispatch({ type: 'connection', id });
  }, []);

  const cloudMode = mode === 'cloud' && !basics.loading;
  const repositories = useListing<RepositoryEntry>({
    scope: cloudMode && connection ? `connection:${connection.id}` : null,
    trigger: `${repoSearch}\u0000${cloud.primary?.repository.id ?? ''}`,
    keyOf: (r) => r.id,
    load: (page, signal) => listRepositories(providerParams(connectionId, connections), repoSearch, page, signal),
  });
  const environments = useListing<ComposerEnvironment>({
    scope: cloudMode ? 'environments' : null,
    trigger: `${repoSearch}\u0000${cloud.environment?.id ?? ''}`,
    keyOf: (e) => e.id,
    load: async () => ({ items: await environmentsApi.readyForComposer(repoSearch), more: false }),
  });
  const primary = cloud.primary;
  const branchTrigger = `${branchSearch}\u0000${primary?.branch ?? ''}`;
  const branches = useListing<string>({
    scope: cloudMode && connection && primary ? `branches:${connection.id}:${primary.repository.id}` : null,
    trigger: branchTrigger,
    keyOf: (b) => b,
    async load(page, signal) {
      const listing = await listBranches(providerParams(connectionId, connections), repoPath(primary?.repository ?? ''), branchSearch, page, signal);
      // With nothing typed and nothing chosen, the default branch (when listed) or the first is chosen.
      if (page === 1 && branchSearch === '' && !primary?.branch && !signal.aborted) {
        const branch = automaticBranch(listing.items, primary?.repository.defaultBranch ?? null);
        if (branch) dispatch({ type: 'branch', branch });
      }
      return listing;
    },
  });

  const offer = useMemo((): AgentOffer | null => {
    if (mode === 'local') return folder ? { kind: 'local', folderPath: folder.path } : null;
    if (cloud.environment) return { kind: 'environment', environmentId: cloud.environment.id, connections };
    const chosen = chosenRepositories(cloud);
    if (chosen.length > 0 && connectionId) {
      return { kind: 'repositories', connectionId, connections, sources: chosen.map((r) => ({ repo: repoPath(r.repository), ref: r.branch })) };
    }
    return null;
  }, [mode, folder, cloud, connectionId, connections]);
  const agents = useAgentChoice(offer, pluginAgents);

  const configuration: TaskConfiguration | null = taskConfiguration({
    mode,
    folder,
    approvalMode,
    model: models.model,
    reasoningEffort: models.effort,
    agentSelection: agents.selection,
    cloud: cloudNow,
  });
  const validation = validationLine({ loading: basics.loading, mode, folder, model: models.model, cloud: cloudNow, connected: connection !== null });

  // Failures of the lists, in the order they matter.
  const error =
    basics.error ??
    (mode === 'cloud'
      ? (repositories.error ? (apiErrorMessage(repositories.error) === CONNECTION_GONE ? CONNECTION_GONE : REPOSITORIES_FAILED) : null) ??
        (environments.error ? ENVIRONMENTS_FAILED : null) ??
        errorMessage(branches.error, BRANCHES_FAILED)
      : null);

  return {
    basics,
    connections,
    connection,
    chooseConnection,
    models,
    cloud: cloudNow,
    choosePrimary: (repository: RepositoryEntry) => dispatch({ type: 'primary', repository }),
    chooseEnvironment: (environment: ComposerEnvironment) => dispatch({ type: 'environment', environment }),
    toggleRepository: (repository: RepositoryEntry) => dispatch({ type: 'toggle', repository }),
    chooseBranch: (branch: string) => dispatch({ type: 'branch', branch }),
    chooseExtraBranch: (repositoryId: string, branch: string | null) => dispatch({ type: 'extraBranch', repositoryId, branch }),
    repoSearch,
    setRepoSearch,
    repositories: { ...repositories, items: keepSelected(repositories.items, cloud.primary?.repository ?? null, sameRepository) },
    environments: { ...environments, items: keepSelected(environments.items, cloud.environment, sameEnvironment) },
    branchSearch,
    setBranchSearch,
    branches: { ...branches, items: keepSelected(branches.items, primary?.branch ?? null, (a, b) => a === b) },
    agents,
    configuration,
    validation,
    error,
  };
}

export type ComposerConfig = ReturnType<typeof useComposerConfig>;
