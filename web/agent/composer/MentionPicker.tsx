// The mention picker: skills, plugin agents to hand the message to, tool
// servers, and files, reached with "+" or "/" in an empty box. It sits below
// or above the box (where there is more room), as wide as the box.

import { ArrowLeftIcon, BotIcon, ChevronRightIcon, PaperclipIcon, SearchIcon, SettingsIcon, StoreIcon, WandSparklesIcon, WrenchIcon } from 'lucide-react';
import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type ReactNode, type RefObject } from 'react';
import { createPortal } from 'react-dom';
import { useNavigate } from 'react-router';
import { cn, refusalAt, SignInButton, SignInRefusal } from '../../shell';
import { Spinner } from '../../shell/ui/misc';
import { Switch } from '../../shell/ui/switch';
import {
  agentMatchesQuery,
  pluginName,
  skillMatches,
  toolMatches,
  toolPickable,
  toolStatusText,
  type ComposerPlugins,
  type Pick,
  type PluginAgent,
  type PluginCatalog,
  type PluginSkill,
  type PluginTool,
  type SignInState,
} from './plugins';
import { useSignInState } from './usePlugins';

export const MENTION_WANTED_PX = 380;
export const MENTION_MIN_PX = 120;
export const MENTION_HOME_MIN_PX = 160;
const EDGE_PX = 8;
const GAP_PX = 6;

export interface Placement {
  left: number;
  width: number;
  maxHeight: number;
  /** Distance from the top of the window (below the box) or from its bottom (above the box). */
  top?: number;
  bottom?: number;
}

/**
 * Below or above the box, where there is more room (always below when asked),
 * at least the minimum and at most 380 pixels high, as wide as the box but at
 * most the window less 16 pixels, kept 8 pixels inside the window.
 */
export function mentionPlacement(box: { top: number; bottom: number; left: number; width: number }, view: { width: number; height: number }, forceBelow: boolean): Placement {
  const below = view.height - box.bottom - GAP_PX - EDGE_PX;
  const above = box.top - GAP_PX - EDGE_PX;
  const min = forceBelow ? MENTION_HOME_MIN_PX : MENTION_MIN_PX;
  const width = Math.min(box.width, view.width - 2 * EDGE_PX);
  const left = Math.min(Math.max(box.left, EDGE_PX), view.width - EDGE_PX - width);
  if (forceBelow || below >= above) return { left, width, top: box.bottom + GAP_PX, maxHeight: Math.max(min, Math.min(MENTION_WANTED_PX, below)) };
  return { left, width, bottom: view.height - box.top + GAP_PX, maxHeight: Math.max(min, Math.min(MENTION_WANTED_PX, above)) };
}

type View = 'root' | 'agents' | 'skills' | 'tools';

interface Entry {
  id: string;
  text: string;
  description?: ReactNode;
  meta?: ReactNode;
  icon: ReactNode;
  opens?: View;
  disabled?: boolean;
  /** The tool entry's own controls (connect, switch). */
  tool?: PluginTool;
  run(): void;
}

export interface MentionPickerProps {
  anchor: RefObject<HTMLElement | null>;
  forceBelow: boolean;
  catalog: PluginCatalog | null;
  loading: boolean;
  plugins: ComposerPlugins | null;
  onPick(pick: Pick): void;
  onFiles(): void;
  onClose(): void;
}

/** Where the picker's Connects sit, for a refusal of one to show in the picker. */
const PICKER = 'mention-picker';

const SEARCH_PLACEHOLDER: Record<View, string> = {
  root: 'Search skills, agents, tools…',
  agents: 'Search agents…',
  skills: 'Search skills…',
  tools: 'Search tools…',
};

