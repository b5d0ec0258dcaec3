import { CoffeeIcon, GitBranchIcon, GitMergeIcon } from 'lucide-react';
import { cn } from '../../shell';
import type { GitProviderId } from './gitProviders';

const LOOK: Record<GitProviderId, { className: string; Icon: typeof GitBranchIcon }> = {
  github: { className: 'bg-[#24292f] text-white dark:bg-[#f0f3f6] dark:text-[#24292f]', Icon: GitBranchIcon },
  gitlab: { className: 'bg-[#fc6d26] text-white', Icon: GitMergeIcon },
  gitea: { className: 'bg-[#609926] text-white', Icon: CoffeeIcon },
};

/** The git host's mark: its colour and a glyph in a rounded tile. */
export function ProviderIcon({ provider, size = 'md' }: { provider: GitProviderId; size?: 'sm' | 'md' }) {
  const { className, Icon } = LOOK[provider];
  return (
    <span aria-hidden className={cn('flex shrink-0 items-center justify-center rounded-lg', size === 'md' ? 'size-10 [&_svg]:size-5' : 'size-6 rounded-md [&_svg]:size-3.5', className)}>
      <Icon />
    </span>
  );
}
