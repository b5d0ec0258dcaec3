import { memo, useState } from 'react';
import { Collapsible, cx, Icon, StatusIcon } from '../elements';
import type { StepStatus, ThinkingPart, ThinkingTool } from '../types';
import { MarkdownContent } from './Markdown';

/** The block's title: the given one, a leading **bold** text, a short first line, or "Thinking". */
export function thinkingTitle(content: string, given?: string): string {
  if (given?.trim()) return given.trim();
  const bold = /^\s*\*\*(.+?)\*\*/.exec(content);
  if (bold?.[1]?.trim()) return bold[1].trim();
  const first = content.trim().split('\n')[0]?.trim() ?? '';
  if (first.length >= 1 && first.length <= 60) return first;
  if (first.length > 60) return `${first.slice(0, 57)}…`;
  return 'Thinking';
}

type ToolGroup = 'read' | 'edit' | 'search' | 'terminal' | 'other';

export function thinkingToolGroup(toolName: string): ToolGroup {
  const name = toolName.toLowerCase();
  const has = (...words: string[]) => words.some((w) => name.includes(w));
  if (has('read', 'view_file', 'get_file')) return 'read';
  if (has('edit', 'create', 'replace', 'patch', 'write', 'multi_replace')) return 'edit';
  if (has('search', 'grep', 'find', 'glob', 'list_dir', 'semantic') || name.endsWith('ls')) return 'search';
  if (has('terminal', 'shell', 'run_in', 'run_command') || name === 'bash' || name.startsWith('execute')) return 'terminal';
  return 'other';
}

const GROUPS: Record<ToolGroup, { icon: string; one: string; many: (n: number) => string }> = {
  read: { icon: 'file-code', one: 'Read file', many: (n) => `Read ${String(n)} files` },
  edit: { icon: 'edit', one: 'Edited file', many: (n) => `Edited ${String(n)} files` },
  search: { icon: 'search', one: 'Searched', many: (n) => `${String(n)} searches` },
  terminal: { icon: 'terminal', one: 'Ran command', many: (n) => `Ran ${String(n)} commands` },
  other: { icon: 'wrench', one: 'Tool call', many: (n) => `${String(n)} tool calls` },
};

