import { PlusIcon, XIcon } from 'lucide-react';
import { useState } from 'react';
import { Button, Chip, cn, Input } from '../../shell';
import { Select } from '../../shell/ui';
import { useNow } from '../shared/timers';
import { gitApps, type Catalog, type EventField } from './catalog';
import { DAY_NAMES, parseSchedule, scheduleLabel, switchKind, writeSchedule, zoneLabel, type Schedule, type ScheduleKind } from './cron';
import { LIMITS, type Filter, type FilterOp, type Trigger } from './definition';
import { availableFields, changeField, changeOperator, changeValue, newCondition, OPERATOR_LABELS, OPERATORS, shortEventLabel, takesList, toggleEvent } from './filters';
import { nextRunLine } from './nextRun';
import { changedRow, rowKey } from './rowKeys';

type ScheduleTrigger = Extract<Trigger, { type: 'schedule' }>;
type EventTrigger = Extract<Trigger, { type: 'event' }>;
type WebhookTrigger = Extract<Trigger, { type: 'webhook' }>;

const KINDS: { id: ScheduleKind; label: string }[] = [
  { id: 'hourly', label: 'Every hour' },
  { id: 'daily', label: 'Every day' },
  { id: 'weekdays', label: 'Every weekday' },
  { id: 'weekly', label: 'On chosen days' },
  { id: 'custom', label: 'Custom (cron)' },
];

let zones: string[] | null = null;
function timeZones(current: string): string[] {
  if (zones === null) {
    try {
      zones = Intl.supportedValuesOf('timeZone');
    } catch {
      zones = ['UTC'];
    }
  }
  return zones.includes(current) ? zones : [current, ...zones];
}

const pad = (n: number) => String(n).padStart(2, '0');
const WEEK_ORDER = [1, 2, 3, 4, 5, 6, 0];

export function ScheduleEditor({ trigger, onChange }: { trigger: ScheduleTrigger; onChange(trigger: ScheduleTrigger): void }) {
  const parsed = parseSchedule(trigger.cron);
  const [customMode, setCustomMode] = useState(parsed.kind === 'custom');
  const schedule: Schedule = customMode ? { kind: 'custom', cron: trigger.cron } : parsed;
  const set = (next: Schedule) => onChange({ ...trigger, cron: next.kind === 'custom' ? next.cron : writeSchedule(next) });
  const now = useNow();
  const line = nextRunLine(schedule, trigger.cron, trigger.timezone, now);
  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-wrap items-center gap-2">
        <Select
          aria-label="How often"
          value={schedule.kind}
          onChange={(event) => {
            const kind = event.target.value as ScheduleKind;
            setCustomMode(kind === 'custom');
            set(switchKind(schedule, kind));
          }}
        >
          {KINDS.map((kind) => (
            <option key={kind.id} value={kind.id}>{kind.label}</option>
          ))}
        </Select>
        {schedule.kind === 'hourly' && (
          <label className="flex items-center gap-1.5 text-[13px] text-muted-foreground">
            at minute
            <Input
              type="number"
              min={0}
              max={59}
              className="w-16"
              aria-label="Minute of the hour"
              value={schedule.minute}
              onChange={(event) => set({ kind: 'hourly', minute: Math.min(59, Math.max(0, Math.floor(Number(event.target.value) || 0))) })}
            />
          </label>
        )}
        {(schedule.kind === 'daily' || schedule.kind === 'weekdays' || schedule.kind === 'weekly') && (
          <label className="flex items-center gap-1.5 text-[13px] text-muted-foreground">
            at
            <Input
              type="time"
              className="w-28"
              aria-label="Time"
              value={`${pad(schedule.hour)}:${pad(schedule.minute)}`}
              onChange={(event) => {
                const [h, m] = event.target.value.split(':').map(Number);
                if (h === undefined || m === undefined || Number.isNaN(h) || Number.isNaN(m)) return;
                set({ ...schedule, hour: h, minute: m });
              }}
            />
          </label>
        )}
        {schedule.kind === 'custom' && (
          <Input
            className="w-48 font-mono text-[12px]"
            aria-label="Cron expression"
            placeholder="*/30 9-17 * * 1-5"
            value={schedule.cron}
            onChange={(event) => onChange({ ...trigger, cron: event.target.value })}
          />
        )}
        <Select aria-label="Time zone" className="max-w-64" value={trigger.timezone} onChange={(event) => onChange({ ...trigger, timezone: event.target.value })}>
          {timeZones(trigger.timezone).map((zone) => (
            <option key={zone} value={zone}>{zoneLabel(zone)}</option>
          ))}
        </Select>
      </div>
      {schedule.kind === 'weekly' && (
        <div className="flex flex-wrap gap-1.5" role="group" aria-label="Days">
          {WEEK_ORDER.map((day) => {
            const on = schedule.days.includes(day);
            return (
              <Chip
                key={day}
                selected={on}
                className="h-7 px-2.5"
                onClick={() => set({ ...schedule, days: on ? schedule.days.filter((d) => d !== day) : [...schedule.days, day].sort((a, b) => a - b) })}
              >
                {DAY_NAMES[day]?.slice(0, 3)}
              </Chip>
            );
          })}
        </div>
      )}
      <p className="text-[12px] text-muted-foreground">
        <span className="font-medium text-foreground">{scheduleLabel(schedule)}</span>
        {line ? ` · ${line}` : schedule.kind === 'custom' ? ' · runs when the service\u2019s cron matches, at most once an hour' : ''}
      </p>
    </div>
  );
}

