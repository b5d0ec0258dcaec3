// The UI kit every screen builds on: radix-ui primitives styled with the
// page's Tailwind vocabulary, merged by `cn`. Icons come from lucide-react
// directly (import { PlusIcon } from 'lucide-react'). The stylesheet, with
// both themes and the self-hosted fonts, is ./theme.css; the app root
// imports it once.
export { cn } from '../cn';
export { Button, buttonVariants, IconButton, type ButtonProps } from './button';
export {
  Dialog,
  DialogClose,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogOverlay,
  DialogPortal,
  DialogTitle,
  DialogTrigger,
  type DialogContentProps,
} from './dialog';
export {
  DropdownMenu,
  DropdownMenuCheckboxItem,
  DropdownMenuContent,
  DropdownMenuGroup,
  DropdownMenuItem,
  DropdownMenuLabel,
  DropdownMenuPortal,
  DropdownMenuRadioGroup,
  DropdownMenuRadioItem,
  DropdownMenuSeparator,
  DropdownMenuShortcut,
  DropdownMenuSub,
  DropdownMenuSubContent,
  DropdownMenuSubTrigger,
  DropdownMenuTrigger,
  type DropdownMenuItemProps,
} from './dropdown-menu';
export { Popover, PopoverAnchor, PopoverClose, PopoverContent, PopoverTrigger } from './popover';
export { Switch } from './switch';
export { RadioGroup, RadioGroupItem } from './radio-group';
export { Tooltip, TooltipContent, TooltipProvider } from './tooltip';
export { Badge, Card, Chip, Input, Kbd, Skeleton, Spinner, Step, Steps, type BadgeTone } from './misc';
export { EmptyState, InlineError, LoadError, type EmptyStateLook } from './states';
export { Field, Select, Tabs, Textarea } from './forms';
export { ConfirmDialog, Sheet, type ConfirmDialogProps } from './overlays';
export { VantorelleLogo, VantorelleMark } from './logo';
export {
  applyStoredTheme,
  applyThemeClass,
  DEFAULT_THEME,
  readStoredTheme,
  resolveTheme,
  THEME_KEY,
  ThemeProvider,
  useTheme,
  type ResolvedTheme,
  type Theme,
  type ThemeProviderProps,
} from './theme';
export * from './vocabulary';
export { relativeTimeAgo, shortRelativeTime, transcriptRelativeTime } from './relativeTime';
export { ApprovalModePicker } from './ApprovalModePicker';
export { refusalAt, SignInButton, SignInRefusal, signInLabel, type RefusedConnect, type SignInButtonProps, type SignInPhase, type SignInRefusals } from './serverSignIn';