const QUOTED = /[“"'`]([^“”"'`]+)[”"'`]/;

function fileOf(tool: ThinkingTool): string | undefined {
  if (tool.filename) return tool.filename.split('/').pop();
  const quoted = QUOTED.exec(tool.label)?.[1];
  if (quoted) return quoted.split('/').pop();
  if (/^[\w./-]+\.[\w]+$/.test(tool.label)) return tool.label.split('/').pop();
  return undefined;
}

const capitalise = (text: string) => text.replace(/\b\w/g, (c) => c.toUpperCase());

function ToolText({ tool, group }: { tool: ThinkingTool; group: ToolGroup }) {
  switch (group) {
    case 'read':
    case 'edit': {
      const file = fileOf(tool);
      return <span className="ac-thinking__file-name">{file ?? tool.label}</span>;
    }
    case 'search': {
      const text = tool.detail ?? QUOTED.exec(tool.label)?.[1];
      return text ? <code className="ac-thinking__file-name ac-thinking__file-name--code">{text}</code> : <span>{tool.label}</span>;
    }
    case 'terminal':
      return tool.detail ? <code className="ac-thinking__file-name ac-thinking__file-name--code">$ {tool.detail}</code> : <span>{tool.label}</span>;
    case 'other':
      return <span>{tool.detail ?? capitalise(tool.toolName.replace(/_/g, ' '))}</span>;
  }
}

const statusOf = (status: StepStatus) => (status === 'running' ? 'running' : status);

function ToolRuns({ tools }: { tools: ThinkingTool[] }) {
  const runs: { group: ToolGroup; tools: ThinkingTool[] }[] = [];
  for (const tool of tools) {
    const group = thinkingToolGroup(tool.toolName);
    const last = runs[runs.length - 1];
    if (last && last.group === group) last.tools.push(tool);
    else runs.push({ group, tools: [tool] });
  }
  return (
    <div className="ac-thinking__tools">
      {runs.map((run, i) => {
        const meta = GROUPS[run.group];
        return (
          <div className="ac-thinking__chain-group" key={i}>
            <div className="ac-thinking__chain-header">
              <Icon name={meta.icon} size={14} className="ac-thinking__file-icon" />
              <span className="ac-thinking__chain-label">{run.tools.length === 1 ? meta.one : meta.many(run.tools.length)}</span>
            </div>
            {/* A run of edits lists its files side by side, each with its changed lines. */}
            <ul className={cx('ac-thinking__chain-items', run.group === 'edit' && 'ac-thinking__edits')}>
              {run.tools.map((tool) => (
                <li
                  key={tool.id}
                  className={cx(
                    'ac-thinking__chain-item',
                    `ac-thinking__chain-item--${tool.status}`,
                    `ac-thinking__chain-item--${run.group}`,
                    run.group === 'edit' && 'ac-thinking__edit-item',
                    run.group === 'edit' && `ac-thinking__edit-item--${tool.status}`,
                  )}
                >
                  <span className="ac-thinking__tool-status">
                    {tool.status === 'running' ? <Icon name="loading" spin size={12} className="ac-thinking__tool-spinner" /> : <StatusIcon status={statusOf(tool.status)} size={12} />}
                  </span>
                  <ToolText tool={tool} group={run.group} />
                  {run.group === 'edit' && (tool.linesAdded !== undefined || tool.linesRemoved !== undefined) && (
                    <span className="ac-thinking__diff-stats">
                      <span className="ac-thinking__diff-added">+{tool.linesAdded ?? 0}</span>
                      <span className="ac-thinking__diff-removed">-{tool.linesRemoved ?? 0}</span>
                    </span>
                  )}
                </li>
              ))}
            </ul>
          </div>
        );
      })}
    </div>
  );
}

export function thinkingSubtitle(tools: ThinkingTool[]): string {
  const parts: string[] = [];
  const added = tools.reduce((s, t) => s + (t.linesAdded ?? 0), 0);
  const removed = tools.reduce((s, t) => s + (t.linesRemoved ?? 0), 0);
  if (added > 0 || removed > 0) parts.push(`+${String(added)} -${String(removed)}`);
  const running = tools.filter((t) => t.status === 'running').length;
  if (tools.length > 0) {
    parts.push(running > 0 ? `${String(running)}/${String(tools.length)} tools running` : tools.length === 1 ? '1 tool' : `${String(tools.length)} tools`);
  }
  const files = new Set(tools.map((t) => t.filename).filter((f): f is string => f !== undefined)).size;
  if (files > 0) parts.push(files === 1 ? '1 file' : `${String(files)} files`);
  return parts.join(' · ');
}

function ThinkingBlockImpl({ part }: { part: ThinkingPart }) {
  const tools = part.tools ?? [];
  const streaming = part.isStreaming;
  // Open while streaming (or while a nested tool still runs), folded once all is done; the user's toggle wins.
  const allDone = tools.every((t) => t.status !== 'running');
  const [userOpen, setUserOpen] = useState<boolean | null>(null);
  const open = userOpen ?? (streaming || !allDone);
  const title = thinkingTitle(part.content, part.title);
  return (
    <Collapsible
      testId="thinking-block"
      className={cx('ac-thinking', streaming && 'ac-thinking--active')}
      title={title}
      titleText={title}
      icon="thinking"
      open={open}
      loading={streaming}
      subtitle={thinkingSubtitle(tools)}
      onToggle={() => setUserOpen(!open)}
    >
      <div className="ac-thinking__body">
        {part.content.trim() !== '' && <MarkdownContent className="ac-thinking__reasoning" content={part.content} isStreaming={streaming} />}
        {tools.length > 0 && <ToolRuns tools={tools} />}
      </div>
    </Collapsible>
  );
}

export const ThinkingBlock = memo(ThinkingBlockImpl);
