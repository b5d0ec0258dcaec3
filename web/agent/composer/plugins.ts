// What the composer takes from the plugins area: the skills, agents and tool
// servers a message can name, through a small interface the app provides
// (the plugin data, its switches and sign-ins belong to the plugins area).
// Also what a message sends of the user's picks.

import type { SignInPhase, SignInRefusals } from '../../shell/ui/serverSignIn';
import { pluginServerStatusText, type PluginServerStatus } from '../../shell/ui/vocabulary';

export interface PluginSkill {
  name: string;
  plugin: string;
  pluginDisplayName?: string;
  description?: string;
}

export interface PluginAgent {
  name: string;
  /** The plugin's id: lower-case letters, digits, "." and "-". */
  plugin: string;
  pluginDisplayName?: string;
  description?: string;
}

export interface PluginTool {
  componentId: string;
  serverName: string;
  plugin: string;
  pluginDisplayName?: string;
  enabled: boolean;
  status: PluginServerStatus;
  /** How many tools the server offers, when known. */
  toolCount?: number;
}

export interface PluginCatalog {
  skills: PluginSkill[];
  agents: PluginAgent[];
  tools: PluginTool[];
}

export type { SignInPhase };

/** How a Connect ended. */
export type ConnectOutcome =
  | { kind: 'connected' }
  /** Cancelled, ended with the view that started it, or finishing in another page: nothing to say. */
  | { kind: 'stopped' }
  /** Nothing started: another sign-in waits, which `cancelSignIn` ends; the sign-in state's `refused` says so. */
  | { kind: 'busy' }
  | { kind: 'failed'; message: string };

/** The sign-in under way: which server and how far, and the Connect it refused (read with `refusalAt`). */
export interface SignInState extends SignInRefusals {
  phase: SignInPhase;
}

/** The plugins area as the composer reaches it. */
export interface ComposerPlugins {
  /** The catalog, shared for a while; null when there is none (plugins off, or a failure). */
  load(force?: boolean): Promise<PluginCatalog | null>;
  /** The catalog last loaded. */
  current(): PluginCatalog | null;
  subscribe(listener: (catalog: PluginCatalog | null) => void): () => void;
  /** Turns a tool server on or off for the user; resolves with an error text, or null. */
  setTool(componentId: string, enabled: boolean): Promise<string | null>;
  /**
   * Signs in to a tool server; resolves once the sign-in has ended, and how. `place` names where
   * its Connect sits (the composer's task view unless given): refused, the sign-in state tells that
   * place why.
   */
  connect(componentId: string, serverName: string, place?: string): Promise<ConnectOutcome>;
  /** Ends the sign-in under way: the Cancel beside "Waiting for sign-in…". */
  cancelSignIn(): void;
  /** The composer's task view closes: the sign-in started from the composer ends with it. */
  leaveSignIn(): void;
  /** The sign-in in progress. */
  signIn(): SignInState;
  subscribeSignIn(listener: () => void): () => void;
  /** Where "Manage" and the marketplace lead. */
  manageUrl: string;
  marketplaceUrl: string;
}

export const MAX_SKILLS = 5;

export interface MentionPicks {
  skills: PluginSkill[];
  handoff: PluginAgent | null;
  tools: PluginTool[];
}

export const noPicks: MentionPicks = { skills: [], handoff: null, tools: [] };

export type Pick = { kind: 'skill'; skill: PluginSkill } | { kind: 'agent'; agent: PluginAgent } | { kind: 'tool'; tool: PluginTool };

const sameSkill = (a: PluginSkill, b: PluginSkill) => a.name === b.name && a.plugin === b.plugin;

/** The picks after one more: a skill once (at most five), one hand-off, a tool server once. */
export function addPick(picks: MentionPicks, pick: Pick): MentionPicks {
  switch (pick.kind) {
    case 'skill':
      if (picks.skills.some((s) => sameSkill(s, pick.skill)) || picks.skills.length >= MAX_SKILLS) return picks;
      return { ...picks, skills: [...picks.skills, pick.skill] };
    case 'agent':
      return { ...picks, handoff: pick.agent };
    case 'tool':
      if (picks.tools.some((t) => t.componentId === pick.tool.componentId)) return picks;
      return { ...picks, tools: [...picks.tools, pick.tool] };
  }
}

