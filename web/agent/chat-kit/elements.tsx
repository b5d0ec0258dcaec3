// The chat kit's small display elements.
import { createElement, useEffect, useState, type KeyboardEvent, type ReactNode } from 'react';
import { iconComponent } from './icons';
import { absoluteTime, relativeTime } from './relativeTime';

export function cx(...classes: (string | false | null | undefined)[]): string {
  return classes.filter(Boolean).join(' ');
}

/** Enter and Space act like a click on a focusable element that is not a button. */
export function onActivateKey(action: () => void) {
  return (event: KeyboardEvent) => {
    if (event.key !== 'Enter' && event.key !== ' ') return;
    event.preventDefault();
    action();
  };
}

export interface IconProps {
  name: string;
  spin?: boolean | undefined;
  size?: number | undefined;
  label?: string | undefined;
  className?: string | undefined;
}

/** An `i` element with the classes "codicon codicon-{name}" drawing the named icon. */
export function Icon({ name, spin, size, label, className }: IconProps) {
  const px = size ?? 16;
  return (
    <i
      className={cx('codicon', `codicon-${name}`, spin && 'ac-icon-spin', className)}
      style={size !== undefined ? { fontSize: `${String(size)}px`, width: px, height: px } : undefined}
      aria-hidden={label === undefined ? true : undefined}
      aria-label={label}
      role={label === undefined ? undefined : 'img'}
    >
      {createElement(iconComponent(name), { size: size ?? '1em', strokeWidth: 2, 'aria-hidden': true })}
    </i>
  );
}

export interface AvatarProps {
  name?: string | undefined;
  image?: string | undefined;
  icon?: string | undefined;
  emoji?: string | undefined;
  size?: number | undefined;
  variant?: 'filled' | 'outline' | undefined;
}

export function Avatar({ name, image, icon, emoji, size = 24, variant = 'filled' }: AvatarProps) {
  const style = { width: size, height: size, fontSize: Math.round(size * 0.5) };
  const className = cx('ac-avatar', variant === 'outline' && 'ac-avatar--outline');
  if (image) return <img className={className} style={style} src={image} alt={name ?? ''} draggable={false} />;
  if (icon) {
    return (
      <span className={className} style={style} aria-label={name} role={name ? 'img' : undefined}>
        <Icon name={icon} size={Math.round(size * 0.65)} />
      </span>
    );
  }
  if (emoji) {
    return (
      <span className={className} style={style} role="img" aria-label={name ?? emoji}>
        {emoji}
      </span>
    );
  }
  const letter = name && name.length > 0 ? name.charAt(0).toUpperCase() : '?';
  return (
    <span className={className} style={style} aria-label={name} role={name ? 'img' : undefined}>
      {letter}
    </span>
  );
}

/** Re-renders every `ms` while mounted; returns the current time. */
export function useNow(ms: number, enabled = true): number {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (!enabled) return;
    const timer = setInterval(() => setNow(Date.now()), ms);
    return () => clearInterval(timer);
  }, [ms, enabled]);
  return now;
}

export function Timestamp({ time, mode = 'relative', className }: { time: number; mode?: 'relative' | 'absolute' | 'both'; className?: string }) {
  const now = useNow(30_000, mode !== 'absolute');
  const absolute = absoluteTime(time);
  const text = mode === 'absolute' ? absolute : mode === 'both' ? `${relativeTime(time, now)} (${absolute})` : relativeTime(time, now);
  return (
    <time className={cx('ac-timestamp', className)} dateTime={new Date(time).toISOString()} title={absolute}>
      {text}
    </time>
  );
}

export function ShimmerText({ text, partial = false }: { text: string; partial?: boolean }) {
  if (!partial) return <span className="ac-shimmer">{text}</span>;
  const space = text.indexOf(' ');
  if (space < 0) return <span className="ac-shimmer">{text}</span>;
  return (
    <span>
      <span className="ac-shimmer">{text.slice(0, space)}</span>
      {text.slice(space)}
    </span>
  );
}

export function AnimatedDots() {
  return (
    <span className="ac-dots" role="status" aria-label="Loading">
      <span />
      <span />
      <span />
    </span>
  );
}

const SPINNER_BARS = [0.9, 0.3, 0.5, 0.7];

export function Spinner({ size = 14 }: { size?: number }) {
  return (
    <span className="ac-spinner" style={{ width: size, height: size }} aria-hidden>
      {SPINNER_BARS.map((opacity, i) => (
        <span key={i} style={{ opacity, transform: `rotate(${String(i * 90)}deg)` }} />
      ))}
    </span>
  );
}

export interface IconButtonProps {
  icon: string;
  label: string;
  keybinding?: string | undefined;
  onClick?: (() => void) | undefined;
  disabled?: boolean | undefined;
  className?: string | undefined;
  pressed?: boolean | undefined;
}

/** A lower-case icon is an icon name; anything else (a glyph such as "×") is shown as is. */
export function IconButton({ icon, label, keybinding, onClick, disabled, className, pressed }: IconButtonProps) {
  const isName = /^[a-z][a-z0-9-]*$/.test(icon);
  return (
    <button
      type="button"
      className={cx('ac-icon-btn', className)}
      title={keybinding ? `${label} (${keybinding})` : label}
      aria-label={label}
      aria-pressed={pressed}
      onClick={onClick}
      disabled={disabled}
    >
      {isName ? <Icon name={icon} /> : <span aria-hidden>{icon}</span>}
    </button>
  );
}

