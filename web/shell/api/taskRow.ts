import { z } from '../../client/zod';

export interface LocalFolderRef {
  path: string;
  name: string;
}

export interface TaskRow {
  id: string;
  title: string;
  untitled?: boolean;
  updatedAt: string;
  status: string;
  repository?: string;
  environmentId?: string;
  environmentName?: string;
  runtime?: 'local';
  localFolder?: LocalFolderRef;
  pinned?: true;
  archived?: true;
  automation?: { id: string; name: string };
  liveProgress?: unknown;
  localStreaming?: boolean;
  localStreamingSince?: number;
  localStreamingServerUpdatedAt?: string;
}

export const UNTITLED_TASK = 'Untitled task';
export const EPOCH_ISO = new Date(0).toISOString();

export const isLocalTaskId = (id: string) => id.startsWith('local-');

const optionalText = z.string().nullish().catch(undefined);
const repositoryEntry = z.union([z.string(), z.object({ path: optionalText, url: optionalText }).loose()]);

const flag = z.boolean().nullish().catch(undefined);
/** What cloud and local tasks share. */
const taskMembers = {
  id: z.string(),
  title: optionalText,
  createdAt: optionalText,
  updatedAt: optionalText,
  status: optionalText,
  pinned: flag,
  archived: flag,
};

export const cloudTaskSchema = z
  .object({
    ...taskMembers,
    repositories: z.array(repositoryEntry).nullish().catch(undefined),
    environmentId: optionalText,
    environmentName: optionalText,
    environment: z.object({ id: optionalText, name: optionalText }).loose().nullish().catch(undefined),
    source: optionalText,
    automation: z.object({ id: z.string(), name: z.string() }).loose().nullish().catch(undefined),
  })
  .loose();

export type CloudTask = z.infer<typeof cloudTaskSchema>;

export const localTaskSchema = z
  .object({
    ...taskMembers,
    workspace: z.object({ cwd: optionalText }).loose().nullish().catch(undefined),
  })
  .loose();

export type LocalTask = z.infer<typeof localTaskSchema>;

/** The last component of a folder path, split on "/" or "\". */
export function folderName(path: string): string {
  const parts = path.split(/[/\\]/).filter((part) => part !== '');
  return parts[parts.length - 1] ?? path;
}

function flags(task: { pinned?: boolean | null | undefined; archived?: boolean | null | undefined }): Pick<TaskRow, 'pinned' | 'archived'> {
  return { ...(task.pinned ? { pinned: true } : {}), ...(task.archived ? { archived: true } : {}) };
}

function titled(title: string | null | undefined, missing: (t: string) => boolean): Pick<TaskRow, 'title' | 'untitled'> {
  const text = title ?? '';
  return missing(text) ? { title: UNTITLED_TASK, untitled: true } : { title: text };
}

export function normalizeCloudTask(raw: unknown): TaskRow {
  const task = cloudTaskSchema.parse(raw);
  const first = task.repositories?.[0];
  const repository = typeof first === 'string' ? first : (first?.path ?? first?.url ?? undefined);
  const environmentId = task.environmentId ?? task.environment?.id ?? undefined;
  const environmentName = task.environmentName ?? task.environment?.name ?? undefined;
  return {
    id: task.id,
    ...titled(task.title, (t) => t === '' || t === 'New session'),
    updatedAt: task.updatedAt || task.createdAt || EPOCH_ISO,
    status: task.status ?? '',
    ...(repository ? { repository } : {}),
    ...(environmentId ? { environmentId } : {}),
    ...(environmentName ? { environmentName } : {}),
    ...flags(task),
    ...(task.source === 'automation' && task.automation ? { automation: { id: task.automation.id, name: task.automation.name } } : {}),
  };
}

export function normalizeLocalTask(raw: unknown): TaskRow {
  const task = localTaskSchema.parse(raw);
  const cwd = task.workspace?.cwd ?? undefined;
  return {
    id: task.id,
    ...titled(task.title, (t) => t.trim() === ''),
    updatedAt: task.updatedAt || task.createdAt || EPOCH_ISO,
    status: task.status ?? '',
    runtime: 'local',
    ...(cwd ? { localFolder: { path: cwd, name: folderName(cwd) } } : {}),
    ...flags(task),
  };
}

export { byUpdatedDesc } from './taskOrder';
