// Grouping the parts of one assistant turn: reasoning into thinking blocks,
// tool calls into work chains (a sub-agent's calls into a chain of their
// own), with a title for each group.

import type { InterruptPart, ReasoningPart, TextPart, ToolInvocationPart, UIMessagePart } from '../../../client/messages';
import type { ToolConfirmationPart, WorkChainItem, WorkChainPart, WorkChainState } from '../../chat-kit/types';
import { interruptConfirmations } from './interrupts';
import { workSummary } from './summary';
import { collapseSpace, cut, plural, shortenText } from './text';
import { isRunning, stepActivity, taskDescription, TODO_TOOLS, toolStep } from './toolSteps';

export interface ThinkingGroup {
  type: 'thinking';
  items: string[];
  title: string;
  active: boolean;
}

export interface WorkGroup {
  type: 'work';
  parts: (ToolInvocationPart | TextPart | ReasoningPart)[];
  interrupt?: InterruptPart;
  title: string;
  active: boolean;
}

export interface SubAgentGroup {
  type: 'sub-agent';
  id: string;
  name: string;
  parts: (ToolInvocationPart | TextPart | ReasoningPart)[];
  result?: string;
  task?: string;
  interrupt?: InterruptPart;
  title: string;
  active: boolean;
}

export interface LoosePart {
  type: 'part';
  part: UIMessagePart;
}

export type TranscriptGroup = ThinkingGroup | WorkGroup | SubAgentGroup | LoosePart;

type ChainPart = ToolInvocationPart | TextPart | ReasoningPart;

const subAgentOf = (part: UIMessagePart): string | undefined =>
  part.type === 'text' || part.type === 'tool-invocation' ? part.subAgentId : undefined;

/** Within each run of sub-agent texts and calls, each sub-agent's parts together (first seen first). */
function gatherSubAgents(parts: UIMessagePart[]): UIMessagePart[] {
  const out: UIMessagePart[] = [];
  let run: UIMessagePart[] = [];
  const flush = () => {
    if (run.length === 0) return;
    const order: string[] = [];
    const byId = new Map<string, UIMessagePart[]>();
    for (const part of run) {
      const id = subAgentOf(part) as string;
      if (!byId.has(id)) {
        byId.set(id, []);
        order.push(id);
      }
      byId.get(id)?.push(part);
    }
    for (const id of order) out.push(...(byId.get(id) ?? []));
    run = [];
  };
  for (const part of parts) {
    if (subAgentOf(part) !== undefined) {
      run.push(part);
    } else {
      flush();
      out.push(part);
    }
  }
  flush();
  return out;
}

const calls = (parts: ChainPart[]): ToolInvocationPart[] => parts.filter((p): p is ToolInvocationPart => p.type === 'tool-invocation');

/** The ids under which a sub-agent's task is known: its id, and without the "tools:" prefix. */
function taskKeys(id: string): string[] {
  return id.startsWith('tools:') ? [id, id.slice('tools:'.length)] : [id, `tools:${id}`];
}

function activityOf(parts: ChainPart[]): string {
  const toolCalls = calls(parts);
  const current = toolCalls.find(isRunning) ?? toolCalls[toolCalls.length - 1];
  if (current) return stepActivity(toolStep(current));
  for (let i = parts.length - 1; i >= 0; i -= 1) {
    const part = parts[i];
    if (part && (part.type === 'text' || part.type === 'reasoning')) {
      const text = collapseSpace(part.text);
      if (text !== '') return cut(text, 100);
    }
  }
  return 'Working';
}

/** The title of a work or sub-agent group, and whether it is active. */
export function groupTitle(
  group: { parts: ChainPart[]; interrupt?: InterruptPart | undefined; name?: string | undefined },
  isSubAgent: boolean,
  lastOfLive: boolean,
): { title: string; active: boolean } {
  const toolCalls = calls(group.parts);
  const a = toolCalls.length;
  const running = toolCalls.some(isRunning);
  const pending = group.interrupt?.state === 'pending';
  const only = toolCalls[0];
  if (!isSubAgent && pending && a === 1 && only && running && only.description?.trim()) {
    return { title: `Paused — ${only.description.trim()}`, active: true };
  }
  if (pending) return { title: `Paused (${plural(a, 'step')})`, active: running };
  if (lastOfLive) {
    const activity = activityOf(group.parts);
    return { title: isSubAgent ? `${group.name ?? 'Sub-agent'} · ${activity}` : activity, active: true };
  }
  if (running) return { title: isSubAgent ? plural(a, 'step') : `Finished ${plural(a, 'step')}`, active: false };
  if (isSubAgent) return { title: plural(a, 'step'), active: false };
  return { title: workSummary(toolCalls), active: false };
}

