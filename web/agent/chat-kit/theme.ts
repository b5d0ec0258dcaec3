// The chat kit's theme: a flat record of named values, each set on the kit's
// root element (class "ac-root") as the custom property "--ac-" + the name in
// kebab case. The stylesheet reads only these properties, so a theme is data.

import type { CSSProperties } from 'react';

export const THEME_TOKENS = [
  'bgPrimary', 'bgList', 'bgRequest', 'bgResponse', 'bgInput', 'bgInputFocus', 'bgCode', 'bgHover', 'bgStatus',
  'bgAvatar', 'bgCard', 'bgTooltip', 'bgThinking', 'bgTerminal',
  'fgPrimary', 'fgSecondary', 'fgTertiary', 'fgLink', 'fgAvatar', 'fgIcon', 'fgIconHover', 'fgPlaceholder',
  'success', 'error', 'warning', 'info',
  'diffAdded', 'diffRemoved', 'diffAddedBg', 'diffRemovedBg',
  'border', 'borderRequest', 'borderInput', 'borderInputFocus', 'borderInputActive1', 'borderInputActive2',
  'borderCode', 'borderCard', 'borderSeparator', 'borderCheckpoint',
  'buttonPrimaryBg', 'buttonPrimaryFg', 'buttonSecondaryBg', 'buttonSecondaryFg', 'buttonHoverOverlay',
  'bgFollowup', 'fgFollowup', 'shimmer', 'shimmerBase', 'findMatchHighlight', 'bgSlashCommand', 'fgSlashCommand',
  'fgEditedFile', 'bgSelection',
  'riskLow', 'riskMedium', 'riskHigh', 'todoCompleted', 'todoInProgress', 'todoNotStarted',
  'spaceXxs', 'spaceXs', 'spaceSm', 'spaceMd', 'spaceLg', 'spaceXl', 'spaceXxl', 'space3xl',
  'fontFamily', 'fontFamilyMono', 'fontSizeBase', 'fontSizeXs', 'fontSizeSm', 'fontSizeMd', 'fontSizeLg',
  'fontSizeXl', 'fontSizeXxl', 'lineHeight', 'lineHeightCode', 'fontWeightBold',
  'radiusSm', 'radiusMd', 'radiusLg', 'radiusCircle', 'avatarSize', 'iconSize', 'iconSizeSm', 'strokeWidth',
  'controlHeight', 'todoRowHeight', 'fileRowHeight',
  'shadowCard', 'shadowTooltip', 'shadowDropdown', 'transitionFast', 'transitionMedium', 'transitionSlow',
] as const;

export type ThemeToken = (typeof THEME_TOKENS)[number];
export type ChatKitTheme = Record<ThemeToken, string>;

const SANS = "system-ui, -apple-system, 'Segoe UI', Ubuntu, Cantarell, 'Noto Sans', sans-serif";
const MONO = "ui-monospace, 'SF Mono', Menlo, Consolas, 'DejaVu Sans Mono', 'Liberation Mono', monospace";

