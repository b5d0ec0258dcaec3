// The pickers' one pop-up: a button that opens a list with an optional search
// field, sections, an active option moved by the keys (Up, Down, Home, End,
// Enter), closed by Escape or a click outside, and an end that loads more.

import { CheckIcon, ChevronDownIcon, SearchIcon } from 'lucide-react';
import { Popover as PopoverPrimitive } from 'radix-ui';
import { useEffect, useId, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { cn } from '../../../shell';
import { Spinner } from '../../../shell/ui/misc';

export interface PickerOption {
  id: string;
  /** What the option says (also its accessible name when `label` is not text). */
  text: string;
  label?: ReactNode | undefined;
  description?: ReactNode | undefined;
  /** Shown at the right: a mark such as "Default" or "Primary". */
  hint?: ReactNode | undefined;
  icon?: ReactNode | undefined;
  selected?: boolean | undefined;
  disabled?: boolean | undefined;
  /** Keeps the list open after the option is chosen (toggles, "load more"). */
  keepOpen?: boolean | undefined;
  onSelect(): void;
}

export interface PickerSection {
  id: string;
  heading?: ReactNode | undefined;
  options: PickerOption[];
  /** Shown in place of the options when there are none. */
  empty?: ReactNode | undefined;
}

export interface PickerProps {
  /** The trigger's accessible name and title. */
  label: string;
  /** The trigger's content (text, icon). */
  trigger: ReactNode;
  sections: PickerSection[];
  variant?: 'ghost' | 'outline' | undefined;
  side?: 'top' | 'bottom' | undefined;
  align?: 'start' | 'end' | undefined;
  width?: number | undefined;
  search?: { value: string; onChange(value: string): void; placeholder: string } | undefined;
  /** A line under the search field while something loads or nothing matches ("Searching…"). */
  status?: ReactNode | undefined;
  /** Below the list: "Loading more…" and the like. */
  footer?: ReactNode | undefined;
  /** Scrolling within 48 pixels of the end. */
  onEndReached?: (() => void) | undefined;
  disabled?: boolean | undefined;
  open?: boolean | undefined;
  onOpenChange?: ((open: boolean) => void) | undefined;
  /** Escape: return true when it was handled (a step back), so the list stays open. */
  onEscape?: (() => boolean) | undefined;
  /** Above the list (a title with a back button, say). */
  header?: ReactNode | undefined;
  className?: string | undefined;
  /** The list's accessible name; defaults to the trigger's. */
  listLabel?: string | undefined;
  testId?: string | undefined;
}

const END_MARGIN_PX = 48;

export const triggerClass = (variant: 'ghost' | 'outline') =>
  cn(
    'group inline-flex h-7 max-w-full min-w-0 items-center gap-1.5 rounded-md px-2 text-[12.5px] font-medium whitespace-nowrap outline-none select-none',
    'transition-[color,background-color,border-color,box-shadow] duration-100 focus-visible:ring-2 focus-visible:ring-ring/60',
    'disabled:pointer-events-none disabled:opacity-50 [&_svg]:shrink-0 [&_svg:not([class*=size-])]:size-3.5',
    variant === 'ghost'
      ? 'text-muted-foreground hover:bg-accent hover:text-foreground data-[state=open]:bg-accent data-[state=open]:text-foreground'
      : 'border border-border bg-background text-foreground/90 shadow-xs hover:bg-accent data-[state=open]:bg-accent',
  );

export function Picker(props: PickerProps) {
  const { sections, search, side = 'bottom', align = 'start', width = 320, variant = 'ghost' } = props;
  const [ownOpen, setOwnOpen] = useState(false);
  const open = props.open ?? ownOpen;
  const setOpen = (next: boolean) => {
    if (props.open === undefined) setOwnOpen(next);
    props.onOpenChange?.(next);
  };
  const listId = useId();
  const options = useMemo(() => sections.flatMap((section) => section.options), [sections]);
  const enabled = useMemo(() => options.filter((option) => !option.disabled), [options]);
  const [activeId, setActiveId] = useState<string | null>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const searchRef = useRef<HTMLInputElement>(null);

  // The active option: the one moved to, else the selected one, else the first.
  const active = enabled.find((o) => o.id === activeId) ?? enabled.find((o) => o.selected) ?? enabled[0] ?? null;
  const domId = (option: PickerOption) => `${listId}-${option.id}`;

  useEffect(() => {
    if (!open || !active) return;
    document.getElementById(domId(active))?.scrollIntoView?.({ block: 'nearest' });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [open, active?.id]);

  // A list that gains or loses its search field (a step into a sub-list) keeps the keys working.
  const hasSearch = search !== undefined;
  useEffect(() => {
    if (open) (searchRef.current ?? listRef.current)?.focus();
  }, [open, hasSearch]);

  const choose = (option: PickerOption) => {
    if (option.disabled) return;
    option.onSelect();
    if (!option.keepOpen) setOpen(false);
  };

  const move = (to: 'next' | 'previous' | 'first' | 'last') => {
    if (enabled.length === 0) return;
    const index = active ? enabled.indexOf(active) : -1;
    const next =
      to === 'first' ? 0 : to === 'last' ? enabled.length - 1 : to === 'next' ? Math.min(enabled.length - 1, index + 1) : Math.max(0, index - 1);
    setActiveId(enabled[next]?.id ?? null);
  };

  const onKeyDown = (event: KeyboardEvent) => {
    switch (event.key) {
      case 'ArrowDown':
        move('next');
        break;
      case 'ArrowUp':
        move('previous');
        break;
      case 'Home':
        if (search && event.target === searchRef.current) return;
        move('first');
        break;
      case 'End':
        if (search && event.target === searchRef.current) return;
        move('last');
        break;
      case 'Enter':
        if (event.nativeEvent.isComposing) return;
        if (active) choose(active);
        break;
      default:
        return;
    }
    event.preventDefault();
    event.stopPropagation();
  };

  const onScroll = () => {
    const list = listRef.current;
    if (!list || !props.onEndReached) return;
    if (list.scrollHeight - list.scrollTop - list.clientHeight <= END_MARGIN_PX) props.onEndReached();
  };

  return (
    <PopoverPrimitive.Root
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (!next) setActiveId(null);
      }}
    >
      <PopoverPrimitive.Trigger asChild>
        <button
          type="button"
          aria-label={props.label}
          title={props.label}
          disabled={props.disabled}
          data-testid={props.testId}
          className={cn(triggerClass(variant), props.className)}
        >
          {props.trigger}
          <ChevronDownIcon aria-hidden className="size-3 opacity-60 transition-transform group-data-[state=open]:rotate-180" />
        </button>
      </PopoverPrimitive.Trigger>
      <PopoverPrimitive.Portal>
        <PopoverPrimitive.Content
          side={side}
          align={align}
          sideOffset={6}
          collisionPadding={8}
          style={{ width }}
          onOpenAutoFocus={(event) => {
            event.preventDefault();
            (searchRef.current ?? listRef.current)?.focus();
          }}
          onEscapeKeyDown={(event) => {
            if (props.onEscape?.()) event.preventDefault();
          }}
          onKeyDown={onKeyDown}
          className={cn(
            'z-50 flex max-h-(--radix-popover-content-available-height) max-w-[calc(100vw-16px)] flex-col overflow-hidden rounded-xl border border-border',
            'bg-popover text-popover-foreground shadow-[0_12px_32px_-8px_rgb(0_0_0/0.35),0_2px_6px_rgb(0_0_0/0.12)] outline-none data-[state=open]:animate-fade-in',
          )}
        >
          {props.header}
          {search && (
            <div className="flex items-center gap-2 border-b border-border px-3">
              <SearchIcon aria-hidden className="size-3.5 shrink-0 text-muted-foreground" />
              <input
                ref={searchRef}
                role="combobox"
                aria-expanded
                aria-controls={listId}
                aria-activedescendant={active ? domId(active) : undefined}
                aria-autocomplete="list"
                aria-label={search.placeholder}
                placeholder={search.placeholder}
                value={search.value}
                onChange={(event) => {
                  setActiveId(null);
                  search.onChange(event.target.value);
                }}
                className="h-9 w-full min-w-0 bg-transparent text-[13px] outline-none placeholder:text-muted-foreground"
              />
            </div>
          )}
          {props.status && <div className="px-3 pt-2 text-[12px] text-muted-foreground">{props.status}</div>}
          <div
            ref={listRef}
            id={listId}
            role="listbox"
            aria-label={props.listLabel ?? props.label}
            tabIndex={search ? -1 : 0}
            aria-activedescendant={!search && active ? domId(active) : undefined}
            onScroll={onScroll}
            data-testid={props.testId ? `${props.testId}-list` : undefined}
            className="scrollbar-quiet min-h-0 flex-1 overflow-y-auto p-1 outline-none"
            style={{ maxHeight: 360 }}
          >
            {sections.map((section) => (
              <div key={section.id} role="group" aria-label={typeof section.heading === 'string' ? section.heading : undefined} className="py-0.5">
                {section.heading && (
                  <div className="px-2 pt-1.5 pb-1 text-[11px] font-semibold tracking-wide text-muted-foreground uppercase">{section.heading}</div>
                )}
                {section.options.length === 0 && section.empty && <div className="px-2 py-1.5 text-[12.5px] text-muted-foreground">{section.empty}</div>}
                {section.options.map((option) => (
                  <OptionRow
                    key={option.id}
                    id={domId(option)}
                    option={option}
                    active={active?.id === option.id}
                    onHover={() => !option.disabled && setActiveId(option.id)}
                    onChoose={() => choose(option)}
                  />
                ))}
              </div>
            ))}
          </div>
          {props.footer && <div className="border-t border-border px-3 py-1.5 text-[12px] text-muted-foreground">{props.footer}</div>}
        </PopoverPrimitive.Content>
      </PopoverPrimitive.Portal>
    </PopoverPrimitive.Root>
  );
}