const GENERIC_AGENTS = new Set(['general-purpose', 'general_purpose', 'subagent']);

/** The title of a sub-agent's chain: "{agent}: {task}", the task, the agent, or "Sub-agent". */
export function subAgentChainTitle(group: Pick<SubAgentGroup, 'id' | 'name' | 'task'>): string {
  const agent = group.name !== group.id && !GENERIC_AGENTS.has(group.name) ? group.name : undefined;
  const task = group.task?.trim() ? shortenText(group.task) : undefined;
  if (agent && task) return `${agent}: ${task}`;
  if (task) return task;
  if (group.name && group.name !== group.id) return group.name;
  return 'Sub-agent';
}

/**
 * Groups the work parts of one turn. `live`: the turn's response is still
 * streaming, so its last groups are the active ones.
 */
export function groupTranscriptParts(input: UIMessagePart[], live: boolean): TranscriptGroup[] {
  const parts = gatherSubAgents(input);
  const tasks = new Map<string, string>();
  for (const part of parts) {
    if (part.type === 'tool-invocation' && part.toolName === 'task') {
      const task = taskDescription(part);
      if (task !== undefined) tasks.set(part.toolCallId, task);
    }
  }
  const taskOf = (id: string) => taskKeys(id).map((key) => tasks.get(key)).find((t) => t !== undefined);

  const out: TranscriptGroup[] = [];
  let thinking: { part: ReasoningPart; index: number }[] = [];
  let loose: UIMessagePart[] = [];
  let work: ChainPart[] = [];
  let sub: { id: string; name: string; parts: ChainPart[] } | null = null;

  const flushThinking = (last: boolean) => {
    if (thinking.length === 0) return;
    const items: string[] = [];
    let previous = -2;
    for (const { part, index } of thinking) {
      if (index === previous + 1 && items.length > 0) items[items.length - 1] = `${items[items.length - 1] ?? ''}\n\n${part.text}`;
      else items.push(part.text);
      previous = index;
    }
    const active = last && live;
    out.push({ type: 'thinking', items, title: active ? 'Thinking…' : 'Thought process', active });
    thinking = [];
  };
  const flushLoose = () => {
    for (const part of loose) out.push({ type: 'part', part });
    loose = [];
  };
  const flushWork = (last: boolean, interrupt?: InterruptPart) => {
    if (work.length === 0) return;
    let groupParts = work;
    const trailing: TextPart[] = [];
    if (!live) {
      while (groupParts.length > 0 && groupParts[groupParts.length - 1]?.type === 'text') {
        trailing.unshift(groupParts[groupParts.length - 1] as TextPart);
        groupParts = groupParts.slice(0, -1);
      }
    }
    if (groupParts.length > 0) {
      const { title, active } = groupTitle({ parts: groupParts, interrupt }, false, last && live);
      out.push({ type: 'work', parts: groupParts, ...(interrupt ? { interrupt } : {}), title, active });
    }
    for (const part of trailing) out.push({ type: 'part', part });
    work = [];
  };
  const flushSub = (last: boolean, interrupt?: InterruptPart) => {
    if (!sub) return;
    const groupParts = [...sub.parts];
    const resultTexts: string[] = [];
    while (groupParts.length > 0 && groupParts[groupParts.length - 1]?.type === 'text') {
      resultTexts.unshift((groupParts.pop() as TextPart).text);
    }
    const task = taskOf(sub.id);
    const { title, active } = groupTitle({ parts: groupParts, interrupt, name: sub.name }, true, last && live);
    out.push({
      type: 'sub-agent',
      id: sub.id,
      name: sub.name,
      parts: groupParts,
      ...(resultTexts.length > 0 ? { result: resultTexts.join('\n\n') } : {}),
      ...(task !== undefined ? { task } : {}),
      ...(interrupt ? { interrupt } : {}),
      title,
      active,
    });
    sub = null;
  };
  const flushAll = (last: boolean) => {
    flushThinking(last);
    flushLoose();
    flushWork(last);
    flushSub(last);
  };

  parts.forEach((part, index) => {
    switch (part.type) {
      case 'text': {
        if (part.text.trim() === '') return;
        if (sub && part.subAgentId === sub.id) {
          sub.parts.push(part);
          return;
        }
        if (sub) flushSub(false);
        if (part.subAgentId !== undefined) {
          flushThinking(false);
          flushLoose();
          flushWork(false);
          sub = { id: part.subAgentId, name: part.subAgentId, parts: [part] };
          return;
        }
        flushWork(false);
        loose.push(part);
        return;
      }
      case 'reasoning': {
        if (sub) {
          if (calls(sub.parts).some(isRunning)) {
            sub.parts.push(part);
            return;
          }
          flushSub(false);
        } else if (calls(work).some(isRunning)) {
          work.push(part);
          return;
        }
        flushWork(false);
        thinking.push({ part, index });
        return;
      }
      case 'interrupt': {
        flushThinking(false);
        if (work.length > 0) {
          flushWork(false, part);
          return;
        }
        if (sub) {
          flushSub(false, part);
          return;
        }
        const last = out[out.length - 1];
        if (last && (last.type === 'work' || last.type === 'sub-agent')) {
          const recomputed = groupTitle({ parts: last.parts, interrupt: part, name: last.type === 'sub-agent' ? last.name : undefined }, last.type === 'sub-agent', false);
          out[out.length - 1] = { ...last, interrupt: part, ...recomputed };
          return;
        }
        loose.push(part);
        return;
      }
      case 'tool-invocation': {
        const sid = part.subAgentId;
        if (sid !== undefined) {
          if (sub && sub.id === sid) {
            if (sub.name === sub.id && part.agentName) sub.name = part.agentName;
            sub.parts.push(part);
            return;
          }
          flushAll(false);
          sub = { id: sid, name: part.agentName ?? sid, parts: [part] };
          return;
        }
        if (sub && live && isRunning(part)) {
          sub.parts.push(part);
          return;
        }
        flushSub(false);
        if (thinking.length > 0) {
          work.push(...thinking.map((t) => t.part));
          thinking = [];
        }
        flushLoose();
        work.push(part);
        return;
      }
      case 'artifact':
      case 'error':
        flushAll(false);
        out.push({ type: 'part', part });
        return;
    }
  });
  flushAll(true);
  return out;
}

