// The request fields of the composer's choices: the agent and the model with
// its thinking effort, as the chat session sends them with each run.

import { hasEfforts, type ServiceModel } from '../../shell';

/** What a run needs of a model: its name and whatever else the service told of it. */
export type ChatModel = Pick<ServiceModel, 'modelName'> &
  Partial<Pick<ServiceModel, 'displayName'>> &
  Pick<
    ServiceModel,
    | 'maxTokens'
    | 'maxPromptTokens'
    | 'contextLength'
    | 'thinking'
    | 'adaptiveThinking'
    | 'isAdaptiveThinkingClaude'
    | 'reasoningEffort'
    | 'supportedEfforts'
    | 'supportedEndpoints'
    | 'vision'
    | 'isSupportImages'
    | 'supportCaching'
  >;

export type AgentSelection =
  | { kind: 'system'; slug: string }
  | { kind: 'repository'; repo: string; path: string; name: string }
  | { kind: 'plugin'; plugin: string; name: string; pluginDisplayName?: string };

/** The text form of an agent selection. */
export function agentSlug(selection: AgentSelection): string {
  switch (selection.kind) {
    case 'system':
      return selection.slug;
    case 'repository':
      return `repo:${selection.repo}:${selection.path}`;
    case 'plugin':
      return `plugin:${selection.plugin}/${selection.name}`;
  }
}

export function agentFields(selection: AgentSelection): Record<string, string> {
  return {
    agent_type: 'system',
    agent_slug: agentSlug(selection),
    ...(selection.kind === 'repository' ? { agent_name: selection.name } : {}),
  };
}

export const takesImages = (model: ChatModel) => model.vision === true || model.isSupportImages === true;

export { hasEfforts };

/** The model's fields of a run: its name, token limits and `model_metadata`, each member only when known. */
export function modelFields(model: ChatModel, effort: string | null | undefined): Record<string, unknown> {
  const metadata: Record<string, unknown> = {};
  const known = (key: string, value: unknown) => {
    if (value !== undefined && value !== null) metadata[key] = value;
  };
  known('max_tokens', model.maxTokens);
  known('max_prompt_tokens', model.maxPromptTokens);
  known('context_length', model.contextLength);
  known('thinking', model.thinking);
  known('adaptive_thinking', model.adaptiveThinking ?? model.isAdaptiveThinkingClaude);
  if (hasEfforts(model) && effort) metadata.reasoning_effort = effort;
  known('supported_endpoints', model.supportedEndpoints);
  metadata.vision = takesImages(model);
  known('support_caching', model.supportCaching);
  return {
    model_override: model.modelName,
    max_tokens: model.maxTokens ?? null,
    max_prompt_tokens: model.maxPromptTokens ?? null,
    model_metadata: metadata,
  };
}