export function EventEditor({ trigger, catalog, onChange }: { trigger: EventTrigger; catalog: Catalog | null; onChange(trigger: EventTrigger): void }) {
  const apps = gitApps(catalog);
  const app = apps.find((a) => a.id === trigger.app);
  const events = app?.events ?? [];
  const fields = availableFields(events, trigger.events);
  const filters = trigger.filters ?? [];
  const chosenLabels = trigger.events.map((id) => shortEventLabel(events.find((e) => e.id === id)?.label ?? id));
  const setFilters = (next: Filter[]) => {
    const copy: EventTrigger = { ...trigger };
    if (next.length > 0) copy.filters = next;
    else delete copy.filters;
    onChange(copy);
  };
  return (
    <div className="flex flex-col gap-3">
      <div className="flex flex-wrap items-center gap-2 text-[13px]">
        <Select aria-label="Git app" value={trigger.app} onChange={(event) => onChange({ type: 'event', app: event.target.value, events: ['pull_request.opened'], ...(trigger.scope ? { scope: trigger.scope } : {}) })}>
          {apps.length === 0 && <option value={trigger.app}>{trigger.app}</option>}
          {apps.map((a) => (
            <option key={a.id} value={a.id}>{a.connected ? a.name : `${a.name} (not connected)`}</option>
          ))}
        </Select>
        <span className="text-muted-foreground">in</span>
        <Input
          className="w-52"
          aria-label="Repository (owner/name)"
          placeholder="any repository (owner/name)"
          value={trigger.scope?.repo ?? ''}
          onChange={(event) => {
            const repo = event.target.value.trim();
            const copy: EventTrigger = { ...trigger };
            if (repo) copy.scope = { repo };
            else delete copy.scope;
            onChange(copy);
          }}
        />
      </div>
      <p className="text-[13px]">
        <span className="text-muted-foreground">When a pull request </span>
        <span className="font-medium">{chosenLabels.join(' or ')}</span>
      </p>
      <div className="flex flex-wrap gap-1.5" role="group" aria-label="Events">
        {events.map((event) => (
          <Chip key={event.id} selected={trigger.events.includes(event.id)} className="h-7 px-2.5" onClick={() => onChange(toggleEvent(trigger, events, event.id))}>
            {event.label}
          </Chip>
        ))}
      </div>
      {filters.length > 0 && (
        <ul className="flex flex-col gap-2" aria-label="Conditions">
          {filters.map((filter, i) => (
            <ConditionRow
              key={rowKey(filter)}
              filter={filter}
              fields={fields}
              first={i === 0}
              onChange={(next) => setFilters(filters.map((f, j) => (j === i ? changedRow(f, next) : f)))}
              onRemove={() => setFilters(filters.filter((_, j) => j !== i))}
            />
          ))}
        </ul>
      )}
      {fields.length > 0 && filters.length < LIMITS.conditions && (
        <Button
          variant="ghost"
          size="sm"
          className="self-start"
          onClick={() => {
            const condition = newCondition(fields, filters);
            if (condition) setFilters([...filters, condition]);
          }}
        >
          <PlusIcon aria-hidden />
          {filters.length === 0 ? 'Add a condition' : 'Add another'}
        </Button>
      )}
    </div>
  );
}