function chainItems(group: WorkGroup | SubAgentGroup): WorkChainItem[] {
  const items: WorkChainItem[] = [];
  group.parts.forEach((part, index) => {
    switch (part.type) {
      case 'tool-invocation':
        if (!TODO_TOOLS.has(part.toolName)) items.push({ kind: 'tool', id: part.toolCallId, tool: toolStep(part) });
        return;
      case 'text':
      case 'reasoning':
        if (part.text.trim() !== '') items.push({ kind: 'narration', id: `narration-${String(index)}`, content: part.text, reasoning: part.type === 'reasoning' });
        return;
    }
  });
  if (group.type === 'sub-agent' && group.result !== undefined) items.push({ kind: 'result', id: `result-${group.id}`, content: group.result });
  if (group.interrupt) {
    const confirmations: ToolConfirmationPart[] = interruptConfirmations(group.interrupt);
    items.push({ kind: 'interrupt', id: group.interrupt.interruptId, confirmations, resolved: group.interrupt.state === 'resolved' });
  }
  return items;
}

/** A work or sub-agent group as a work chain; none when it has nothing to show. */
export function workChainOf(group: WorkGroup | SubAgentGroup): WorkChainPart | undefined {
  const items = chainItems(group);
  if (items.length === 0) return undefined;
  const steps = items.flatMap((item) => (item.kind === 'tool' ? [item.tool] : []));
  const state: WorkChainState =
    group.interrupt?.state === 'pending' ? 'waiting' : steps.some((s) => s.status === 'failed') ? 'failed' : group.active ? 'running' : 'completed';
  const first = steps[0];
  const id = first ? first.id : group.type === 'sub-agent' ? `sub-agent-${group.id}` : `work-${group.title}`;
  return {
    kind: 'work-chain',
    id,
    title: group.type === 'sub-agent' ? subAgentChainTitle(group) : group.title,
    state,
    items,
    outcome: {
      label: group.title,
      completedSteps: steps.filter((s) => s.status !== 'running').length,
      totalSteps: steps.length,
      linesAdded: steps.reduce((sum, s) => sum + (s.linesAdded ?? 0), 0),
      linesRemoved: steps.reduce((sum, s) => sum + (s.linesRemoved ?? 0), 0),
    },
  };
}
