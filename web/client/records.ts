// The few shapes that are checked against a schema before use: attachments,
// billing notices, run errors and background notices. Everything else a peer
// sends is read leniently, member by member.

import { z } from './zod';
import type {
  Attachment,
  BackgroundNotices,
  BackgroundTaskCount,
  BackgroundTaskUpdate,
  BillingNotice,
  RunErrorEventData,
} from './messages';

const text = z.string().min(1);
const positiveInt = z.number().int().positive();

export const attachmentSchema = z.object({
  id: text,
  filename: text,
  mimeType: text,
  kind: z.enum(['image', 'text', 'file']),
  sizeBytes: z.number().int().min(0),
  width: positiveInt.optional(),
  height: positiveInt.optional(),
  path: z.string().optional(),
  url: z.string().optional(),
}).loose();

export const billingNoticeSchema = z.object({
  code: text,
  message: text,
  scope: z.enum(['org', 'user', 'team']).optional(),
  resource: z.enum(['model', 'sandbox']).optional(),
  action: z.object({ kind: z.string(), label: z.string(), url: z.string().optional() }).optional(),
  availableUsd: z.string().optional(),
  retryAfterSeconds: z.number().optional(),
});

export const runErrorEventSchema = z.object({
  event: z.literal('run.error'),
  category: z.enum(['agent', 'tool', 'internal']),
  message: z.string(),
  code: z.string().optional(),
  retryable: z.boolean().optional(),
  toolCallId: z.string().optional(),
  billing: z.unknown().optional(),
});

const backgroundNoticeSchema = z.object({
  taskId: z.string(),
  kind: z.enum(['subagent', 'command']),
  title: z.string(),
  status: z.enum(['completed', 'failed', 'stopped', 'waiting']),
  detail: z.string().nullable(),
  threadId: z.string().optional(),
});

export const backgroundNoticesSchema = z.object({
  automatic: z.boolean(),
  notices: z.array(backgroundNoticeSchema),
  messageId: z.string(),
});

const time = z.union([z.string(), z.number()]);

export const backgroundTaskUpdateSchema = z.object({
  task: z.object({
    kind: z.string(),
    taskId: z.string(),
    title: z.string(),
    status: z.enum(['running', 'waiting', 'completed', 'failed', 'stopped']),
    detail: z.string().nullable(),
    threadId: z.string().optional(),
    outputFile: z.string().optional(),
    startedAt: time,
    endedAt: time.nullable(),
    activity: z.string().nullable().optional(),
    recentSteps: z.array(z.string()).optional(),
    filesChanged: z.array(z.string()).optional(),
  }),
});

export const backgroundTaskCountSchema = z.object({ count: z.number().int().min(0) });

/** Drops members whose value is undefined (optional members are absent, never undefined). */
function compact<T>(value: unknown): T {
  if (Array.isArray(value)) return value.map((item) => compact(item)) as T;
  if (typeof value !== 'object' || value === null) return value as T;
  const out: Record<string, unknown> = {};
  for (const [key, member] of Object.entries(value)) {
    if (member !== undefined) out[key] = compact(member);
  }
  return out as T;
}

function checked<T>(schema: z.ZodType, value: unknown): T | undefined {
  const result = schema.safeParse(value);
  return result.success ? compact<T>(result.data) : undefined;
}

export const parseAttachment = (value: unknown) => checked<Attachment>(attachmentSchema, value);
export const parseBillingNotice = (value: unknown) => checked<BillingNotice>(billingNoticeSchema, value);
export const parseBackgroundNotices = (value: unknown) => checked<BackgroundNotices>(backgroundNoticesSchema, value);
export const parseBackgroundTaskUpdate = (value: unknown) => checked<BackgroundTaskUpdate>(backgroundTaskUpdateSchema, value);
export const parseBackgroundTaskCount = (value: unknown) => checked<BackgroundTaskCount>(backgroundTaskCountSchema, value);

/** A run error event with its billing notice checked (an invalid notice is dropped). */
export function parseRunError(value: unknown): RunErrorEventData | undefined {
  const error = checked<RunErrorEventData & { billing?: unknown }>(runErrorEventSchema, value);
  if (!error) return undefined;
  const { billing, ...rest } = error;
  const notice = billing === undefined ? undefined : parseBillingNotice(billing);
  return notice ? { ...rest, billing: notice } : rest;
}

/** The valid attachments of a list; invalid entries are skipped. */
export function parseAttachments(value: unknown): Attachment[] {
  if (!Array.isArray(value)) return [];
  const out: Attachment[] = [];
  for (const item of value) {
    const attachment = parseAttachment(item);
    if (attachment) out.push(attachment);
  }
  return out;
}
