// The pickers above the box of a cloud task: git provider, repository or
// environment, and the branch (one repository) or the branches of several.

import { ArrowLeftIcon, BoxIcon, GitBranchIcon, LinkIcon, PlusIcon } from 'lucide-react';
import { useState } from 'react';
import { useNavigate } from 'react-router';
import { cn } from '../../shell';
import { chosenRepositories, type RepoChoice } from './config';
import { providerLook, providerParams } from './connections';
import { ProviderMark } from './ProviderMark';
import { listBranches, MAX_REPOSITORIES, repoPath } from './repositories';
import { LoadingLine, Picker, triggerClass, type PickerOption, type PickerSection } from './ui/Picker';
import type { ComposerConfig } from './useComposerConfig';
import { useListing } from './useListing';

type Side = 'top' | 'bottom';

export function GitProviderPicker({ config, side }: { config: ComposerConfig; side: Side }) {
  const navigate = useNavigate();
  const { connections, connection } = config;
  if (config.basics.loading) return null;
  if (connections.length === 0) {
    return (
      <button type="button" className={triggerClass('outline')} onClick={() => void navigate('/agent/integrations')}>
        <LinkIcon aria-hidden />
        Connect a Git provider
      </button>
    );
  }
  const look = providerLook(connection?.provider);
  const label = `Git provider: ${look.label}`;
  const face = (
    <>
      <ProviderMark mark={look.mark} />
      <span className="truncate">{look.label}</span>
    </>
  );
  if (connections.length === 1) {
    return (
      <span role="note" aria-label={label} title={connection?.host ?? label} className={cn(triggerClass('outline'), 'cursor-default')}>
        {face}
      </span>
    );
  }
  return (
    <Picker
      label={label}
      trigger={face}
      variant="outline"
      side={side}
      width={280}
      sections={[
        {
          id: 'connections',
          heading: 'Git providers',
          options: connections.map((c) => {
            const l = providerLook(c.provider);
            return {
              id: c.id,
              text: l.label,
              description: [c.login, c.host].filter(Boolean).join(' · ') || undefined,
              icon: <ProviderMark mark={l.mark} />,
              selected: c.id === connection?.id,
              onSelect: () => config.chooseConnection(c.id),
            };
          }),
        },
      ]}
      testId="provider-picker"
    />
  );
}

/** The picker's face: the environment, else the primary repository and how many more, else its prompt. */
export function targetText(config: Pick<ComposerConfig, 'cloud'>): string {
  const { cloud } = config;
  if (cloud.environment) return cloud.environment.name;
  if (cloud.primary) return cloud.extras.length > 0 ? `${cloud.primary.repository.label} +${String(cloud.extras.length)}` : cloud.primary.repository.label;
  return 'Repository or environment';
}

export function RepositoryOrEnvironmentPicker({ config, side }: { config: ComposerConfig; side: Side }) {
  const { cloud, repositories, environments } = config;
  const chosen = chosenRepositories(cloud);
  const full = chosen.length >= MAX_REPOSITORIES;
  const query = config.repoSearch;
  const envOptions: PickerOption[] = environments.items.map((env) => ({
    id: `env:${env.id}`,
    text: env.name,
    description: env.description || 'Ready environment',
    icon: <BoxIcon />,
    selected: cloud.environment?.id === env.id,
    onSelect: () => config.chooseEnvironment(env),
  }));
  const repoOptions: PickerOption[] = repositories.items.map((repo) => {
    const index = chosen.findIndex((c) => c.repository.id === repo.id);
    return {
      id: `repo:${repo.id}`,
      text: repo.label,
      hint: index === 0 && chosen.length > 1 ? 'Primary' : undefined,
      icon: <GitBranchIcon />,
      selected: index >= 0,
      disabled: index < 0 && full,
      keepOpen: true,
      onSelect: () => config.toggleRepository(repo),
    };
  });
  if (repositories.more && !repositories.loadingMore) {
    repoOptions.push({ id: 'repo:more', text: 'Load more repositories', icon: <PlusIcon />, keepOpen: true, onSelect: repositories.loadMore });
  }
  const sections: PickerSection[] = [
    { id: 'environments', heading: 'Environments', options: envOptions, empty: environments.loading && !environments.loaded ? <LoadingLine>Loading…</LoadingLine> : 'No ready environments' },
    {
      id: 'repositories',
      heading: chosen.length > 0 ? `Repositories · ${String(chosen.length)} of ${String(MAX_REPOSITORIES)}` : 'Repositories',
      options: repoOptions,
      empty: repositories.loading && !repositories.loaded ? <LoadingLine>Loading…</LoadingLine> : 'No repositories',
    },
  ];
  const searching = (repositories.loading || environments.loading) && query !== '';
  const text = targetText(config);
  return (
    <Picker
      label={text}
      trigger={
        <>
          {cloud.environment ? <BoxIcon aria-hidden /> : <GitBranchIcon aria-hidden />}
          <span className="max-w-[16rem] truncate">{text}</span>
        </>
      }
      variant="outline"
      side={side}
      width={380}
      search={{ value: query, onChange: config.setRepoSearch, placeholder: 'Search repositories and environments…' }}
      status={searching ? <LoadingLine>Searching…</LoadingLine> : undefined}
      sections={sections}
      footer={repositories.loadingMore ? <LoadingLine>Loading more…</LoadingLine> : undefined}
      onEndReached={repositories.more ? repositories.loadMore : undefined}
      testId="target-picker"
    />
  );
}

