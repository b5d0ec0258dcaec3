import { ChevronDown, ChevronRight, ChevronsDownUp, Folder, FolderOpen, List, ListTree } from 'lucide-react';
import { useMemo, useState } from 'react';
import { cn, IconButton } from '../../shell';
import { fileIconFor } from '../fileIcon';
import { SearchField, TextButton } from '../ui';
import { buildChangedFileRows, collapseAllKeys, type ChangedFileRow, type RepositoryFiles } from './changedFileRows';
import type { RepoPagination } from './diffStore';
import { LineCounts, StatusLetter } from './StatusLetter';

export interface ChangedFilesListProps {
  repositories: RepositoryFiles[];
  pagination: Record<string, RepoPagination>;
  selected: string | null;
  commentCounts: Record<string, number>;
  onSelect(key: string): void;
  onLoadMore(slug: string): void;
}

function FileRowView({ row, selected, comments, onSelect }: { row: Extract<ChangedFileRow, { kind: 'file' }>; selected: boolean; comments: number; onSelect(): void }) {
  const { icon: Icon, tint } = fileIconFor(row.name);
  return (
    <div
      role="treeitem"
      aria-selected={selected}
      tabIndex={selected ? 0 : -1}
      className={cn(
        'flex h-7 cursor-pointer items-center gap-1.5 pr-2 text-[13px] hover:bg-accent',
        selected && 'bg-accent hover:bg-accent',
      )}
      style={{ paddingLeft: 6 + 12 * row.depth + 16 }}
      onClick={onSelect}
      onKeyDown={(event) => {
        if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          onSelect();
        }
      }}
    >
      <Icon className={cn('size-4 shrink-0', tint)} aria-hidden />
      <span className={cn('truncate', row.status === 'D' && 'line-through opacity-70')}>{row.name}</span>
      {row.folder !== undefined && row.folder !== '' && <span className="min-w-0 truncate text-xs text-muted-foreground">{row.folder}</span>}
      <span className="flex-1" />
      {comments > 0 && (
        <span className="rounded-full bg-orange-500/15 px-1.5 text-[11px] text-orange-700 dark:text-orange-300" aria-label={`${String(comments)} review comments`}>
          {comments}
        </span>
      )}
      <LineCounts additions={row.additions} deletions={row.deletions} binary={row.binary} />
      <StatusLetter status={row.status} />
    </div>
  );
}

export function ChangedFilesList(props: ChangedFilesListProps) {
  const [search, setSearch] = useState('');
  const [mode, setMode] = useState<'tree' | 'list'>('tree');
  const [collapsed, setCollapsed] = useState<ReadonlySet<string>>(new Set());
  const rows = useMemo(() => buildChangedFileRows(props.repositories, { mode, search, collapsed }), [props.repositories, mode, search, collapsed]);
  const toggle = (key: string) =>
    setCollapsed((current) => {
      const next = new Set(current);
      if (next.has(key)) next.delete(key);
      else next.add(key);
      return next;
    });
  const several = props.repositories.length > 1;

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="flex items-center gap-1 border-b border-border px-2 py-1.5">
        <SearchField label="Search files" clearLabel="Clear search" value={search} onChange={setSearch} />
        <IconButton label={mode === 'tree' ? 'Show as list' : 'Show as tree'} onClick={() => setMode(mode === 'tree' ? 'list' : 'tree')}>
          {mode === 'tree' ? <List className="size-4" /> : <ListTree className="size-4" />}
        </IconButton>
        <IconButton label="Collapse all" onClick={() => setCollapsed(new Set(collapseAllKeys(props.repositories, mode)))}>
          <ChevronsDownUp className="size-4" />
        </IconButton>
      </div>
      <div className="min-h-0 flex-1 overflow-auto py-1">
        {rows.length === 0 && search.trim() !== '' ? (
          <p className="px-3 py-4 text-center text-xs text-muted-foreground">No files match.</p>
        ) : (
          <div role="tree" aria-label="Changed files">
            {rows.map((row) => {
              if (row.kind === 'file') {
                return (
                  <FileRowView key={row.key} row={row} selected={props.selected === row.key} comments={props.commentCounts[row.key] ?? 0} onSelect={() => props.onSelect(row.key)} />
                );
              }
              const open = search.trim() !== '' || !collapsed.has(row.key);
              const Chevron = open ? ChevronDown : ChevronRight;
              return (
                <div
                  key={row.key}
                  role="treeitem"
                  aria-expanded={open}
                  tabIndex={-1}
                  className="flex h-7 cursor-pointer items-center gap-1 pr-2 text-[13px] text-foreground/85 hover:bg-accent"
                  style={{ paddingLeft: 6 + 12 * row.depth }}
                  onClick={() => toggle(row.key)}
                >
                  <Chevron className="size-3.5 shrink-0 text-muted-foreground" aria-hidden />
                  {row.kind === 'repo' ? (
                    <>
                      <span className="truncate font-medium">{row.slug || row.repo}</span>
                      <span className="ml-auto text-[11px] text-muted-foreground">{row.count}</span>
                    </>
                  ) : (
                    <>
                      {open ? <FolderOpen className="size-4 shrink-0 text-muted-foreground" aria-hidden /> : <Folder className="size-4 shrink-0 text-muted-foreground" aria-hidden />}
                      <span className="truncate">{row.name}</span>
                    </>
                  )}
                </div>
              );
            })}
          </div>
        )}
        {search.trim() === '' &&
          props.repositories.map((repository) => {
            const paging = props.pagination[repository.slug];
            if (!paging?.hasMore) return null;
            const counts = `(${String(paging.loadedCount)} of ${String(paging.totalFiles)})`;
            return (
              <div key={repository.slug} className="px-3 py-2">
                <TextButton className="w-full" disabled={paging.isLoadingMore} onClick={() => props.onLoadMore(repository.slug)}>
                  {paging.isLoadingMore ? 'Loading…' : several ? `Load more in ${repository.slug} ${counts}` : `Load more ${counts}`}
                </TextButton>
              </div>
            );
          })}
      </div>
    </div>
  );
}
