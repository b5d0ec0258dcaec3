import { errorText } from '../shared/apiError';
import { isAdministrator, isTeamLead, userIdOf, type UserLike } from '../shared/roles';

export type EnvironmentScope = 'private' | 'team' | 'org';

export interface EnvironmentRepository {
  url: string;
  /** Display form, "owner/name". */
  path: string;
  /** Folder under /workspace. */
  dir: string;
  branch?: string;
  primary: boolean;
  installCommand?: string;
}

export interface Person {
  userId: string;
  userName: string;
}

export interface Environment {
  id: string;
  name: string;
  description: string;
  /** "pending", "building", "ready", "failed", or another text shown as is. */
  status: string;
  scope: EnvironmentScope;
  teamIds: string[];
  repositories: EnvironmentRepository[];
  setupCommands: string[];
  startCommand: string | null;
  envVars: Record<string, string>;
  secretNames: string[];
  createdBy: Person | null;
  updatedBy: Person | null;
  createdAt: string;
  updatedAt: string;
  error?: string;
  currentBuildId?: string;
}

export const LIMITS = {
  name: 100,
  description: 2000,
  repositories: 20,
  pageSizes: [25, 50, 100] as const,
  defaultPageSize: 50,
  teamPage: 50,
  repositoryPage: 50,
} as const;

/** The text of a failed call on these screens: "error.message", "message", then "error". */
export const environmentErrorMessage = (error: unknown, fallback: string) => errorText(error, fallback, ['error.message', 'message', 'error']);

const str = (value: unknown, fallback = '') => (typeof value === 'string' ? value : typeof value === 'number' ? String(value) : fallback);

function person(value: unknown): Person | null {
  if (typeof value !== 'object' || value === null) return null;
  const raw = value as Record<string, unknown>;
  return { userId: str(raw.userId), userName: str(raw.userName) };
}

function scopeOf(value: unknown): EnvironmentScope {
  return value === 'team' || value === 'org' ? value : 'private';
}

function repository(value: unknown): EnvironmentRepository | null {
  if (typeof value !== 'object' || value === null) return null;
  const raw = value as Record<string, unknown>;
  const url = str(raw.url);
  if (url === '') return null;
  const repo: EnvironmentRepository = { url, path: str(raw.path, url), dir: str(raw.dir), primary: raw.primary === true };
  if (typeof raw.branch === 'string' && raw.branch !== '') repo.branch = raw.branch;
  if (typeof raw.installCommand === 'string' && raw.installCommand !== '') repo.installCommand = raw.installCommand;
  return repo;
}

/** An environment as the screens read it; null for a row without an id. */
export function normaliseEnvironment(value: unknown): Environment | null {
  if (typeof value !== 'object' || value === null) return null;
  const raw = value as Record<string, unknown>;
  const id = str(raw.id);
  if (id === '') return null;
  const envVars: Record<string, string> = {};
  if (typeof raw.envVars === 'object' && raw.envVars !== null && !Array.isArray(raw.envVars)) {
    for (const [name, v] of Object.entries(raw.envVars as Record<string, unknown>)) envVars[name] = str(v);
  }
  const env: Environment = {
    id,
    name: str(raw.name),
    description: str(raw.description),
    status: str(raw.status, 'pending'),
    scope: scopeOf(raw.scope),
    teamIds: Array.isArray(raw.teamIds) ? raw.teamIds.map((t) => str(t)).filter((t) => t !== '') : [],
    repositories: Array.isArray(raw.repositories) ? raw.repositories.map(repository).filter((r): r is EnvironmentRepository => r !== null) : [],
    setupCommands: Array.isArray(raw.setupCommands) ? raw.setupCommands.filter((c): c is string => typeof c === 'string') : [],
    startCommand: typeof raw.startCommand === 'string' && raw.startCommand !== '' ? raw.startCommand : null,
    envVars,
    secretNames: Array.isArray(raw.secretNames) ? raw.secretNames.filter((n): n is string => typeof n === 'string') : [],
    createdBy: person(raw.createdBy),
    updatedBy: person(raw.updatedBy),
    createdAt: str(raw.createdAt),
    updatedAt: str(raw.updatedAt),
  };
  if (typeof raw.error === 'string' && raw.error.trim() !== '') env.error = raw.error;
  if (typeof raw.currentBuildId === 'string' && raw.currentBuildId !== '') env.currentBuildId = raw.currentBuildId;
  return env;
}

export const isBuilding = (status: string) => status === 'pending' || status === 'building';

/** Updated only when updatedAt parses and is later than createdAt (or createdAt does not parse). */
export function wasUpdated(env: Pick<Environment, 'createdAt' | 'updatedAt'>): boolean {
  const updated = Date.parse(env.updatedAt);
  if (Number.isNaN(updated)) return false;
  const created = Date.parse(env.createdAt);
  return Number.isNaN(created) || updated > created;
}

/**
 * The creator may manage an environment; so may administrators an
 * organisation's, and team leads a team's.
 */
export function canManage(env: Pick<Environment, 'scope' | 'createdBy'>, user: UserLike | null | undefined): boolean {
  const me = userIdOf(user);
  if (me !== undefined && env.createdBy?.userId === me) return true;
  if (env.scope === 'org') return isAdministrator(user);
  if (env.scope === 'team') return isTeamLead(user);
  return false;
}

export const SCOPE_LABELS: Record<EnvironmentScope, string> = { private: 'Private', team: 'Team', org: 'Organization' };

export const STATUS_LABELS: Record<string, string> = { pending: 'Pending', building: 'Building', ready: 'Ready', failed: 'Failed' };
export const statusLabel = (status: string) => STATUS_LABELS[status] ?? status;

/** The note under a ready environment with an error; on other statuses the error is an alert as is. */
export function errorNote(env: Pick<Environment, 'status' | 'error'>): { kind: 'note' | 'alert'; text: string } | null {
  if (!env.error) return null;
  if (env.status !== 'ready') return { kind: 'alert', text: env.error };
  const text = env.error.trim();
  return { kind: 'note', text: `${text.endsWith('.') ? text : `${text}.`} New tasks keep starting from the last good build.` };
}