export function MentionPicker(props: MentionPickerProps) {
  const { catalog, anchor } = props;
  const navigate = useNavigate();
  const [view, setView] = useState<View>('root');
  const [search, setSearch] = useState('');
  const [active, setActive] = useState(0);
  const [placement, setPlacement] = useState<Placement | null>(null);
  const [toolError, setToolError] = useState<string | null>(null);
  const panel = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const listId = useId();
  const signIn = useSignInState(props.plugins);
  // A Connect here pressed while another server's sign-in waits: why nothing happened.
  const refusal = refusalAt(signIn, PICKER);

  useLayoutEffect(() => {
    const place = () => {
      const box = anchor.current?.getBoundingClientRect();
      if (box) setPlacement(mentionPlacement(box, { width: window.innerWidth, height: window.innerHeight }, props.forceBelow));
    };
    place();
    window.addEventListener('resize', place);
    return () => window.removeEventListener('resize', place);
  }, [anchor, props.forceBelow]);

  // The search field has the keys from the moment the picker shows, and again on each list.
  const placed = placement !== null;
  useEffect(() => {
    if (placed) input.current?.focus();
  }, [view, placed]);

  // A click outside the picker (and outside the box it belongs to) closes it.
  const { onClose } = props;
  useEffect(() => {
    const onPointer = (event: PointerEvent) => {
      const target = event.target as Node;
      if (panel.current?.contains(target) || anchor.current?.contains(target)) return;
      onClose();
    };
    document.addEventListener('pointerdown', onPointer, true);
    return () => document.removeEventListener('pointerdown', onPointer, true);
  }, [anchor, onClose]);

  const skills = catalog?.skills ?? [];
  const agents = catalog?.agents ?? [];
  const tools = catalog?.tools ?? [];
  const q = search;

  const skillEntry = (skill: PluginSkill): Entry => ({
    id: `skill:${skill.plugin}/${skill.name}`,
    text: skill.name,
    description: skill.description,
    meta: pluginName(skill),
    icon: <WandSparklesIcon />,
    run: () => props.onPick({ kind: 'skill', skill }),
  });
  const agentEntry = (agent: PluginAgent, prefix: boolean): Entry => ({
    id: `agent:${agent.plugin}/${agent.name}`,
    text: prefix ? `Hand off to ${agent.name}` : agent.name,
    description: agent.description,
    meta: pluginName(agent),
    icon: <BotIcon />,
    run: () => props.onPick({ kind: 'agent', agent }),
  });
  const toolEntry = (tool: PluginTool): Entry => ({
    id: `tool:${tool.componentId}`,
    text: tool.serverName,
    description: toolStatusText(tool),
    meta: pluginName(tool),
    icon: <WrenchIcon />,
    tool,
    disabled: !toolPickable(tool),
    run: () => props.onPick({ kind: 'tool', tool }),
  });

  let entries: Entry[];
  if (view === 'root' && q.trim() === '') {
    entries = [
      ...(agents.length > 0
        ? [{ id: 'open:agents', text: 'Hand off', description: "Give this message to one of your plugins' agents", icon: <BotIcon />, opens: 'agents' as const, run: () => open('agents') }]
        : []),
      { id: 'files', text: 'Files', description: 'Attach images, text or code, PDF, ZIP or Office documents', icon: <PaperclipIcon />, run: props.onFiles },
      { id: 'open:skills', text: 'Skills', meta: String(skills.length), icon: <WandSparklesIcon />, opens: 'skills', run: () => open('skills') },
      { id: 'open:tools', text: 'Tools', meta: String(tools.length), icon: <WrenchIcon />, opens: 'tools', run: () => open('tools') },
    ];
  } else if (view === 'root') {
    entries = [
      ...skills.filter((s) => skillMatches(s, q)).map(skillEntry),
      ...agents.filter((a) => agentMatchesQuery(a, q)).map((a) => agentEntry(a, true)),
      ...tools.filter((t) => toolMatches(t, q)).map(toolEntry),
    ];
  } else if (view === 'agents') {
    entries = agents.filter((a) => agentMatchesQuery(a, q)).map((a) => agentEntry(a, false));
  } else if (view === 'skills') {
    entries = skills.filter((s) => skillMatches(s, q)).map(skillEntry);
  } else {
    entries = tools.filter((t) => toolMatches(t, q)).map(toolEntry);
  }

  function open(next: View) {
    setView(next);
    setSearch('');
    setActive(0);
  }
  const back = () => open('root');
  const current = Math.min(active, Math.max(0, entries.length - 1));
  const chosen = entries[current];

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    switch (event.key) {
      case 'Escape':
        props.onClose();
        break;
      case 'ArrowDown':
        setActive(Math.min(entries.length - 1, current + 1));
        break;
      case 'ArrowUp':
        setActive(Math.max(0, current - 1));
        break;
      case 'Enter':
        if (event.nativeEvent.isComposing) return;
        if (chosen && !chosen.disabled) chosen.run();
        break;
      case 'ArrowRight':
        if (!chosen?.opens || search !== '') return;
        open(chosen.opens);
        break;
      case 'ArrowLeft':
      case 'Backspace':
        if (search !== '' || view === 'root') return;
        back();
        break;
      default:
        return;
    }
    event.preventDefault();
    event.stopPropagation();
  };

  const empty = props.loading && !catalog ? (
    <span className="inline-flex items-center gap-2">
      <Spinner className="size-3 border-[1.5px]" />
      Loading…
    </span>
  ) : (
    'Nothing matches.'
  );

  if (!placement) return null;
  return createPortal(
    <div
      ref={panel}
      role="dialog"
      aria-label="Add skills, agents, tools or files"
      data-testid="mention-picker"
      style={{ position: 'fixed', left: placement.left, width: placement.width, maxHeight: placement.maxHeight, top: placement.top, bottom: placement.bottom }}
      className="z-50 flex flex-col overflow-hidden rounded-xl border border-border bg-popover text-popover-foreground shadow-[0_12px_32px_-8px_rgb(0_0_0/0.35),0_2px_6px_rgb(0_0_0/0.12)] animate-fade-in"
    >
      <div className="flex items-center gap-2 border-b border-border px-3">
        {view === 'root' ? (
          <SearchIcon aria-hidden className="size-3.5 shrink-0 text-muted-foreground" />
        ) : (
          <button type="button" aria-label="Back" onClick={back} className="-ml-1 rounded p-1 text-muted-foreground hover:bg-accent hover:text-foreground">
            <ArrowLeftIcon aria-hidden className="size-3.5" />
          </button>
        )}
        <input
          ref={input}
          role="combobox"
          aria-expanded
          aria-controls={listId}
          aria-autocomplete="list"
          aria-activedescendant={chosen ? `${listId}-${chosen.id}` : undefined}
          aria-label={SEARCH_PLACEHOLDER[view]}
          placeholder={SEARCH_PLACEHOLDER[view]}
          value={search}
          onChange={(event) => {
            setSearch(event.target.value);
            setActive(0);
          }}
          onKeyDown={onKeyDown}
          className="h-10 w-full min-w-0 bg-transparent text-[13px] outline-none placeholder:text-muted-foreground"
        />
        {view !== 'root' && <span className="shrink-0 text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">{view === 'agents' ? 'Hand off' : view}</span>}
      </div>
      <div id={listId} role="listbox" aria-label={SEARCH_PLACEHOLDER[view]} className="scrollbar-quiet min-h-0 flex-1 overflow-y-auto p-1">
        {entries.length === 0 && <div className="px-2.5 py-3 text-[12.5px] text-muted-foreground">{empty}</div>}
        {entries.map((entry, index) => (
          <div
            key={entry.id}
            id={`${listId}-${entry.id}`}
            role="option"
            aria-selected={index === current}
            aria-disabled={entry.disabled || undefined}
            aria-label={entry.text}
            onPointerMove={() => setActive(index)}
            onMouseDown={(event) => event.preventDefault()}
            onClick={() => !entry.disabled && entry.run()}
            className={cn('flex cursor-default items-center gap-2.5 rounded-lg px-2 py-1.5 text-[13px]', index === current && 'bg-accent text-accent-foreground')}
          >
            <span className={cn('flex size-6 shrink-0 items-center justify-center rounded-md bg-muted text-muted-foreground [&_svg]:size-3.5', entry.disabled && 'opacity-60')}>{entry.icon}</span>
            <span className={cn('flex min-w-0 flex-1 flex-col', entry.disabled && 'opacity-60')}>
              <span className="truncate leading-5 font-medium">{entry.text}</span>
              {entry.description && <span className="truncate text-[12px] leading-4 text-muted-foreground">{entry.description}</span>}
            </span>
            {entry.tool ? (
              <ToolControls tool={entry.tool} plugins={props.plugins} signIn={signIn} onError={setToolError} />
            ) : (
              entry.meta && <span className="shrink-0 text-[11.5px] text-muted-foreground">{entry.meta}</span>
            )}
            {entry.opens && <ChevronRightIcon aria-hidden className="size-3.5 shrink-0 text-muted-foreground" />}
          </div>
        ))}
      </div>
      {toolError && (
        <div role="alert" className="border-t border-border px-3 py-1.5 text-[12px] text-destructive">
          {toolError}
        </div>
      )}
      {refusal && props.plugins && (
        <div className="border-t border-border px-3 py-1.5">
          <SignInRefusal message={refusal} onCancel={props.plugins.cancelSignIn} />
        </div>
      )}
      {view === 'tools' && props.plugins && (
        <div className="flex items-center gap-3 border-t border-border px-3 py-1.5 text-[12px]">
          <button type="button" onClick={() => void navigate(props.plugins?.manageUrl ?? '/agent/customize?tab=mcp')} className="inline-flex items-center gap-1 text-muted-foreground hover:text-foreground">
            <SettingsIcon aria-hidden className="size-3.5" />
            Manage
          </button>
          <button type="button" onClick={() => void navigate(props.plugins?.marketplaceUrl ?? '/agent/customize')} className="inline-flex items-center gap-1 text-muted-foreground hover:text-foreground">
            <StoreIcon aria-hidden className="size-3.5" />
            <span>
              Add tools <span className="text-muted-foreground/80">· browse servers in the marketplace</span>
            </span>
          </button>
        </div>
      )}
    </div>,
    document.body,
  );
}

