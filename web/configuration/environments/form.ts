import { connectionHost, hostOf, type Connection } from '../shared/connections';
import { envVarsOf, newRow, rowsOf, variableErrors, type VariableRow } from './variables';
import { LIMITS, type Environment, type EnvironmentScope } from './model';

/** One repository of the editor. */
export interface RepositoryRow {
  id: string;
  /** The clone URL. */
  url: string;
  /** The label, "owner/name". */
  path: string;
  ref: string;
  defaultBranch: string;
  primary: boolean;
  dir: string;
  installCommand: string;
}

export interface EnvironmentForm {
  name: string;
  description: string;
  repositories: RepositoryRow[];
  setupScript: string;
  startCommand: string;
  variables: VariableRow[];
  scope: EnvironmentScope;
  teamIds: string[];
}

export type EditorSection = 'basics' | 'repositories' | 'setup' | 'variables' | 'access';

const FOLDER = /^[A-Za-z0-9_.-]+$/;

/** The folder a new repository gets: the label's last segment, made safe and unique. */
export function folderFor(label: string, taken: Iterable<string>): string {
  const last = label.replace(/\/+$/, '').split('/').pop() ?? '';
  const base = last.replace(/\.git$/i, '').replace(/[^A-Za-z0-9_.-]/g, '-') || 'repo';
  const used = new Set(taken);
  if (!used.has(base)) return base;
  for (let n = 2; ; n++) {
    const candidate = `${base}-${String(n)}`;
    if (!used.has(candidate)) return candidate;
  }
}

/** The problem of one repository's folder among the others, or null. */
export function folderError(dir: string, others: readonly string[]): string | null {
  const folder = dir.trim();
  if (folder === '') return 'Enter a folder name.';
  if (folder.length > 100) return 'At most 100 characters.';
  if (!FOLDER.test(folder)) return 'Letters, digits, ".", "-" and "_" only.';
  if (others.some((other) => other.trim() === folder)) return `Another repository uses /${folder}.`;
  return null;
}

export function folderErrors(rows: readonly RepositoryRow[]): (string | null)[] {
  return rows.map((row, i) => folderError(row.dir, rows.filter((_, j) => j !== i).map((other) => other.dir)));
}

let counter = 0;
const repoId = () => `repo-${String(++counter)}`;

export interface PickedRepository {
  cloneUrl: string;
  label: string;
  defaultBranch: string;
}

/** Adds a picked repository: primary when it is the first, with a folder of its own. */
export function addRepository(rows: readonly RepositoryRow[], picked: PickedRepository): RepositoryRow[] {
  if (rows.length >= LIMITS.repositories || rows.some((row) => row.url === picked.cloneUrl)) return [...rows];
  return [
    ...rows,
    {
      id: repoId(),
      url: picked.cloneUrl,
      path: picked.label,
      ref: picked.defaultBranch,
      defaultBranch: picked.defaultBranch,
      primary: rows.length === 0,
      dir: folderFor(picked.label, rows.map((row) => row.dir)),
      installCommand: '',
    },
  ];
}

/** Removing the primary makes the first remaining one primary. */
export function removeRepository(rows: readonly RepositoryRow[], id: string): RepositoryRow[] {
  const removed = rows.find((row) => row.id === id);
  const rest = rows.filter((row) => row.id !== id);
  if (removed?.primary && rest.length > 0) return rest.map((row, i) => ({ ...row, primary: i === 0 }));
  return rest;
}

export const makePrimary = (rows: readonly RepositoryRow[], id: string) => rows.map((row) => ({ ...row, primary: row.id === id }));

/** The user's active connection that reaches a clone URL's host. */
export function connectionFor(url: string, connections: readonly Connection[]): Connection | undefined {
  const host = hostOf(url);
  if (!host) return undefined;
  return connections.find((connection) => connection.isActive && connectionHost(connection) === host);
}

export function emptyForm(): EnvironmentForm {
  return { name: '', description: '', repositories: [], setupScript: '', startCommand: '', variables: [newRow()], scope: 'private', teamIds: [] };
}

export function formOf(env: Environment): EnvironmentForm {
  const variables = rowsOf(env.envVars, env.secretNames);
  return {
    name: env.name,
    description: env.description,
    repositories: env.repositories.map((repo) => ({
      id: repoId(),
      url: repo.url,
      path: repo.path,
      ref: repo.branch ?? '',
      defaultBranch: repo.branch ?? '',
      primary: repo.primary,
      dir: repo.dir,
      installCommand: repo.installCommand ?? '',
    })),
    setupScript: env.setupCommands.join('\n'),
    startCommand: env.startCommand ?? '',
    variables: variables.length > 0 ? variables : [newRow()],
    scope: env.scope,
    teamIds: [...env.teamIds],
  };
}

