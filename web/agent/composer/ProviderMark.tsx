// A git provider's small mark: its colour and a glyph in a rounded tile.

import { CloudIcon, CoffeeIcon, GitBranchIcon, GitMergeIcon, GitPullRequestIcon } from 'lucide-react';
import { cn } from '../../shell';
import type { ProviderMark as Mark } from './connections';

const LOOK: Record<Mark, { className: string; Icon: typeof GitBranchIcon }> = {
  github: { className: 'bg-[#24292f] text-white dark:bg-[#e6e8ee] dark:text-[#1b1f27]', Icon: GitPullRequestIcon },
  gitlab: { className: 'bg-[#fc6d26] text-white', Icon: GitMergeIcon },
  gitea: { className: 'bg-[#609926] text-white', Icon: CoffeeIcon },
  azure: { className: 'bg-[#0078d4] text-white', Icon: CloudIcon },
  generic: { className: 'bg-muted text-muted-foreground', Icon: GitBranchIcon },
};

export function ProviderMark({ mark, className }: { mark: Mark; className?: string }) {
  const { className: look, Icon } = LOOK[mark];
  return (
    <span aria-hidden className={cn('inline-flex size-4 shrink-0 items-center justify-center rounded-[4px] [&_svg]:size-2.5', look, className)}>
      <Icon strokeWidth={2.5} />
    </span>
  );
}