function ToolControls({
  tool,
  plugins,
  signIn,
  onError,
}: {
  tool: PluginTool;
  plugins: ComposerPlugins | null;
  signIn: SignInState;
  onError(message: string | null): void;
}) {
  const [busy, setBusy] = useState(false);
  const stop = (event: { stopPropagation(): void }) => event.stopPropagation();
  const connect = (area: ComposerPlugins) => {
    onError(null);
    void area.connect(tool.componentId, tool.serverName, PICKER).then((outcome) => {
      if (outcome.kind === 'failed') onError(outcome.message);
    });
  };
  return (
    <span className="flex shrink-0 items-center gap-2" onClick={stop} onMouseDown={stop}>
      <span className="max-w-[8rem] truncate text-[11.5px] text-muted-foreground">{pluginName(tool)}</span>
      {tool.enabled && tool.status === 'needs_connection' && plugins && (
        <SignInButton
          size="xs"
          phase={signIn.componentId === tool.componentId ? signIn.phase : 'idle'}
          label="Connect"
          onConnect={() => connect(plugins)}
          onCancel={plugins.cancelSignIn}
        />
      )}
      {plugins && (
        <Switch
          aria-label={`${tool.serverName} is ${tool.enabled ? 'on' : 'off'} for you`}
          checked={tool.enabled}
          disabled={busy}
          onCheckedChange={(enabled) => {
            setBusy(true);
            onError(null);
            void plugins.setTool(tool.componentId, enabled).then((error) => {
              setBusy(false);
              onError(error);
            });
          }}
        />
      )}
    </span>
  );
}