function ConditionRow({ filter, fields, first, onChange, onRemove }: { filter: Filter; fields: EventField[]; first: boolean; onChange(filter: Filter): void; onRemove(): void }) {
  const field = fields.find((f) => f.id === filter.field);
  const kind = field?.kind ?? 'string';
  const [typed, setTyped] = useState(Array.isArray(filter.value) ? filter.value.join(', ') : filter.value);
  const value = Array.isArray(filter.value) ? filter.value.join(', ') : filter.value;
  return (
    <li className="flex flex-wrap items-center gap-2 text-[13px]">
      <span className="w-10 text-right text-muted-foreground">{first ? 'if' : 'and'}</span>
      <Select aria-label="Field" value={filter.field} onChange={(event) => {
        const next = changeField(fields, event.target.value);
        if (next) {
          onChange(next);
          setTyped(Array.isArray(next.value) ? next.value.join(', ') : next.value);
        }
      }}>
        {fields.map((f) => (
          <option key={f.id} value={f.id}>{f.label}</option>
        ))}
      </Select>
      <Select aria-label="Operator" value={filter.op} onChange={(event) => onChange(changeOperator(filter, event.target.value as FilterOp))}>
        {OPERATORS[kind].map((op) => (
          <option key={op} value={op}>{OPERATOR_LABELS[op]}</option>
        ))}
      </Select>
      {kind === 'boolean' ? (
        <Select aria-label="Value" value={value} onChange={(event) => onChange({ ...filter, value: event.target.value })}>
          <option value="true">yes</option>
          <option value="false">no</option>
        </Select>
      ) : kind === 'enum' && !takesList(filter.op) ? (
        <Select aria-label="Value" value={value} onChange={(event) => onChange({ ...filter, value: event.target.value })}>
          {(field?.options ?? []).map((option) => (
            <option key={option} value={option}>{option}</option>
          ))}
        </Select>
      ) : (
        <Input
          aria-label="Value"
          className={cn('w-56', filter.op === 'matches' && 'font-mono text-[12px]')}
          maxLength={LIMITS.conditionValue}
          placeholder={takesList(filter.op) ? 'values, separated by commas' : filter.op === 'matches' ? 'regular expression' : 'value'}
          value={takesList(filter.op) ? typed : value}
          onChange={(event) => {
            setTyped(event.target.value);
            onChange(changeValue(filter, event.target.value));
          }}
        />
      )}
      <Button variant="ghost" size="icon-xs" aria-label="Remove the condition" onClick={onRemove}>
        <XIcon aria-hidden />
      </Button>
    </li>
  );
}

export function WebhookMatch({ trigger, onChange }: { trigger: WebhookTrigger; onChange(trigger: WebhookTrigger): void }) {
  return (
    <label className="flex flex-col gap-1.5 text-[13px]">
      <span className="text-muted-foreground">Only when the body matches (optional regular expression)</span>
      <Input
        className="font-mono text-[12px]"
        maxLength={LIMITS.webhookMatch}
        placeholder={'"action":\\s*"deploy"'}
        value={trigger.match ?? ''}
        onChange={(event) => onChange(event.target.value ? { type: 'webhook', match: event.target.value } : { type: 'webhook' })}
      />
    </label>
  );
}
