// The composer's configuration as the task hooks take it, and where a task runs.

import type { TaskRow } from '../../shell';
import type { TaskConfiguration } from '../composer/config';
import { repoPath } from '../composer/repositories';
import type { ComposerSubmission } from '../composer/submission';
import type { StartTarget, SubmitMessageArgs } from '../session/taskChat';

export function startTarget(configuration: TaskConfiguration | null): StartTarget | null {
  if (!configuration) return null;
  const { model, reasoningEffort, agentSelection } = configuration;
  switch (configuration.kind) {
    case 'local':
      return { kind: 'local', folder: configuration.folder, approvalMode: configuration.approvalMode, model, reasoningEffort, agentSelection };
    case 'environment':
      return {
        kind: 'environment',
        environment: { id: configuration.environment.id, name: configuration.environment.name },
        approvalMode: 'auto',
        model,
        reasoningEffort,
        agentSelection,
      };
    case 'repository':
      return {
        kind: 'repository',
        repository: { cloneUrl: configuration.repository.cloneUrl },
        branch: configuration.branch,
        repositories: configuration.repositories.map((r) => ({ cloneUrl: r.repository.cloneUrl, branch: r.branch })),
        approvalMode: 'auto',
        model,
        reasoningEffort,
        agentSelection,
      };
  }
}

export type WhereKind = 'local' | 'environment' | 'repository';

/** Where a task runs, as its header chip and home row show it; null when unknown. */
export function whereOf(task: Pick<TaskRow, 'runtime' | 'localFolder' | 'environmentId' | 'environmentName' | 'repository'>): { kind: WhereKind; text: string; detail?: string } | null {
  if (task.runtime === 'local' || task.localFolder) {
    const folder = task.localFolder;
    return folder ? { kind: 'local', text: folder.name || folder.path, detail: folder.path } : { kind: 'local', text: 'This computer' };
  }
  if (task.environmentId || task.environmentName) return { kind: 'environment', text: task.environmentName || 'Environment' };
  if (task.repository) {
    const path = repoPath(task.repository);
    return { kind: 'repository', text: path.split('/').filter(Boolean).at(-1) ?? path, detail: path };
  }
  return null;
}

/** A composer submission as the task hooks' `submitMessage` takes it. */
export function submitArgs(submission: ComposerSubmission): SubmitMessageArgs {
  return {
    text: submission.text,
    images: submission.images,
    files: submission.files,
    ...(submission.asks ? { asks: { ...submission.asks } as Record<string, unknown> } : {}),
  };
}
