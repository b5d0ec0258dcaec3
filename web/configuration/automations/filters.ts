import type { AppEvent, EventField, FieldKind } from './catalog';
import { LIMITS, type Filter, type FilterOp, type Trigger } from './definition';

export const OPERATORS: Record<FieldKind, readonly FilterOp[]> = {
  string: ['equals', 'contains', 'starts_with', 'one_of', 'not_one_of', 'matches'],
  'string[]': ['contains', 'one_of', 'not_one_of', 'equals'],
  boolean: ['equals'],
  enum: ['equals', 'one_of', 'not_one_of'],
};

export const OPERATOR_LABELS: Record<FilterOp, string> = {
  equals: 'is',
  contains: 'contains',
  starts_with: 'starts with',
  one_of: 'is one of',
  not_one_of: 'is not one of',
  matches: 'matches',
};

export const takesList = (op: FilterOp) => op === 'one_of' || op === 'not_one_of';

/** A comma-separated value as a list: trimmed, empty ones dropped. */
export const parseList = (text: string) => text.split(',').map((part) => part.trim()).filter((part) => part !== '');

/**
 * The fields a condition may test: those of the first chosen event that
 * every other chosen event also has.
 */
export function availableFields(events: readonly AppEvent[], chosen: readonly string[]): EventField[] {
  const picked = chosen.map((id) => events.find((event) => event.id === id)).filter((event): event is AppEvent => event !== undefined);
  const [first, ...rest] = picked;
  if (!first) return [];
  return first.fields.filter((field) => rest.every((event) => event.fields.some((other) => other.id === field.id)));
}

function defaultValue(field: EventField): string {
  if (field.kind === 'boolean') return 'false';
  if (field.kind === 'enum') return field.options?.[0] ?? '';
  return '';
}

/** A new condition on the first field not yet used; null when the limit is reached or there is no field. */
export function newCondition(fields: readonly EventField[], filters: readonly Filter[]): Filter | null {
  if (filters.length >= LIMITS.conditions || fields.length === 0) return null;
  const field = fields.find((f) => !filters.some((filter) => filter.field === f.id)) ?? fields[0];
  if (!field) return null;
  return { field: field.id, op: OPERATORS[field.kind][0] ?? 'equals', value: defaultValue(field) };
}

/** The condition on another field: its kind's first operator and default value. */
export function changeField(fields: readonly EventField[], id: string): Filter | null {
  const field = fields.find((f) => f.id === id);
  return field ? { field: field.id, op: OPERATORS[field.kind][0] ?? 'equals', value: defaultValue(field) } : null;
}

/** The condition with another operator; the value turns into a list or back into a text as the operator needs. */
export function changeOperator(filter: Filter, op: FilterOp): Filter {
  const value = takesList(op)
    ? Array.isArray(filter.value) ? filter.value : parseList(filter.value)
    : Array.isArray(filter.value) ? filter.value.join(', ') : filter.value;
  return { ...filter, op, value };
}

/** The value typed into a condition's field, at most 500 characters. */
export function changeValue(filter: Filter, typed: string): Filter {
  const text = typed.slice(0, LIMITS.conditionValue);
  return { ...filter, value: takesList(filter.op) ? parseList(text) : text };
}

type EventTrigger = Extract<Trigger, { type: 'event' }>;

/**
 * Adds or removes an event of the trigger (the last one stays), dropping
 * conditions on fields no longer available.
 */
export function toggleEvent(trigger: EventTrigger, events: readonly AppEvent[], id: string): EventTrigger {
  const chosen = trigger.events.includes(id) ? trigger.events.filter((e) => e !== id) : [...trigger.events, id];
  if (chosen.length === 0) return trigger;
  const fields = availableFields(events, chosen);
  const filters = (trigger.filters ?? []).filter((filter) => fields.some((field) => field.id === filter.field));
  const next: EventTrigger = { ...trigger, events: chosen };
  if (filters.length > 0) next.filters = filters;
  else delete next.filters;
  return next;
}

/** An event's label in the trigger's sentence ("A pull request is opened"). */
export function shortEventLabel(label: string): string {
  if (label.startsWith('Pull request ')) return `is ${label.slice('Pull request '.length)}`;
  switch (label) {
    case 'Comment on a pull request':
      return 'gets a comment';
    case 'Review submitted':
      return 'gets a review';
    case 'Check failed on a pull request':
      return 'has a failed check';
    default:
      return label;
  }
}
