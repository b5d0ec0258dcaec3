import { ChevronsUpDownIcon, ExternalLinkIcon, LayoutDashboardIcon, LogOutIcon, SettingsIcon } from 'lucide-react';
import { useState } from 'react';
import { cn } from '../cn';
import { useAuth } from '../auth/AuthProvider';
import { getPlatform } from '../platform';
import {
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
} from '../ui/dropdown-menu';
import { isTheme, useTheme } from '../ui/theme';
import { avatarColour, initialsOf, safeImageUrl, type NamedUser } from './avatar';

export function Avatar({ user, className }: { user: (NamedUser & { avatarUrl?: string | null | undefined }) | null; className?: string }) {
  const [broken, setBroken] = useState(false);
  const image = broken ? null : safeImageUrl(user?.avatarUrl);
  if (image) {
    return <img src={image} alt="" onError={() => setBroken(true)} className={cn('size-6 shrink-0 rounded-full object-cover', className)} />;
  }
  return (
    <span
      aria-hidden
      style={{ backgroundColor: avatarColour(user) }}
      className={cn('flex size-6 shrink-0 items-center justify-center rounded-full text-[10px] font-semibold tracking-wide text-white', className)}
    >
      {initialsOf(user)}
    </span>
  );
}

/** The account button at the foot of the sidebar, with appearance, links and sign-out. */
export function UserMenu({ collapsed }: { collapsed: boolean }) {
  const { user, signOut } = useAuth();
  const { theme, setTheme } = useTheme();
  const platform = getPlatform();
  const name = user?.displayName || 'User';
  const email = user?.email ?? '';
  const open = (url: string) => void platform.openExternal(url).catch(() => {});

  return (
    <DropdownMenu>
      <DropdownMenuTrigger
        aria-label="Open user profile menu"
        title={collapsed ? user?.displayName || user?.email || 'Account' : undefined}
        className={cn(
          'flex items-center gap-2 rounded-md text-left outline-none hover:bg-sidebar-accent focus-visible:ring-2 focus-visible:ring-ring/50 data-[state=open]:bg-sidebar-accent',
          collapsed ? 'size-9 justify-center' : 'h-11 w-full px-2',
        )}
      >
        <Avatar user={user} />
        {!collapsed && (
          <>
            <span className="flex min-w-0 flex-1 flex-col leading-tight">
              <span className="truncate text-[13px] font-medium text-sidebar-foreground">{name}</span>
              {email && <span className="truncate text-[11px] text-sidebar-muted">{email}</span>}
            </span>
            <ChevronsUpDownIcon aria-hidden className="size-3.5 text-sidebar-muted" />
          </>
        )}
      </DropdownMenuTrigger>
      <DropdownMenuContent side="top" align={collapsed ? 'start' : 'center'} className="w-60">
        <div className="flex items-center gap-2.5 px-2 py-2">
          <Avatar user={user} className="size-8 text-xs" />
          <div className="flex min-w-0 flex-col leading-tight">
            <span className="truncate text-[13px] font-medium">{name}</span>
            {email && <span className="truncate text-xs text-muted-foreground">{email}</span>}
          </div>
        </div>
        <DropdownMenuSeparator />
        <DropdownMenuLabel>Appearance</DropdownMenuLabel>
        <DropdownMenuRadioGroup value={theme} onValueChange={(value) => isTheme(value) && setTheme(value)}>
          <DropdownMenuRadioItem value="light">Light</DropdownMenuRadioItem>
          <DropdownMenuRadioItem value="dark">Dark</DropdownMenuRadioItem>
          <DropdownMenuRadioItem value="system">System</DropdownMenuRadioItem>
        </DropdownMenuRadioGroup>
        <DropdownMenuSeparator />
        <DropdownMenuItem onSelect={() => open(`${platform.config.settingsUrl}?tab=profile`)}>
          <SettingsIcon aria-hidden /> Settings
          <ExternalLinkIcon aria-hidden className="ml-auto size-3.5" />
        </DropdownMenuItem>
        <DropdownMenuItem onSelect={() => open(platform.config.dashboardUrl)}>
          <LayoutDashboardIcon aria-hidden /> Dashboard
          <ExternalLinkIcon aria-hidden className="ml-auto size-3.5" />
        </DropdownMenuItem>
        <DropdownMenuSeparator />
        <DropdownMenuItem variant="destructive" onSelect={() => void signOut()}>
          <LogOutIcon aria-hidden /> Log out
        </DropdownMenuItem>
      </DropdownMenuContent>
    </DropdownMenu>
  );
}