function OptionRow({ id, option, active, onHover, onChoose }: { id: string; option: PickerOption; active: boolean; onHover(): void; onChoose(): void }) {
  return (
    <div
      id={id}
      role="option"
      aria-selected={option.selected === true}
      aria-disabled={option.disabled || undefined}
      aria-label={option.text}
      data-active={active || undefined}
      onPointerMove={onHover}
      onMouseDown={(event) => event.preventDefault()}
      onClick={onChoose}
      className={cn(
        'flex cursor-default items-start gap-2.5 rounded-lg px-2 py-1.5 text-[13px] select-none',
        active && 'bg-accent text-accent-foreground',
        option.disabled && 'opacity-45',
      )}
    >
      {option.icon && <span className="mt-px flex size-4 shrink-0 items-center justify-center text-muted-foreground [&_svg]:size-4">{option.icon}</span>}
      <span className="flex min-w-0 flex-1 flex-col">
        <span className="truncate leading-5">{option.label ?? option.text}</span>
        {option.description && <span className="line-clamp-2 text-[12px] leading-4 text-muted-foreground">{option.description}</span>}
      </span>
      {option.hint && <span className="mt-0.5 shrink-0 text-[11px] text-muted-foreground">{option.hint}</span>}
      <span className="mt-0.5 flex size-4 shrink-0 items-center justify-center">{option.selected && <CheckIcon aria-hidden className="size-3.5 text-foreground" />}</span>
    </div>
  );
}

/** A quiet line with a spinner, for "Searching…" and "Loading more…". */
export function LoadingLine({ children }: { children: ReactNode }) {
  return (
    <span className="inline-flex items-center gap-2">
      <Spinner className="size-3 border-[1.5px]" />
      {children}
    </span>
  );
}
