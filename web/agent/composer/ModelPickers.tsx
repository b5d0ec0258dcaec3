// The pickers inside the prompt box: agent, model and thinking effort.

import { BotIcon, BrainIcon, CpuIcon, PlusIcon, SparklesIcon } from 'lucide-react';
import { useState } from 'react';
import { agentDisplayName, agentSlug, ambiguousNames, BUILT_IN_AGENTS, pluginAgentSelection, repositoryAgentSelection, type AgentSelection } from './agents';
import { capitalise, modelMatches, type Model } from './models';
import { LoadingLine, Picker, type PickerOption, type PickerSection } from './ui/Picker';
import type { AgentChoice, ModelChoice } from './useComposerConfig';

type Side = 'top' | 'bottom';

export function AgentPicker({ agents, side }: { agents: AgentChoice; side: Side }) {
  if (agents.offeredCount <= 1) return null;
  const { selection, repositoryAgents, pluginAgents, listing, search } = agents;
  const current = agentSlug(selection);
  const label = `Agent: ${agentDisplayName(selection)}`;
  const option = (choice: AgentSelection, text: string, extra: Partial<PickerOption> = {}): PickerOption => ({
    id: agentSlug(choice),
    text,
    selected: agentSlug(choice) === current,
    onSelect: () => agents.choose(choice),
    ...extra,
  });
  const query = search.trim().toLowerCase();
  const builtIns = BUILT_IN_AGENTS.filter((a) => query === '' || a.name.toLowerCase().includes(query) || a.description.toLowerCase().includes(query));
  const twice = ambiguousNames(repositoryAgents);
  const plugins = pluginAgents.filter((a) => query === '' || a.name.toLowerCase().includes(query) || (a.pluginDisplayName ?? a.plugin).toLowerCase().includes(query));
  const sections: PickerSection[] = [
    {
      id: 'built-in',
      options: builtIns.map((a) => option({ kind: 'system', slug: a.id }, a.name, { description: a.description, icon: a.id === 'agent' ? <SparklesIcon /> : <BotIcon /> })),
    },
  ];
  if (repositoryAgents.length > 0 || listing.loading) {
    const options = repositoryAgents.map((a) =>
      option(repositoryAgentSelection(a), twice.has(a.name) ? `${a.name} (${a.repo})` : a.name, {
        description: a.description ?? a.path,
        hint: twice.has(a.name) ? a.repo : undefined,
        icon: <BotIcon />,
      }),
    );
    if (listing.more && !listing.loadingMore) {
      options.push({ id: 'load-more', text: 'Load more agents', icon: <PlusIcon />, keepOpen: true, onSelect: listing.loadMore });
    }
    sections.push({ id: 'repository', heading: 'Repository agents', options });
  }
  if (plugins.length > 0) {
    sections.push({
      id: 'plugins',
      heading: 'From plugins',
      options: plugins.map((a) => option(pluginAgentSelection(a), a.name, { description: a.description ?? a.pluginDisplayName ?? a.plugin, icon: <BotIcon /> })),
    });
  }
  const nothing = sections.every((s) => s.options.length === 0);
  const status = listing.loading && search !== '' ? <LoadingLine>Searching…</LoadingLine> : nothing ? 'No agents found' : undefined;
  return (
    <Picker
      label={label}
      trigger={
        <>
          <BotIcon aria-hidden />
          <span className="truncate">{agentDisplayName(selection)}</span>
        </>
      }
      side={side}
      width={340}
      search={{ value: search, onChange: agents.setSearch, placeholder: 'Search agents…' }}
      status={status}
      sections={sections}
      footer={listing.loadingMore ? <LoadingLine>Loading more…</LoadingLine> : undefined}
      onEndReached={listing.more ? listing.loadMore : undefined}
      testId="agent-picker"
    />
  );
}

export function ModelPicker({ models, choice, side }: { models: readonly Model[]; choice: ModelChoice; side: Side }) {
  const [search, setSearch] = useState('');
  const model = choice.model;
  if (!model) return null;
  const matching = models.filter((m) => modelMatches(m, search));
  const option = (m: Model): PickerOption => ({
    id: m.modelName,
    text: m.displayName,
    description: m.reasoning && m.reasoning !== m.displayName ? m.reasoning : m.modelName !== m.displayName ? m.modelName : undefined,
    hint: m.isDefault ? 'Default model' : undefined,
    selected: m.modelName === model.modelName,
    onSelect: () => {
      setSearch('');
      choice.chooseModel(m.modelName);
    },
  });
  const premium = matching.filter((m) => m.isPremium);
  const byok = matching.filter((m) => !m.isPremium);
  return (
    <Picker
      label={`Model: ${model.displayName}`}
      trigger={
        <>
          <CpuIcon aria-hidden />
          <span className="truncate">{model.displayName}</span>
        </>
      }
      side={side}
      width={340}
      search={{ value: search, onChange: setSearch, placeholder: 'Search models…' }}
      status={matching.length === 0 ? 'No models found' : undefined}
      sections={
        matching.length === 0
          ? []
          : [
              { id: 'premium', heading: 'Premium Models', options: premium.map(option), empty: 'No premium models' },
              { id: 'byok', heading: 'BYOK Models', options: byok.map(option), empty: 'No BYOK models' },
            ]
      }
      testId="model-picker"
    />
  );
}

export function EffortPicker({ choice, side }: { choice: ModelChoice; side: Side }) {
  const { model, efforts, effort } = choice;
  if (!model || efforts.length === 0 || !effort) return null;
  const own = model.reasoningEffort?.trim().toLowerCase();
  return (
    <Picker
      label={`Thinking effort: ${capitalise(effort)}`}
      trigger={
        <>
          <BrainIcon aria-hidden />
          <span>{capitalise(effort)}</span>
        </>
      }
      side={side}
      width={220}
      listLabel="Thinking Effort"
      sections={[
        {
          id: 'efforts',
          heading: 'Thinking Effort',
          options: efforts.map((e) => ({
            id: e,
            text: capitalise(e),
            hint: e === own ? 'Default' : undefined,
            selected: e === effort,
            onSelect: () => choice.chooseEffort(e),
          })),
        },
      ]}
      testId="effort-picker"
    />
  );
}
