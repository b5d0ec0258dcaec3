// The shared protocol fixtures, for tests.
import type { RunEventEnvelope } from '../messages';

export { match } from '../../../protocol/cloud-run/match.mjs';

export interface RecordedRun {
  name: string;
  runId: string;
  envelopes: RunEventEnvelope[];
  transcript: unknown[];
  finalText?: string;
  usage?: Record<string, number>;
  error?: Record<string, unknown>;
  interruptedAfterSeq?: number;
}

export interface EventFixture {
  method: string;
  data: unknown;
}

const byName = <T>(modules: Record<string, unknown>): Record<string, T> =>
  Object.fromEntries(Object.entries(modules).map(([path, value]) => [path.replace(/^.*\/([^/]+)\.json$/, '$1'), value as T]));

export const cloudRuns = byName<RecordedRun>(import.meta.glob('../../../protocol/cloud-run/runs/*.json', { eager: true, import: 'default' }));
export const cloudEvents = byName<EventFixture>(import.meta.glob('../../../protocol/cloud-run/events/*.json', { eager: true, import: 'default' }));
export const cloudFrames = import.meta.glob('../../../protocol/cloud-run/frames.json', { eager: true, import: 'default' });
export const localEvents = byName<EventFixture>(import.meta.glob('../../../protocol/local-runtime/events/*.json', { eager: true, import: 'default' }));
export const localMessages = byName<{ direction: string; message: Record<string, unknown> }>(
  import.meta.glob('../../../protocol/local-runtime/messages/*.json', { eager: true, import: 'default' }),
);
export const localCalls = byName<{ method: string; cases: { name: string; args: unknown[]; result?: unknown; error?: unknown }[] }>(
  import.meta.glob('../../../protocol/local-runtime/calls/*.json', { eager: true, import: 'default' }),
);
export const localMethods = Object.values(import.meta.glob('../../../protocol/local-runtime/methods.json', { eager: true, import: 'default' }))[0] as string[];

/** The local runtime's recorded run with its patterns filled in: ids bound by name, texts "text", numbers 1. */
export function localSequence(): RunEventEnvelope[] {
  const module = Object.values(import.meta.glob('../../../protocol/local-runtime/events/sequence-read-then-reply.json', { eager: true, import: 'default' }))[0] as {
    events: { method: string; data: unknown }[];
  };
  const fill = (value: unknown): unknown => {
    if (typeof value === 'string' && value.startsWith('$')) {
      const [kind, name] = value.slice(1).split(':');
      if (kind === 'bind' || kind === 'eq') return `id-${name ?? ''}`;
      if (kind === 'integer' || kind === 'number') return 1;
      return 'text';
    }
    if (Array.isArray(value)) return value.map(fill);
    if (typeof value === 'object' && value !== null) return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fill(v)]));
    return value;
  };
  return module.events.map((event, index) => ({
    type: 'event',
    seq: index + 1,
    method: event.method as RunEventEnvelope['method'],
    params: { namespace: [], data: fill(event.data) as Record<string, unknown>, timestamp: index },
  }));
}