/** The default theme: a dark scheme. */
export const chatKitTheme: Readonly<ChatKitTheme> = Object.freeze({
  bgPrimary: '#1e1e1e',
  bgList: '#1e1e1e',
  bgRequest: 'rgba(30, 30, 30, 0.62)',
  bgResponse: 'transparent',
  bgInput: '#2d2d2d',
  bgInputFocus: '#2d2d2d',
  bgCode: '#1e1e1e',
  bgHover: 'rgba(255, 255, 255, 0.05)',
  bgStatus: 'rgba(204, 204, 204, 0.08)',
  bgAvatar: '#1f1f1f',
  bgCard: '#252526',
  bgTooltip: '#2d2d30',
  bgThinking: 'rgba(255, 255, 255, 0.03)',
  bgTerminal: '#1a1a1a',
  fgPrimary: '#cccccc',
  fgSecondary: '#999999',
  fgTertiary: '#858585',
  fgLink: '#4daafc',
  fgAvatar: '#cccccc',
  fgIcon: '#c5c5c5',
  fgIconHover: '#ffffff',
  fgPlaceholder: '#858585',
  success: '#3fb950',
  error: '#f85149',
  warning: '#d29922',
  info: '#4daafc',
  diffAdded: '#3fb950',
  diffRemoved: '#f85149',
  diffAddedBg: 'rgba(63, 185, 80, 0.15)',
  diffRemovedBg: 'rgba(248, 81, 73, 0.15)',
  border: 'rgba(255, 255, 255, 0.08)',
  borderRequest: 'rgba(255, 255, 255, 0.10)',
  borderInput: 'rgba(255, 255, 255, 0.12)',
  borderInputFocus: '#0078d4',
  borderInputActive1: '#0078d4',
  borderInputActive2: '#4daafc',
  borderCode: 'rgba(255, 255, 255, 0.08)',
  borderCard: 'rgba(255, 255, 255, 0.10)',
  borderSeparator: 'rgba(255, 255, 255, 0.08)',
  borderCheckpoint: 'rgba(255, 255, 255, 0.10)',
  buttonPrimaryBg: '#0078d4',
  buttonPrimaryFg: '#ffffff',
  buttonSecondaryBg: 'rgba(255, 255, 255, 0.08)',
  buttonSecondaryFg: '#cccccc',
  buttonHoverOverlay: 'rgba(255, 255, 255, 0.05)',
  bgFollowup: 'rgba(255, 255, 255, 0.06)',
  fgFollowup: '#cccccc',
  shimmer: 'rgba(255, 255, 255, 0.12)',
  shimmerBase: 'transparent',
  findMatchHighlight: 'rgba(234, 92, 0, 0.33)',
  bgSlashCommand: 'rgba(255, 255, 255, 0.12)',
  fgSlashCommand: '#cccccc',
  fgEditedFile: '#4daafc',
  bgSelection: 'rgba(0, 120, 212, 0.3)',
  riskLow: '#3fb950',
  riskMedium: '#d29922',
  riskHigh: '#f85149',
  todoCompleted: '#3fb950',
  todoInProgress: '#4daafc',
  todoNotStarted: '#6b6b6b',
  spaceXxs: '2px',
  spaceXs: '4px',
  spaceSm: '6px',
  spaceMd: '8px',
  spaceLg: '12px',
  spaceXl: '16px',
  spaceXxl: '24px',
  space3xl: '36px',
  fontFamily: SANS,
  fontFamilyMono: MONO,
  fontSizeBase: '14px',
  fontSizeXs: '0.786em',
  fontSizeSm: '0.857em',
  fontSizeMd: '1em',
  fontSizeLg: '1.143em',
  fontSizeXl: '1.286em',
  fontSizeXxl: '1.429em',
  lineHeight: '1.4',
  lineHeightCode: '1.5',
  fontWeightBold: '600',
  radiusSm: '4px',
  radiusMd: '6px',
  radiusLg: '8px',
  radiusCircle: '50%',
  avatarSize: '24px',
  iconSize: '16px',
  iconSizeSm: '14px',
  strokeWidth: '1px',
  controlHeight: '22px',
  todoRowHeight: '22px',
  fileRowHeight: '22px',
  shadowCard: '0 2px 8px rgba(0, 0, 0, 0.4)',
  shadowTooltip: '0 2px 4px rgba(0, 0, 0, 0.5)',
  shadowDropdown: '0 4px 12px rgba(0, 0, 0, 0.5)',
  transitionFast: '100ms ease',
  transitionMedium: '200ms ease',
  transitionSlow: '300ms ease',
});

/** "bgPrimary" → "--ac-bg-primary", "space3xl" → "--ac-space3xl". */
export function themeProperty(token: string): string {
  return `--ac-${token.replace(/[A-Z]/g, (letter) => `-${letter.toLowerCase()}`)}`;
}

/** The theme as the custom properties of the root element's style. */
export function themeStyle(theme: Partial<ChatKitTheme>): CSSProperties {
  const style: Record<string, string> = {};
  for (const token of THEME_TOKENS) {
    const value = theme[token];
    if (value !== undefined) style[themeProperty(token)] = value;
  }
  return style as CSSProperties;
}

/** A theme record with `overrides` laid over the default one. */
export function mergeTheme(overrides?: Partial<ChatKitTheme>): ChatKitTheme {
  return { ...chatKitTheme, ...overrides };
}