export function ScrollToBottom({ visible, onClick }: { visible: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      className={cx('ac-scroll-to-bottom', visible && 'ac-scroll-to-bottom--visible')}
      aria-label="Scroll to bottom"
      title="Scroll to bottom"
      tabIndex={visible ? 0 : -1}
      aria-hidden={!visible}
      onClick={onClick}
    >
      <Icon name="arrow-down" />
    </button>
  );
}

export interface ChipProps {
  label: string;
  icon?: string | undefined;
  onClick?: (() => void) | undefined;
  onRemove?: (() => void) | undefined;
}

export function Chip({ label, icon, onClick, onRemove }: ChipProps) {
  const clickable = onClick !== undefined;
  return (
    <span
      className={cx('ac-chip', clickable && 'ac-chip--clickable')}
      role={clickable ? 'button' : undefined}
      tabIndex={clickable ? 0 : undefined}
      onClick={onClick}
      onKeyDown={clickable ? onActivateKey(onClick) : undefined}
    >
      {icon && <Icon name={icon} size={14} />}
      <span className="ac-chip__label">{label}</span>
      {onRemove && (
        <button
          type="button"
          className="ac-chip__remove"
          aria-label={`Remove ${label}`}
          onClick={(event) => {
            event.stopPropagation();
            onRemove();
          }}
        >
          ×
        </button>
      )}
    </span>
  );
}

export function Badge({ text, count, hideZero }: { text?: string; count?: number; hideZero?: boolean }) {
  if (text !== undefined) return <span className="ac-badge">{text}</span>;
  const n = count ?? 0;
  if (hideZero && n === 0) return null;
  return (
    <span className="ac-badge" aria-label={`${String(n)} items`}>
      {String(n)}
    </span>
  );
}

export interface CollapsibleProps {
  title: ReactNode;
  /** The plain title for the accessible label. */
  titleText: string;
  open: boolean;
  onToggle: () => void;
  loading?: boolean | undefined;
  complete?: boolean | undefined;
  icon?: string | undefined;
  count?: number | undefined;
  subtitle?: ReactNode | undefined;
  actions?: ReactNode | undefined;
  className?: string | undefined;
  headerClassName?: string | undefined;
  /** A class of the expand toggle (the chevron). */
  toggleClassName?: string | undefined;
  children?: ReactNode | undefined;
  testId?: string | undefined;
}

/** A section with a header that opens and closes it; the body exists only while open. */
export function Collapsible(props: CollapsibleProps) {
  const { title, titleText, open, onToggle, loading, complete, icon, count, subtitle, actions, className, headerClassName, toggleClassName, children, testId } = props;
  return (
    <div className={cx('ac-collapsible', open && 'ac-collapsible--open', className)} data-testid={testId}>
      <div
        className={cx('ac-collapsible__header', headerClassName)}
        role="button"
        tabIndex={0}
        aria-expanded={open}
        aria-label={count !== undefined ? `${titleText}, ${String(count)} items` : titleText}
        onClick={onToggle}
        onKeyDown={onActivateKey(onToggle)}
      >
        <Icon name={open ? 'chevron-down' : 'chevron-right'} size={14} className={cx('ac-collapsible__chevron', toggleClassName)} />
        {loading ? (
          <Icon name="loading" spin size={14} className="ac-collapsible__status" />
        ) : complete ? (
          <Icon name="pass" size={14} className="ac-collapsible__status ac-collapsible__status--complete" />
        ) : null}
        {icon && <Icon name={icon} size={14} className="ac-collapsible__icon" />}
        <span className="ac-collapsible__title">{title}</span>
        {count !== undefined && <Badge count={count} />}
        {subtitle !== undefined && subtitle !== '' && <span className="ac-collapsible__subtitle">{subtitle}</span>}
        {actions && (
          <span className="ac-collapsible__actions" onClick={(event) => event.stopPropagation()}>
            {actions}
          </span>
        )}
      </div>
      {open && <div className="ac-collapsible__body">{children}</div>}
    </div>
  );
}

export type Risk = 'assessing' | 'low' | 'medium' | 'high';

const RISKS: Record<Risk, { text: string; icon: string }> = {
  assessing: { text: 'Assessing risk…', icon: 'loading' },
  low: { text: 'Low risk', icon: 'pass' },
  medium: { text: 'Medium risk', icon: 'warning' },
  high: { text: 'High risk', icon: 'error' },
};

export function RiskBadge({ risk }: { risk: Risk }) {
  const { text, icon } = RISKS[risk];
  return (
    <span className={`ac-risk-badge ac-risk-badge--${risk}`}>
      <Icon name={icon} spin={risk === 'assessing'} size={14} />
      {text}
    </span>
  );
}

export type Status = 'running' | 'complete' | 'failed' | 'cancelled' | 'pending' | 'warning' | 'info';

export function statusIconName(status: Status): string {
  switch (status) {
    case 'running':
      return 'loading';
    case 'complete':
      return 'pass';
    case 'failed':
      return 'error';
    case 'cancelled':
    case 'pending':
      return 'circle-outline';
    case 'warning':
      return 'warning';
    case 'info':
      return 'info';
  }
}

export function StatusIcon({ status, size = 14, label }: { status: Status; size?: number; label?: string }) {
  return (
    <Icon
      name={statusIconName(status)}
      spin={status === 'running'}
      size={size}
      className={`ac-status-icon ac-status-icon--${status}`}
      {...(label !== undefined ? { label } : {})}
    />
  );
}