export function BranchPicker({ config, side }: { config: ComposerConfig; side: Side }) {
  const { branches, cloud } = config;
  const primary = cloud.primary;
  if (!primary) return null;
  const branch = primary.branch;
  const options: PickerOption[] = branches.items.map((name) => ({
    id: name,
    text: name,
    hint: name === primary.repository.defaultBranch ? 'Default' : undefined,
    selected: name === branch,
    onSelect: () => {
      config.setBranchSearch('');
      config.chooseBranch(name);
    },
  }));
  if (branches.more && !branches.loadingMore) {
    options.push({ id: '\u0000more', text: 'Load more branches', icon: <PlusIcon />, keepOpen: true, onSelect: branches.loadMore });
  }
  return (
    <Picker
      label={branch ? `Branch: ${branch}` : 'Select branch'}
      trigger={
        <>
          <GitBranchIcon aria-hidden />
          <span className="max-w-[12rem] truncate">{branch ?? 'Select branch'}</span>
        </>
      }
      variant="outline"
      side={side}
      width={300}
      search={{ value: config.branchSearch, onChange: config.setBranchSearch, placeholder: 'Search branches…' }}
      status={branches.loading && config.branchSearch !== '' ? <LoadingLine>Searching…</LoadingLine> : undefined}
      sections={[{ id: 'branches', heading: 'Branches', options, empty: branches.loading ? <LoadingLine>Loading branches…</LoadingLine> : 'No branches found' }]}
      footer={branches.loadingMore ? <LoadingLine>Loading more branches…</LoadingLine> : undefined}
      onEndReached={branches.more ? branches.loadMore : undefined}
      testId="branch-picker"
    />
  );
}

/** The branch list of one chosen repository inside the several-repositories picker. */
function useRepositoryBranches(config: ComposerConfig, repo: RepoChoice | null, search: string) {
  return useListing<string>({
    scope: repo && config.connection ? `extra-branches:${config.connection.id}:${repo.repository.id}` : null,
    trigger: search,
    keyOf: (b) => b,
    load: (page, signal) => listBranches(providerParams(config.connection?.id ?? null, config.connections), repoPath(repo?.repository ?? ''), search, page, signal),
  });
}

export function RepositoryBranches({ config, side }: { config: ComposerConfig; side: Side }) {
  const chosen = chosenRepositories(config.cloud);
  const [open, setOpen] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [search, setSearch] = useState('');
  const repo = chosen.find((c) => c.repository.id === editing) ?? null;
  const branches = useRepositoryBranches(config, repo, search);
  if (chosen.length < 2) return null;
  const isPrimary = repo !== null && chosen[0]?.repository.id === repo.repository.id;
  const back = () => {
    setEditing(null);
    setSearch('');
  };

  let sections: PickerSection[];
  if (!repo) {
    sections = [
      {
        id: 'repositories',
        heading: 'Repositories',
        options: chosen.map((c, index) => ({
          id: c.repository.id,
          text: c.repository.label,
          description: (
            <span className="inline-flex items-center gap-1">
              <GitBranchIcon aria-hidden className="size-3" />
              {c.branch ?? 'Default'}
            </span>
          ),
          hint: index === 0 ? 'Primary' : undefined,
          keepOpen: true,
          onSelect: () => setEditing(c.repository.id),
        })),
      },
    ];
  } else {
    const choose = (branch: string | null) => {
      if (isPrimary && branch) config.chooseBranch(branch);
      else config.chooseExtraBranch(repo.repository.id, branch);
      back();
    };
    const options: PickerOption[] = [];
    if (!isPrimary && search === '') {
      const defaultBranch = repo.repository.defaultBranch;
      options.push({
        id: '\u0000default',
        text: defaultBranch ? `Default (${defaultBranch})` : 'Default',
        selected: repo.branch === null,
        keepOpen: true,
        onSelect: () => choose(null),
      });
    }
    for (const name of branches.items) options.push({ id: name, text: name, selected: repo.branch === name, keepOpen: true, onSelect: () => choose(name) });
    if (branches.more && !branches.loadingMore) options.push({ id: '\u0000more', text: 'Load more branches', icon: <PlusIcon />, keepOpen: true, onSelect: branches.loadMore });
    sections = [{ id: 'branches', heading: 'Branches', options, empty: branches.loading ? <LoadingLine>Loading branches…</LoadingLine> : 'No branches found' }];
  }

  const label = `Branches of ${String(chosen.length)} repositories`;
  return (
    <Picker
      label={label}
      trigger={
        <>
          <GitBranchIcon aria-hidden />
          <span>{`${String(chosen.length)} repos`}</span>
        </>
      }
      variant="outline"
      side={side}
      width={340}
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (!next) back();
      }}
      onEscape={() => {
        if (!repo) return false;
        back();
        return true;
      }}
      header={
        repo ? (
          <div className="flex items-center gap-1.5 border-b border-border px-2 py-1.5">
            <button type="button" aria-label="Back to the repositories" onClick={back} className="rounded p-1 text-muted-foreground hover:bg-accent hover:text-foreground">
              <ArrowLeftIcon aria-hidden className="size-3.5" />
            </button>
            <span className="truncate text-[12.5px] font-medium">{repo.repository.label}</span>
          </div>
        ) : undefined
      }
      search={repo ? { value: search, onChange: setSearch, placeholder: 'Search branches…' } : undefined}
      status={repo && branches.loading && search !== '' ? <LoadingLine>Searching…</LoadingLine> : undefined}
      sections={sections}
      footer={branches.loadingMore ? <LoadingLine>Loading more branches…</LoadingLine> : undefined}
      onEndReached={repo && branches.more ? branches.loadMore : undefined}
      testId="repo-branches"
    />
  );
}
