// From the composer's submit payload to what the session sends: the text, the
// model, the mode, the asks, the attachments or images, and the defaults the
// thread's agent is opened with.

import type { RepoOption } from '../../client/agent';
import { isObject, type Json, textOf } from '../../shell';

export type ApprovalMode = 'manual' | 'auto';

export interface SubmitMessage {
  role: string;
  content: unknown;
  id?: string;
  attachmentIds?: string[];
}

export interface LocalRunOptions {
  cwd: string;
  approvalMode: ApprovalMode;
  /** The images, as data: URLs. */
  images?: string[];
}

/** The composer's configuration of a run (snake-case members as the service names them). */
export interface Configurable {
  model_override?: string;
  model_metadata?: Json;
  mode?: string;
  metadata?: Json;
  extraBodyFields?: Json;
  asks?: Json;
  hitl_tools?: unknown;
  local?: LocalRunOptions;
  [key: string]: unknown;
}

export interface SubmitInput {
  messages: SubmitMessage[];
  config?: { configurable?: Configurable };
}

/** The agent a run uses, as the transports name it. A local repository agent names only its path. */
export type SessionAgentRef =
  | { system: string }
  | { plugin: string; name: string }
  | { repo: string; repoPath: string }
  | { repoPath: string; name?: string };

export interface SessionModel {
  id: string;
  effort?: string;
  metadata?: Json;
}

/** Skills, sub-agents and tool servers the user asked for explicitly. */
export interface SessionAsks {
  skill?: { name: string; args?: string };
  skills?: { name: string; args?: string }[];
  subagent?: { id: string };
  toolHint?: { servers: string[] };
}

/** `hitl` as the session sends it: {tools: []} asks for nothing; a list names the tools to ask about. */
export type SessionHitl = { tools: string[] };

/** What a thread's agent is opened with. */
export interface OpenDefaults {
  model?: SessionModel;
  agent?: SessionAgentRef;
  mode?: string;
  hitl?: SessionHitl;
  title?: string;
  /** Cloud: "commands" makes the cloud ask before running commands. */
  approvals?: 'commands';
  repos?: RepoOption[];
  environmentId?: string;
  local?: { cwd: string };
}

export interface RunRequest {
  text: string;
  model?: SessionModel;
  mode?: string;
  asks?: SessionAsks;
  /** Cloud: the attachment ids of the request. */
  attachments?: string[];
  /** Local: images as data: URLs. */
  images?: string[];
  defaults: OpenDefaults;
  local?: LocalRunOptions;
}

export const EFFORTS = ['none', 'minimal', 'low', 'medium', 'high', 'xhigh'] as const;

/** snake-case member → metadata key, and the type it must have. */
const MODEL_METADATA: [string, string, 'number' | 'boolean' | 'string' | 'list'][] = [
  ['max_tokens', 'maxTokens', 'number'],
  ['max_prompt_tokens', 'maxPromptTokens', 'number'],
  ['context_length', 'contextLength', 'number'],
  ['thinking', 'thinking', 'boolean'],
  ['adaptive_thinking', 'adaptiveThinking', 'boolean'],
  ['reasoning_effort', 'reasoningEffort', 'string'],
  ['supported_endpoints', 'supportedEndpoints', 'list'],
  ['vision', 'vision', 'boolean'],
  ['support_caching', 'supportCaching', 'boolean'],
];

// The cloud transport reads these from the model metadata under their service names.
const CLOUD_BODY_KEYS = ['max_tokens', 'max_prompt_tokens', 'supported_endpoints'];

const ofType = (value: unknown, type: 'number' | 'boolean' | 'string' | 'list') =>
  type === 'list' ? Array.isArray(value) && value.every((item) => typeof item === 'string') : typeof value === type;

function modelOf(configurable: Configurable): SessionModel | undefined {
  const id = textOf(configurable.model_override);
  if (!id) return undefined;
  const model: SessionModel = { id };
  const source = isObject(configurable.model_metadata) ? configurable.model_metadata : {};
  const effort = source.reasoning_effort;
  if (typeof effort === 'string' && (EFFORTS as readonly string[]).includes(effort)) model.effort = effort;
  const metadata: Json = {};
  for (const [from, to, type] of MODEL_METADATA) {
    if (!ofType(source[from], type)) continue;
    metadata[to] = source[from];
    if (CLOUD_BODY_KEYS.includes(from)) metadata[from] = source[from];
  }
  if (Object.keys(metadata).length > 0) model.metadata = metadata;
  return model;
}

function modeOf(configurable: Configurable): string | undefined {
  const metadata = isObject(configurable.metadata) ? configurable.metadata : {};
  for (const mode of [configurable.mode, metadata.mode]) if (mode === 'auto' || mode === 'conversation') return mode;
  return undefined;
}

const PLUGIN_AGENT = /^plugin:([a-z0-9][a-z0-9.-]*)\/([^/\s]+)$/;

function namedAsk(value: unknown): { name: string; args?: string } | undefined {
  if (!isObject(value)) return undefined;
  const name = textOf(value.name)?.trim();
  if (!name) return undefined;
  const args = textOf(value.args)?.trim();
  return args ? { name, args } : { name };
}

export const MAX_SKILLS = 5;