export function removePick(picks: MentionPicks, pick: Pick): MentionPicks {
  switch (pick.kind) {
    case 'skill':
      return { ...picks, skills: picks.skills.filter((s) => !sameSkill(s, pick.skill)) };
    case 'agent':
      return { ...picks, handoff: null };
    case 'tool':
      return { ...picks, tools: picks.tools.filter((t) => t.componentId !== pick.tool.componentId) };
  }
}

export const hasPicks = (picks: MentionPicks) => picks.skills.length > 0 || picks.handoff !== null || picks.tools.length > 0;

/** The text a message sends: the box's, else the skills as "/name", else "@" and the hand-off agent. */
export function messageText(boxText: string, picks: MentionPicks): string {
  const text = boxText.trim();
  if (text !== '') return text;
  if (picks.skills.length > 0) return picks.skills.map((s) => `/${s.name}`).join(' ');
  if (picks.handoff) return `@${picks.handoff.name}`;
  return '';
}

export interface PluginExtras {
  skill?: { name: string };
  skills?: { name: string }[];
  subagent?: { id: string };
  toolHint?: { servers: string[] };
}

/** The extras of a message's picks; undefined with none. */
export function pluginExtras(picks: MentionPicks): PluginExtras | undefined {
  const extras: PluginExtras = {};
  if (picks.skills.length === 1 && picks.skills[0]) extras.skill = { name: picks.skills[0].name };
  else if (picks.skills.length > 1) extras.skills = picks.skills.map((s) => ({ name: s.name }));
  if (picks.handoff) extras.subagent = { id: `plugin:${picks.handoff.plugin}/${picks.handoff.name}` };
  if (picks.tools.length > 0) extras.toolHint = { servers: picks.tools.map((t) => t.serverName) };
  return Object.keys(extras).length > 0 ? extras : undefined;
}

export const BASE_PLACEHOLDER = 'Ask Vantorelle to build, explain, or fix…';
export const PLUGINS_PLACEHOLDER = `${BASE_PLACEHOLDER} · + or / for skills, agents and tools`;

/** The box's placeholder: a question to the chosen skills, else the pane's, else the composer's own. */
export function composerPlaceholder(picks: MentionPicks, panePlaceholder: string | null | undefined, withPlugins: boolean): string {
  if (picks.skills.length > 0) return `What should ${picks.skills.map((s) => s.name).join(' and ')} do?`;
  if (panePlaceholder) return panePlaceholder;
  return withPlugins ? PLUGINS_PLACEHOLDER : BASE_PLACEHOLDER;
}

const includes = (query: string, ...fields: (string | undefined)[]) => {
  const q = query.trim().toLowerCase();
  return q === '' || fields.some((field) => field?.toLowerCase().includes(q));
};

export const skillMatches = (skill: PluginSkill, q: string) => includes(q, skill.name, skill.description, skill.pluginDisplayName, skill.plugin);
export const agentMatchesQuery = (agent: PluginAgent, q: string) => includes(q, agent.name, agent.description, agent.pluginDisplayName, agent.plugin);
export const toolMatches = (tool: PluginTool, q: string) => includes(q, tool.serverName, tool.pluginDisplayName, tool.plugin);

/** Only servers that are on and ready can be picked. */
export const toolPickable = (tool: PluginTool) => tool.enabled && tool.status === 'ready';

/** The server's state as its entry shows it. */
export function toolStatusText(tool: PluginTool): string {
  if (!tool.enabled) return 'Off for you';
  if (tool.status === 'ready' && tool.toolCount !== undefined) return `${String(tool.toolCount)} ${tool.toolCount === 1 ? 'tool' : 'tools'}`;
  return pluginServerStatusText[tool.status].text;
}

export const pluginName = (item: { plugin: string; pluginDisplayName?: string }) => item.pluginDisplayName || item.plugin;