export interface EnvironmentBody {
  name: string;
  description: string;
  setupCommands: string[];
  envVars: Record<string, string>;
  startCommand: string | null;
  scope: EnvironmentScope;
  teamIds: string[];
  repositories: { url: string; branch?: string; primary: boolean; dir: string; installCommand?: string }[];
}

export const setupCommandsOf = (script: string) => script.split(/\r?\n/).map((line) => line.trim()).filter((line) => line !== '');

/** The request body of create and update. */
export function bodyOf(form: EnvironmentForm): EnvironmentBody {
  const anyPrimary = form.repositories.some((row) => row.primary);
  return {
    name: form.name.trim(),
    description: form.description.trim(),
    setupCommands: setupCommandsOf(form.setupScript),
    envVars: envVarsOf(form.variables),
    startCommand: form.startCommand.trim() === '' ? null : form.startCommand.trim(),
    scope: form.scope,
    teamIds: form.scope === 'team' ? [...form.teamIds] : [],
    repositories: form.repositories.map((row, i) => {
      const ref = row.ref.trim();
      const install = row.installCommand.trim();
      return {
        url: row.url,
        ...(ref !== '' ? { branch: ref } : {}),
        primary: anyPrimary ? row.primary : i === 0,
        dir: row.dir.trim(),
        ...(install !== '' ? { installCommand: install } : {}),
      };
    }),
  };
}

export type FormErrors = Partial<Record<'name' | 'repositories' | 'access' | 'variables', string>>;

export function validate(form: EnvironmentForm): FormErrors {
  const errors: FormErrors = {};
  const name = form.name.trim();
  if (name === '') errors.name = 'Environment name is required.';
  else if (name.length > LIMITS.name) errors.name = 'Name must contain 100 characters or fewer.';
  if (folderErrors(form.repositories).some((error) => error !== null)) errors.repositories = 'Fix the folder names: each repository needs its own.';
  if (form.scope === 'team' && form.teamIds.length === 0) errors.access = 'Select at least one team for team access.';
  const variable = variableErrors(form.variables)[0];
  if (variable !== undefined) errors.variables = variable;
  return errors;
}

/** The section to scroll to: the first that fails, in the order of the editor. */
export function firstFailingSection(errors: FormErrors): EditorSection | null {
  if (errors.name) return 'basics';
  if (errors.repositories) return 'repositories';
  if (errors.variables) return 'variables';
  if (errors.access) return 'access';
  return null;
}

/** The footer line under the editor. */
export function footerText(form: EnvironmentForm, mode: 'create' | 'edit'): string {
  const builds = setupCommandsOf(form.setupScript).length > 0 || form.repositories.length > 0;
  if (!builds) return 'Without setup or repositories, tasks start from the base image.';
  return mode === 'create'
    ? 'Creating it starts the first build; tasks can use it once the build is ready.'
    : 'Saving changes to repositories or setup starts a new build.';
}

/** Ready-made install lines the setup step offers. */
export const SETUP_SNIPPETS = [
  { label: 'pnpm', line: 'npm install -g pnpm' },
  { label: 'Yarn', line: 'corepack enable' },
  { label: 'uv', line: 'curl -LsSf https://astral.sh/uv/install.sh | sh' },
  { label: 'Go', line: 'curl -fsSL https://go.dev/dl/go1.24.5.linux-amd64.tar.gz | tar -C /usr/local -xz && ln -sf /usr/local/go/bin/go /usr/local/bin/go' },
  { label: 'Java 25', line: 'curl -fsSL "https://api.adoptium.net/v3/binary/latest/25/ga/linux/x64/jdk/hotspot/normal/eclipse" | tar -C /opt -xz && ln -sf /opt/jdk-25*/bin/* /usr/local/bin/' },
  { label: '.NET 10', line: 'curl -fsSL https://dot.net/v1/dotnet-install.sh | bash -s -- --channel 10.0 --install-dir /usr/share/dotnet && ln -sf /usr/share/dotnet/dotnet /usr/local/bin/dotnet' },
] as const;

/** The script with `line` appended, unless it already has it. */
export function appendSetupLine(script: string, line: string): string {
  if (setupCommandsOf(script).includes(line)) return script;
  const trimmed = script.replace(/\s+$/, '');
  return trimmed === '' ? line : `${trimmed}\n${line}`;
}
