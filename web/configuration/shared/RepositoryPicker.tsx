import { CheckIcon, SearchIcon } from 'lucide-react';
import { useState } from 'react';
import { Button, cn, Input, resourceKeys, Spinner, useCachedResource } from '../../shell';
import { connectionHost, type Connection } from './connections';
import { gitProvider } from './gitProviders';
import { ProviderIcon } from './ProviderIcon';
import { searchRepositories, type Repository } from './repositoriesApi';
import { useDebounced } from './timers';

export interface RepositoryPickerProps {
  connections: readonly Connection[];
  isSelected(repo: Repository): boolean;
  onToggle(repo: Repository, connection: Connection): void;
  /** How many may be chosen; further ones are disabled. */
  max: number;
  chosen: number;
  maxNote: string;
  debounceMs?: number;
}

/** Repositories of one or more connections, searched on the service, to choose from. */
export function RepositoryPicker({ connections, isSelected, onToggle, max, chosen, maxNote, debounceMs = 300 }: RepositoryPickerProps) {
  const [query, setQuery] = useState('');
  const search = useDebounced(query, debounceMs);
  return (
    <div className="flex min-h-0 flex-col gap-3">
      <div className="relative">
        <SearchIcon aria-hidden className="pointer-events-none absolute top-1/2 left-2.5 size-3.5 -translate-y-1/2 text-muted-foreground" />
        <Input autoFocus className="pl-8" value={query} placeholder="Search repositories…" aria-label="Search repositories" onChange={(event) => setQuery(event.target.value)} />
      </div>
      <p className={cn('text-[12px]', chosen >= max ? 'text-amber-700 dark:text-amber-300' : 'text-muted-foreground')}>
        {`${String(chosen)} chosen · ${maxNote}`}
      </p>
      <div className="flex min-h-0 flex-col gap-4 overflow-y-auto">
        {connections.map((connection) => (
          <ConnectionResults key={connection.id} connection={connection} search={search} showHeading={connections.length > 1} isSelected={isSelected} onToggle={onToggle} full={chosen >= max} />
        ))}
      </div>
    </div>
  );
}

/** Search results by connection, search and pages shown, kept for every picker that lists them. */
const repositoryKeys = resourceKeys('repositories');

function ConnectionResults({ connection, search, showHeading, isSelected, onToggle, full }: { connection: Connection; search: string; showHeading: boolean; isSelected(repo: Repository): boolean; onToggle(repo: Repository, connection: Connection): void; full: boolean }) {
  const [pages, setPages] = useState(1);
  const label = gitProvider(connection.provider).label;
  const loaded = useCachedResource(repositoryKeys.key(connection.id, search, pages), async (signal) => {
    const items: Repository[] = [];
    let more = false;
    for (let page = 1; page <= pages; page++) {
      const answer = await searchRepositories(connection, search, page, signal);
      items.push(...answer.items);
      more = answer.more;
    }
    return { items, more };
  }, { keepPrevious: true });
  const repos = loaded.data?.items ?? [];
  return (
    <section aria-label={`${label} repositories`} className="flex flex-col gap-1">
      {showHeading && (
        <h3 className="flex items-center gap-2 px-1 text-[12px] font-medium text-muted-foreground">
          <ProviderIcon provider={connection.provider} size="sm" />
          {`${label} · ${connectionHost(connection)}`}
        </h3>
      )}
      <ul className="flex flex-col">
        {repos.map((repo) => {
          const selected = isSelected(repo);
          return (
            <li key={repo.id}>
              <button
                type="button"
                role="checkbox"
                aria-checked={selected}
                disabled={!selected && full}
                onClick={() => onToggle(repo, connection)}
                className="flex w-full items-center gap-2.5 rounded-md px-2 py-1.5 text-left text-[13px] outline-none hover:bg-accent focus-visible:bg-accent disabled:opacity-50"
              >
                <span className={cn('flex size-4 shrink-0 items-center justify-center rounded border', selected ? 'border-primary bg-primary text-primary-foreground' : 'border-input')}>
                  {selected && <CheckIcon className="size-3" aria-hidden />}
                </span>
                <span className="truncate">{repo.label}</span>
                {repo.defaultBranch && <span className="ml-auto shrink-0 text-[11px] text-muted-foreground">{repo.defaultBranch}</span>}
              </button>
            </li>
          );
        })}
        {loaded.loading && (
          <li className="flex items-center gap-2 px-2 py-1.5 text-[13px] text-muted-foreground">
            <Spinner /> Loading repositories…
          </li>
        )}
        {!loaded.loading && loaded.error !== null && <li className="px-2 py-1.5 text-[13px] text-destructive">Repositories could not be loaded.</li>}
        {!loaded.loading && loaded.error === null && repos.length === 0 && <li className="px-2 py-1.5 text-[13px] text-muted-foreground">No repositories</li>}
      </ul>
      {!loaded.loading && loaded.data?.more && (
        <Button variant="ghost" size="sm" className="self-start" onClick={() => setPages((n) => n + 1)}>
          {`More from ${label}`}
        </Button>
      )}
    </section>
  );
}
