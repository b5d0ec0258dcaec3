import { CheckIcon, ChevronsUpDownIcon, GitBranchIcon } from 'lucide-react';
import { useState } from 'react';
import { Button, cn, Input, Popover, PopoverContent, PopoverTrigger, resourceKeys, Spinner, useCachedResource } from '../../shell';
import type { Connection } from './connections';
import { searchBranches } from './repositoriesApi';
import { useDebounced } from './timers';

interface BranchPickerProps {
  connection: Connection | undefined;
  /** "owner/name". */
  repo: string;
  value: string;
  defaultBranch: string;
  onChange(branch: string): void;
  /** Text of the button when no branch is chosen. */
  emptyLabel?: string;
  /** Offers "Default branch" (an empty value) first. */
  allowDefault?: boolean;
  disabled?: boolean;
}

/** A branch of one repository, searched on the service; the default branch comes first. */
export function BranchPicker({ connection, repo, value, defaultBranch, onChange, emptyLabel = 'default branch', allowDefault = false, disabled }: BranchPickerProps) {
  const [open, setOpen] = useState(false);
  return (
    <Popover open={open} onOpenChange={setOpen}>
      <PopoverTrigger asChild>
        <Button variant="outline" size="sm" disabled={disabled || !connection} className="max-w-56 justify-between font-normal" aria-label={`Branch of ${repo}: ${value || emptyLabel}`}>
          <GitBranchIcon aria-hidden className="text-muted-foreground" />
          <span className="truncate">{value || emptyLabel}</span>
          <ChevronsUpDownIcon aria-hidden className="ml-auto text-muted-foreground" />
        </Button>
      </PopoverTrigger>
      <PopoverContent className="w-72 p-0">
        {open && connection && (
          <BranchList
            connection={connection}
            repo={repo}
            value={value}
            defaultBranch={defaultBranch}
            allowDefault={allowDefault}
            onPick={(branch) => {
              onChange(branch);
              setOpen(false);
            }}
          />
        )}
      </PopoverContent>
    </Popover>
  );
}

/** Branches by connection, repository, search and pages shown, kept for every picker that lists them. */
const branchKeys = resourceKeys('branches');

function BranchList({ connection, repo, value, defaultBranch, allowDefault, onPick }: { connection: Connection; repo: string; value: string; defaultBranch: string; allowDefault: boolean; onPick(branch: string): void }) {
  const [query, setQuery] = useState('');
  const [pages, setPages] = useState(1);
  const search = useDebounced(query, 300);
  const loaded = useCachedResource(branchKeys.key(connection.id, repo, search, pages), async (signal) => {
    const all: string[] = [];
    let more = false;
    for (let page = 1; page <= pages; page++) {
      const answer = await searchBranches(connection, repo, search, page, signal);
      all.push(...answer.items);
      more = answer.more;
    }
    return { items: all, more };
  }, { keepPrevious: true });
  const names = loaded.data?.items ?? [];
  const ordered = search === '' && defaultBranch !== '' ? [defaultBranch, ...names.filter((name) => name !== defaultBranch)] : names;
  return (
    <div className="flex max-h-80 flex-col">
      <div className="border-b border-border p-2">
        <Input
          autoFocus
          value={query}
          placeholder="Search branches…"
          aria-label="Search branches"
          onChange={(event) => {
            setQuery(event.target.value);
            setPages(1);
          }}
        />
      </div>
      <ul role="listbox" aria-label="Branches" className="min-h-0 flex-1 overflow-y-auto p-1">
        {allowDefault && search === '' && (
          <BranchOption label={defaultBranch ? `Default (${defaultBranch})` : 'Default'} selected={value === ''} onPick={() => onPick('')} />
        )}
        {ordered.map((name) => (
          <BranchOption key={name} label={name} note={name === defaultBranch ? 'default' : undefined} selected={name === value} onPick={() => onPick(name)} />
        ))}
        {loaded.loading && (
          <li className="flex items-center gap-2 px-2 py-1.5 text-[13px] text-muted-foreground">
            <Spinner /> Loading branches…
          </li>
        )}
        {!loaded.loading && loaded.error !== null && <li className="px-2 py-1.5 text-[13px] text-destructive">Branches could not be loaded.</li>}
        {!loaded.loading && loaded.error === null && ordered.length === 0 && <li className="px-2 py-1.5 text-[13px] text-muted-foreground">No branches found</li>}
        {!loaded.loading && loaded.data?.more && (
          <li>
            <Button variant="ghost" size="sm" className="w-full" onClick={() => setPages((n) => n + 1)}>
              Load more branches
            </Button>
          </li>
        )}
      </ul>
    </div>
  );
}

function BranchOption({ label, note, selected, onPick }: { label: string; note?: string | undefined; selected: boolean; onPick(): void }) {
  return (
    <li role="option" aria-selected={selected}>
      <button type="button" onClick={onPick} className={cn('flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-[13px] outline-none hover:bg-accent focus-visible:bg-accent')}>
        <CheckIcon aria-hidden className={cn('size-3.5 shrink-0', selected ? 'opacity-100' : 'opacity-0')} />
        <span className="truncate">{label}</span>
        {note && <span className="ml-auto text-[11px] text-muted-foreground">{note}</span>}
      </button>
    </li>
  );
}