export function asksOf(value: unknown): SessionAsks | undefined {
  if (!isObject(value)) return undefined;
  const asks: SessionAsks = {};
  const skill = namedAsk(value.skill);
  if (skill) asks.skill = skill;
  if (Array.isArray(value.skills)) {
    const seen = new Set<string>();
    const skills: { name: string; args?: string }[] = [];
    for (const entry of value.skills) {
      const ask = namedAsk(entry);
      if (!ask || seen.has(ask.name)) continue;
      seen.add(ask.name);
      skills.push(ask);
    }
    if (skills.length > 0) asks.skills = skills.slice(0, MAX_SKILLS);
  }
  const subagent = isObject(value.subagent) ? textOf(value.subagent.id)?.trim() : undefined;
  if (subagent && PLUGIN_AGENT.test(subagent)) asks.subagent = { id: subagent };
  const servers = isObject(value.toolHint) && Array.isArray(value.toolHint.servers) ? value.toolHint.servers : [];
  const names = [...new Set(servers.map((server) => (typeof server === 'string' ? server.trim() : '')).filter((name) => name !== ''))];
  if (names.length > 0) asks.toolHint = { servers: names };
  return Object.keys(asks).length > 0 ? asks : undefined;
}

/** The agent of a text form: a plugin's, else a built-in or named system agent. */
function systemOrPlugin(slug: string): SessionAgentRef {
  const plugin = PLUGIN_AGENT.exec(slug);
  return plugin?.[1] && plugin[2] ? { plugin: plugin[1], name: plugin[2] } : { system: slug };
}

/** A field of the request, looked up in the agent fields, the configuration, then its metadata. */
function field(configurable: Configurable, name: string): unknown {
  const extra = isObject(configurable.extraBodyFields) ? configurable.extraBodyFields : {};
  const metadata = isObject(configurable.metadata) ? configurable.metadata : {};
  return extra[name] ?? configurable[name] ?? metadata[name];
}

function localAgent(configurable: Configurable): SessionAgentRef | undefined {
  const slug = textOf(field(configurable, 'agent_slug'));
  if (!slug) return undefined;
  if (slug.startsWith('repo:')) {
    const second = slug.indexOf(':', 'repo:'.length);
    const repoPath = second < 0 ? '' : slug.slice(second + 1);
    if (!repoPath) return undefined;
    const name = textOf(field(configurable, 'agent_name'));
    return name ? { repoPath, name } : { repoPath };
  }
  return systemOrPlugin(slug);
}

function cloudAgent(configurable: Configurable): SessionAgentRef | undefined {
  const slug = textOf(field(configurable, 'agent_slug'));
  if (!slug || field(configurable, 'agent_type') !== 'system') return undefined;
  return systemOrPlugin(slug);
}

function reposOf(metadata: Json): RepoOption[] | undefined {
  if (Array.isArray(metadata.repos)) {
    const repos = metadata.repos.flatMap((entry): RepoOption[] => {
      const url = isObject(entry) ? textOf(entry.url) : textOf(entry);
      if (!url) return [];
      const ref = isObject(entry) ? textOf(entry.ref) : undefined;
      return [ref ? { repo: url, ref } : url];
    });
    if (repos.length > 0) return repos;
  }
  const repo = textOf(metadata.repo);
  if (!repo) return undefined;
  const ref = textOf(metadata.ref);
  return [ref ? { repo, ref } : repo];
}

export function contentText(content: unknown): string {
  if (typeof content === 'string') return content;
  if (Array.isArray(content)) {
    return content.map((part) => (typeof part === 'string' ? part : isObject(part) && typeof part.text === 'string' ? part.text : '')).join('');
  }
  return '';
}

const isHuman = (message: SubmitMessage) => ['human', 'user'].includes(message.role.toLowerCase());

/** The message a submission sends: the last human one, else the last. */
export function lastHumanMessage(messages: readonly SubmitMessage[]): SubmitMessage | undefined {
  return messages.findLast(isHuman) ?? messages.at(-1);
}

export function toRunRequest(input: SubmitInput): RunRequest {
  const configurable: Configurable = input.config?.configurable ?? {};
  const last = lastHumanMessage(input.messages);
  const metadata = isObject(configurable.metadata) ? configurable.metadata : {};
  const request: RunRequest = { text: contentText(last?.content), defaults: {} };
  const model = modelOf(configurable);
  const mode = modeOf(configurable);
  const asks = asksOf(configurable.asks);
  if (model) request.model = model;
  if (mode) request.mode = mode;
  if (asks) request.asks = asks;
  const defaults = request.defaults;
  if (model) defaults.model = model;
  if (mode) defaults.mode = mode;
  const title = textOf(metadata.title)?.trim();
  if (title) defaults.title = title;

  const local = configurable.local;
  if (local) {
    request.local = local;
    const agent = localAgent(configurable);
    if (agent) defaults.agent = agent;
    if (local.approvalMode === 'auto') defaults.hitl = { tools: [] };
    defaults.local = { cwd: local.cwd };
    if (local.images && local.images.length > 0) request.images = local.images;
    return request;
  }

  const agent = cloudAgent(configurable);
  if (agent) defaults.agent = agent;
  const hitlTools = field(configurable, 'hitl_tools');
  if (Array.isArray(hitlTools)) defaults.hitl = { tools: hitlTools.filter((tool): tool is string => typeof tool === 'string') };
  const repos = reposOf(metadata);
  if (repos) defaults.repos = repos;
  const environmentId = textOf(metadata.environment_id);
  if (environmentId) defaults.environmentId = environmentId;
  if (metadata.approvals === 'commands') defaults.approvals = 'commands';
  const attachments = last?.attachmentIds?.filter((id) => typeof id === 'string');
  if (attachments && attachments.length > 0) request.attachments = attachments;
  return request;
}
