import { ChevronDown } from 'lucide-react';
import { DropdownMenu } from 'radix-ui';
import { useState } from 'react';
import { filesCount } from '../ui';

export interface RepoChoice {
  slug: string;
  repo: string;
  files: number;
  branch?: string;
}

export function RepoFilter({ repos, value, onChange }: { repos: RepoChoice[]; value: string; onChange(value: string): void }) {
  const [query, setQuery] = useState('');
  if (repos.length === 0) return null;
  if (repos.length === 1) return <span className="truncate text-xs text-muted-foreground">{repos[0]?.slug || repos[0]?.repo}</span>;
  const terms = query.toLowerCase().split(/\s+/).filter(Boolean);
  const shown = repos.filter((r) => {
    const text = `${r.slug} ${r.repo} ${r.branch ?? ''}`.toLowerCase();
    return terms.every((term) => text.includes(term));
  });
  return (
    <DropdownMenu.Root onOpenChange={(open) => !open && setQuery('')}>
      <DropdownMenu.Trigger className="inline-flex h-7 max-w-48 items-center gap-1 rounded-md border border-border px-2 text-xs hover:bg-accent">
        <span className="truncate">{value === 'all' ? `All repositories (${String(repos.length)})` : value}</span>
        <ChevronDown className="size-3.5 shrink-0" aria-hidden />
      </DropdownMenu.Trigger>
      <DropdownMenu.Portal>
        <DropdownMenu.Content align="start" sideOffset={4} className="z-50 max-h-80 min-w-56 overflow-auto rounded-md border border-border bg-popover p-1 text-[13px] text-popover-foreground shadow-lg">
          {repos.length >= 8 && (
            <input
              aria-label="Search repositories"
              placeholder="Search repositories"
              className="mb-1 h-7 w-full rounded border border-input bg-transparent px-2 text-xs outline-none"
              value={query}
              onChange={(event) => setQuery(event.target.value)}
              onKeyDown={(event) => event.stopPropagation()}
            />
          )}
          <DropdownMenu.Item className="cursor-pointer rounded px-2 py-1.5 outline-none data-[highlighted]:bg-accent" onSelect={() => onChange('all')}>
            All repositories
          </DropdownMenu.Item>
          {shown.length === 0 && <p className="px-2 py-1.5 text-xs text-muted-foreground">No repositories match.</p>}
          {shown.map((r) => (
            <DropdownMenu.Item
              key={r.slug}
              className="flex cursor-pointer items-center gap-2 rounded px-2 py-1.5 outline-none data-[highlighted]:bg-accent"
              onSelect={() => onChange(r.slug)}
            >
              <span className="truncate">{r.slug}</span>
              <span className="ml-auto shrink-0 text-xs text-muted-foreground">{filesCount(r.files)}</span>
              {r.branch && <span className="max-w-24 shrink-0 truncate text-xs text-muted-foreground">{r.branch}</span>}
            </DropdownMenu.Item>
          ))}
        </DropdownMenu.Content>
      </DropdownMenu.Portal>
    </DropdownMenu.Root>
  );
}
