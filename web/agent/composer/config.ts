// Where and how a new task runs: the cloud choices with their clearing and
// toggling rules, the task configuration they make, and the line that tells
// the user what is still missing.

import type { ComposerEnvironment } from '../../shell';
import type { ApprovalMode } from '../session/runRequest';
import type { AgentSelection } from './agents';
import type { Model } from './models';
import { MAX_REPOSITORIES, type RepositoryEntry } from './repositories';

export type WorkspaceMode = 'local' | 'cloud';

export interface TaskFolderChoice {
  path: string;
  name: string;
}

export interface RepoChoice {
  repository: RepositoryEntry;
  /** null: the repository's default branch (extra repositories only). */
  branch: string | null;
}

export interface CloudChoice {
  connectionId: string | null;
  primary: RepoChoice | null;
  extras: RepoChoice[];
  environment: ComposerEnvironment | null;
}

export const emptyCloudChoice: CloudChoice = { connectionId: null, primary: null, extras: [], environment: null };

export type CloudAction =
  | { type: 'connection'; id: string | null }
  | { type: 'primary'; repository: RepositoryEntry }
  | { type: 'environment'; environment: ComposerEnvironment }
  | { type: 'toggle'; repository: RepositoryEntry }
  | { type: 'branch'; branch: string | null }
  | { type: 'extraBranch'; repositoryId: string; branch: string | null };

/** The choices after one user action. */
export function cloudReducer(state: CloudChoice, action: CloudAction): CloudChoice {
  switch (action.type) {
    case 'connection':
      // A connection has its own repositories: everything chosen from the old one goes.
      return { ...state, connectionId: action.id, primary: null, extras: [] };
    case 'primary':
      return {
        ...state,
        environment: null,
        primary: { repository: action.repository, branch: null },
        extras: state.extras.filter((extra) => extra.repository.id !== action.repository.id),
      };
    case 'environment':
      return { ...state, environment: action.environment, primary: null, extras: [] };
    case 'toggle': {
      const { repository } = action;
      if (state.primary?.repository.id === repository.id) {
        const [next = null, ...rest] = state.extras;
        return { ...state, primary: next, extras: rest };
      }
      if (state.extras.some((extra) => extra.repository.id === repository.id)) {
        return { ...state, extras: state.extras.filter((extra) => extra.repository.id !== repository.id) };
      }
      if (!state.primary) return cloudReducer(state, { type: 'primary', repository });
      if (1 + state.extras.length >= MAX_REPOSITORIES) return state;
      return { ...state, extras: [...state.extras, { repository, branch: null }] };
    }
    case 'branch':
      return state.primary ? { ...state, primary: { ...state.primary, branch: action.branch } } : state;
    case 'extraBranch':
      return {
        ...state,
        extras: state.extras.map((extra) => (extra.repository.id === action.repositoryId ? { ...extra, branch: action.branch } : extra)),
      };
  }
}

/** The chosen repositories in order: the primary, then the extra ones. */
export const chosenRepositories = (state: CloudChoice): RepoChoice[] => (state.primary ? [state.primary, ...state.extras] : []);

export type TaskConfiguration =
  | {
      kind: 'local';
      folder: TaskFolderChoice;
      approvalMode: ApprovalMode;
      model: Model;
      agentSelection: AgentSelection;
      reasoningEffort: string | null;
    }
  | {
      kind: 'environment';
      environment: ComposerEnvironment;
      model: Model;
      agentSelection: AgentSelection;
      approvalMode: 'auto';
      reasoningEffort: string | null;
    }
  | {
      kind: 'repository';
      repository: RepositoryEntry;
      branch: string;
      repositories: RepoChoice[];
      model: Model;
      agentSelection: AgentSelection;
      approvalMode: 'auto';
      reasoningEffort: string | null;
    };

export interface ConfigurationInput {
  mode: WorkspaceMode;
  folder: TaskFolderChoice | null;
  approvalMode: ApprovalMode;
  model: Model | null;
  reasoningEffort: string | null;
  agentSelection: AgentSelection;
  cloud: CloudChoice;
}

/** The configuration the composer hands on; null while it is incomplete. */
export function taskConfiguration(input: ConfigurationInput): TaskConfiguration | null {
  const { mode, folder, model, agentSelection, reasoningEffort, cloud } = input;
  if (!model) return null;
  if (mode === 'local') {
    return folder ? { kind: 'local', folder, approvalMode: input.approvalMode, model, agentSelection, reasoningEffort } : null;
  }
  if (cloud.environment) return { kind: 'environment', environment: cloud.environment, model, agentSelection, approvalMode: 'auto', reasoningEffort };
  if (cloud.primary?.branch) {
    return {
      kind: 'repository',
      repository: cloud.primary.repository,
      branch: cloud.primary.branch,
      repositories: chosenRepositories(cloud),
      model,
      agentSelection,
      approvalMode: 'auto',
      reasoningEffort,
    };
  }
  return null;
}

export const VALIDATION = {
  loading: 'Loading chat configuration…',
  chooseFolder: 'Choose a folder on this computer to start.',
  noModel: 'No model is available.',
  chooseTarget: 'Select a repository or environment to start.',
  connect: 'Connect a Git provider to use this repository.',
  chooseBranch: 'Select a branch to start.',
} as const;

export interface ValidationInput {
  loading: boolean;
  mode: WorkspaceMode;
  folder: TaskFolderChoice | null;
  model: Model | null;
  cloud: CloudChoice;
  /** Whether the chosen connection is among the active ones. */
  connected: boolean;
}

/** The first thing still missing, or null when the task can start. */
export function validationLine(input: ValidationInput): string | null {
  if (input.loading) return VALIDATION.loading;
  if (input.mode === 'local') {
    if (!input.folder) return VALIDATION.chooseFolder;
    if (!input.model) return VALIDATION.noModel;
    return null;
  }
  const { cloud } = input;
  if (!cloud.environment) {
    if (!cloud.primary) return VALIDATION.chooseTarget;
    if (!input.connected) return VALIDATION.connect;
    if (!cloud.primary.branch) return VALIDATION.chooseBranch;
  }
  if (!input.model) return VALIDATION.noModel;
  return null;
}

/** A selected entry missing from a fresh list is kept at its top. */
export function keepSelected<T>(items: readonly T[], selected: T | null, same: (a: T, b: T) => boolean): T[] {
  if (selected === null || items.some((item) => same(item, selected))) return [...items];
  return [selected, ...items];
}

/** Appends the entries of a further page that are not listed yet. */
export function appendNew<T>(items: readonly T[], more: readonly T[], key: (item: T) => string): T[] {
  const seen = new Set(items.map(key));
  return [...items, ...more.filter((item) => !seen.has(key(item)))];
}

/** The branch chosen by itself when none is typed or chosen: the default branch when listed, else the first. */
export function automaticBranch(branches: readonly string[], defaultBranch: string | null): string | null {
  if (defaultBranch && branches.includes(defaultBranch)) return defaultBranch;
  return branches[0] ?? null;
}
