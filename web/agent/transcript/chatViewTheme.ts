// The task screen's chat kit configuration and theme: the kit's tokens taken
// from the application's own colour variables, so the transcript follows the
// light and dark themes with the rest of the page.

import type { ChatKitConfig } from '../chat-kit/config';
import { chatKitTheme, type ChatKitTheme } from '../chat-kit/theme';

const v = (name: string, fallback: string) => `var(--${name}, ${fallback})`;
const mix = (color: string, percent: number, other = 'transparent') => `color-mix(in srgb, ${color} ${String(percent)}%, ${other})`;

const BG = v('background', '#1e1e1e');
const FG = v('foreground', '#cccccc');
const MUTED = v('muted', '#252526');
const MUTED_FG = v('muted-foreground', '#999999');
const BORDER = v('border', 'rgba(255, 255, 255, 0.08)');
const RING = v('ring', '#0078d4');
const BRAND = v('brand', '#ff4800');

/** A status colour that stays readable on both backgrounds. */
const status = (color: string) => mix(color, 82, FG);

export const chatViewTheme: ChatKitTheme = {
  ...chatKitTheme,
  bgPrimary: BG,
  bgList: BG,
  bgRequest: mix(MUTED, 85),
  bgResponse: 'transparent',
  bgInput: v('card', '#2d2d2d'),
  bgInputFocus: v('card', '#2d2d2d'),
  bgCode: mix(MUTED, 70),
  bgHover: mix(FG, 5),
  bgStatus: mix(FG, 7),
  bgAvatar: MUTED,
  bgCard: v('card', '#252526'),
  bgTooltip: v('popover', '#2d2d30'),
  bgThinking: mix(MUTED, 45),
  bgTerminal: mix(MUTED, 80),
  fgPrimary: FG,
  fgSecondary: MUTED_FG,
  fgTertiary: mix(MUTED_FG, 78, BG),
  fgLink: mix(BRAND, 88, FG),
  fgAvatar: FG,
  fgIcon: MUTED_FG,
  fgIconHover: FG,
  fgPlaceholder: MUTED_FG,
  success: status('#2ea043'),
  error: status(v('destructive', '#f85149')),
  warning: status('#d29922'),
  info: status('#3b8eea'),
  diffAdded: status('#2ea043'),
  diffRemoved: status('#f85149'),
  diffAddedBg: 'rgba(46, 160, 67, 0.14)',
  diffRemovedBg: 'rgba(248, 81, 73, 0.14)',
  border: BORDER,
  borderRequest: BORDER,
  borderInput: v('input', 'rgba(255, 255, 255, 0.12)'),
  borderInputFocus: RING,
  borderInputActive1: RING,
  borderInputActive2: BRAND,
  borderCode: BORDER,
  borderCard: BORDER,
  borderSeparator: BORDER,
  borderCheckpoint: BORDER,
  buttonPrimaryBg: v('primary', '#0078d4'),
  buttonPrimaryFg: v('primary-foreground', '#ffffff'),
  buttonSecondaryBg: v('secondary', 'rgba(255, 255, 255, 0.08)'),
  buttonSecondaryFg: v('secondary-foreground', '#cccccc'),
  buttonHoverOverlay: mix(FG, 6),
  bgFollowup: v('secondary', 'rgba(255, 255, 255, 0.06)'),
  fgFollowup: v('secondary-foreground', '#cccccc'),
  shimmer: mix(FG, 16),
  shimmerBase: 'transparent',
  bgSlashCommand: v('accent', 'rgba(255, 255, 255, 0.12)'),
  fgSlashCommand: v('accent-foreground', '#cccccc'),
  fgEditedFile: mix(BRAND, 88, FG),
  bgSelection: mix(RING, 30),
  riskLow: status('#2ea043'),
  riskMedium: status('#d29922'),
  riskHigh: status('#f85149'),
  todoCompleted: status('#2ea043'),
  todoInProgress: status('#3b8eea'),
  todoNotStarted: MUTED_FG,
  fontFamily: "'Inter Variable', ui-sans-serif, system-ui, -apple-system, 'Segoe UI', sans-serif",
  fontFamilyMono: "var(--app-font-mono, 'Geist Mono Variable', ui-monospace, 'SF Mono', Menlo, Consolas, 'Liberation Mono', monospace)",
  lineHeight: '1.5715',
  fontSizeXs: '0.857em',
  fontSizeSm: '0.929em',
  shadowCard: `0 1px 2px ${mix(FG, 6)}, 0 2px 8px ${mix('#000000', 12)}`,
  shadowTooltip: `0 2px 6px ${mix('#000000', 20)}`,
  shadowDropdown: `0 6px 20px ${mix('#000000', 22)}`,
};

export const chatViewConfig: Partial<ChatKitConfig> = {
  maxWidth: 768,
  showWelcome: true,
  showInput: false,
  showModePicker: false,
  showModelPicker: false,
  enableAttachments: false,
  enableSyntaxHighlighting: true,
  enableMath: true,
  enableVirtualization: true,
  showVoteButtons: false,
  showTokenUsage: false,
  showTodoList: true,
  showResponseDetails: false,
  ariaLabel: 'Vantorelle agent conversation',
  announceMessages: true,
};
