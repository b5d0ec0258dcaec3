// Automations: the catalog, recipes, the overview and limits, drafts,
// definitions with their checks, runs (tests and webhook calls played back
// by the clock), memories and webhook keys, and the webhook endpoint itself
// (POST /vantorelle-api/hooks/<id>).

import { createHash, randomBytes, randomUUID, timingSafeEqual } from 'node:crypto';
import { readBody, sendJson } from '../http-util.mjs';
import {
  apiSegments, badInput, controlBody, cursorPage, DEV_PERSON, fail, isoAgo, jsonBody, methodNotAllowed, noContent, notFound, nowIso, serve, storeOf,
} from './configuration-util.mjs';
import { API_PREFIX } from '../api.mjs';
import { integrationsStore } from './integrations.mjs';

export const faultTargets = ['automations'];

const TEST_RUNS_PER_HOUR = 10;
const HOOK_RUNS_PER_HOUR = 10;
const MEMORY_LIMIT = 65536;
const HOOK_BODY_LIMIT = 200 * 1024;
const DAY = 86_400_000;

const PR_FIELDS = [
  { id: 'base', label: 'Base branch', kind: 'string' },
  { id: 'head', label: 'Head branch', kind: 'string' },
  { id: 'title', label: 'Title', kind: 'string' },
  { id: 'author', label: 'Author', kind: 'string' },
  { id: 'labels', label: 'Labels', kind: 'string[]' },
  { id: 'draft', label: 'Draft', kind: 'boolean' },
  { id: 'author_association', label: 'Author is', kind: 'enum', options: ['member', 'collaborator', 'contributor', 'first_timer'] },
];
const COMMENT_FIELDS = [...PR_FIELDS.filter((f) => ['base', 'labels', 'draft'].includes(f.id)), { id: 'body', label: 'Comment', kind: 'string' }];
const EVENTS = [
  { id: 'pull_request.opened', label: 'Pull request opened', fields: PR_FIELDS },
  { id: 'pull_request.synchronize', label: 'Pull request updated', fields: PR_FIELDS },
  { id: 'pull_request.ready_for_review', label: 'Pull request ready for review', fields: PR_FIELDS },
  { id: 'pull_request.closed', label: 'Pull request closed', fields: PR_FIELDS },
  { id: 'issue_comment.created', label: 'Comment on a pull request', fields: COMMENT_FIELDS },
  { id: 'pull_request_review.submitted', label: 'Review submitted', fields: COMMENT_FIELDS },
  { id: 'check_run.failed', label: 'Check failed on a pull request', fields: PR_FIELDS.filter((f) => ['base', 'head', 'labels'].includes(f.id)) },
];

function catalog(connectedProviders) {
  return {
    apps: [
      { id: 'github', name: 'GitHub', category: 'git', connected: connectedProviders.has('github'), events: EVENTS, actions: [{ id: 'github.add_label', label: 'Add a label' }, { id: 'github.request_review', label: 'Request a review' }] },
      { id: 'gitlab', name: 'GitLab', category: 'git', connected: connectedProviders.has('gitlab'), events: EVENTS.slice(0, 5), actions: [{ id: 'gitlab.add_label', label: 'Add a label' }] },
    ],
    tools: [
      { type: 'memories', label: 'Memory', available: true },
      { type: 'open_pull_request', label: 'Open pull requests', available: true },
      { type: 'pr.comment', label: 'Comment on the PR', available: true },
    ],
  };
}
const KNOWN_TOOLS = new Set(['memories', 'open_pull_request', 'pr.comment', 'github.add_label', 'github.request_review', 'gitlab.add_label']);

const RECIPES = [
  {
    id: 'recipe-review', name: 'Review every pull request', description: 'Reads each new pull request and comments on risky changes.',
    definition: { name: 'Review pull requests', prompt: 'Review the pull request. Comment on risky changes, missing tests and unclear names.', target: { kind: 'none' }, triggers: [{ type: 'event', app: 'github', events: ['pull_request.opened', 'pull_request.synchronize'] }], tools: [{ type: 'pr.comment' }] },
  },
  {
    id: 'recipe-deps', name: 'Weekly dependency updates', description: 'Every Monday morning, updates dependencies and opens a pull request.',
    definition: { name: 'Update dependencies', prompt: 'Update the dependencies to their latest compatible versions, run the tests, and open a pull request.', target: { kind: 'none' }, triggers: [{ type: 'schedule', cron: '0 8 * * 1', timezone: 'UTC' }], tools: [{ type: 'open_pull_request' }] },
  },
  {
    id: 'recipe-triage', name: 'Morning triage', description: 'Each weekday, summarises what changed overnight and remembers open threads.',
    definition: { name: 'Morning triage', prompt: 'Summarise yesterday\u2019s merged pull requests and failing checks.', target: { kind: 'none' }, triggers: [{ type: 'schedule', cron: '0 9 * * 1-5', timezone: 'UTC' }], tools: [{ type: 'memories' }] },
  },
];

// --- cron --------------------------------------------------------------------

function fieldMatches(spec, value, min, max) {
  return spec.split(',').some((part) => {
    const [range, stepText] = part.split('/');
    const step = stepText === undefined ? 1 : Number(stepText);
    if (!Number.isInteger(step) || step < 1) return false;
    let lo;
    let hi;
    if (range === '*') [lo, hi] = [min, max];
    else if (range.includes('-')) [lo, hi] = range.split('-').map(Number);
    else [lo, hi] = [Number(range), stepText === undefined ? Number(range) : max];
    if (!Number.isInteger(lo) || !Number.isInteger(hi)) return false;
    return value >= lo && value <= hi && (value - lo) % step === 0;
  });
}

function validCron(cron) {
  const fields = cron.trim().split(/\s+/);
  if (fields.length !== 5) return false;
  const limits = [[0, 59], [0, 23], [1, 31], [1, 12], [0, 7]];
  return fields.every((field, i) => /^[\d*,/-]+$/.test(field) && field.split(',').every((part) => {
    const [range, step] = part.split('/');
    if (step !== undefined && !/^\d+$/.test(step)) return false;
    if (range === '*') return true;
    return range.split('-').every((n) => /^\d+$/.test(n) && Number(n) >= limits[i][0] && Number(n) <= limits[i][1]);
  }));
}

const validZone = (zone) => {
  try {
    new Intl.DateTimeFormat('en-US', { timeZone: zone });
    return true;
  } catch {
    return false;
  }
};

/** The next minute (after `from`) at which the cron fires in `zone`, within 15 days. */
function nextFire(cron, zone, from = Date.now()) {
  if (!validCron(cron) || !validZone(zone)) return null;
  const [m, h, dom, mon, dow] = cron.trim().split(/\s+/);
  const format = new Intl.DateTimeFormat('en-US', { timeZone: zone, hourCycle: 'h23', month: 'numeric', day: 'numeric', hour: 'numeric', minute: 'numeric', weekday: 'short' });
  const days = ['Sun', 'Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat'];
  let t = Math.floor(from / 60000) * 60000 + 60000;
  for (let i = 0; i < 15 * 24 * 60; i++, t += 60000) {
    const parts = Object.fromEntries(format.formatToParts(new Date(t)).map((p) => [p.type, p.value]));
    const weekday = days.indexOf(parts.weekday);
    if (fieldMatches(m, Number(parts.minute), 0, 59) && fieldMatches(h, Number(parts.hour) % 24, 0, 23) && fieldMatches(dom, Number(parts.day), 1, 31)
      && fieldMatches(mon, Number(parts.month), 1, 12) && (fieldMatches(dow, weekday, 0, 7) || (weekday === 0 && fieldMatches(dow, 7, 0, 7)))) {
      return new Date(t).toISOString();
    }
  }
  return null;
}

// --- definitions ---------------------------------------------------------------

function check(body, { partial }) {
  const out = {};
  if (!partial || body.name !== undefined) {
    if (typeof body.name !== 'string' || body.name.trim() === '') badInput('name', 'Give the automation a name.');
    if (body.name.length > 100) badInput('name', 'A name holds at most 100 characters.');
    out.name = body.name.trim();
  }
  if (body.enabled !== undefined) {
    if (typeof body.enabled !== 'boolean') badInput('enabled', 'enabled must be true or false');
    out.enabled = body.enabled;
  }
  if (!partial || body.prompt !== undefined) {
    if (typeof body.prompt !== 'string' || body.prompt.trim() === '') badInput('prompt', 'Tell it what to do.');
    if (body.prompt.length > 20000) badInput('prompt', 'The instructions hold at most 20000 characters.');
    out.prompt = body.prompt;
  }
  if (!partial || body.target !== undefined) {
    const target = body.target ?? { kind: 'none' };
    if (target.kind === 'repos') {
      if (!Array.isArray(target.repos) || target.repos.length === 0) badInput('target.repos', 'Choose at least one repository, or none.');
      if (target.repos.length > 10) badInput('target.repos', 'At most 10 repositories.');
      if (!target.repos.every((r) => typeof r?.url === 'string' && r.url !== '')) badInput('target.repos', 'Each repository needs its clone URL.');
    } else if (target.kind === 'environment') {
      if (typeof target.id !== 'string' || target.id === '') badInput('target.id', 'Choose an environment.');
    } else if (target.kind !== 'none') {
      badInput('target', 'The target is none, repos or environment.');
    }
    out.target = target;
  }
  if (!partial || body.triggers !== undefined) {
    if (!Array.isArray(body.triggers) || body.triggers.length === 0) badInput('triggers', 'Add a trigger: a schedule, code events or a webhook.');
    let webhooks = 0;
    body.triggers.forEach((trigger, i) => {
      const field = `triggers[${i}]`;
      switch (trigger?.type) {
        case 'schedule':
          if (typeof trigger.cron !== 'string' || !validCron(trigger.cron)) badInput(`${field}.cron`, 'This schedule is not a five-field cron expression.');
          if (typeof trigger.timezone !== 'string' || !validZone(trigger.timezone)) badInput(`${field}.timezone`, 'Unknown time zone.');
          break;
        case 'event':
          if (!['github', 'gitlab'].includes(trigger.app)) badInput(`${field}.app`, 'Unknown git app.');
          if (!Array.isArray(trigger.events) || trigger.events.length === 0 || !trigger.events.every((e) => EVENTS.some((known) => known.id === e))) {
            badInput(`${field}.events`, 'Choose the events it listens to.');
          }
          if (trigger.filters !== undefined && (!Array.isArray(trigger.filters) || trigger.filters.length > 20)) badInput(`${field}.filters`, 'At most 20 conditions.');
          for (const filter of trigger.filters ?? []) {
            if (filter.op === 'matches') {
              try {
                new RegExp(String(filter.value));
              } catch {
                badInput(`${field}.filters`, `“${filter.value}” is not a regular expression.`);
              }
            }
            const values = Array.isArray(filter.value) ? filter.value : [filter.value];
            if (values.some((v) => typeof v !== 'string' || v.length > 500)) badInput(`${field}.filters`, 'A condition value holds at most 500 characters.');
          }
          break;
        case 'webhook':
          webhooks += 1;
          if (webhooks > 1) badInput(field, 'An automation has at most one webhook.');
          if (trigger.match !== undefined) {
            if (typeof trigger.match !== 'string' || trigger.match.length > 200) badInput(`${field}.match`, 'The match holds at most 200 characters.');
            try {
              new RegExp(trigger.match);
            } catch {
              badInput(`${field}.match`, 'The match is not a regular expression.');
            }
          }
          break;
        default:
          badInput(field, 'Unknown trigger.');
      }
    });
    out.triggers = body.triggers;
  }
  if (!partial || body.tools !== undefined) {
    const tools = body.tools ?? [];
    if (!Array.isArray(tools)) badInput('tools', 'tools must be a list');
    tools.forEach((tool, i) => {
      if (!KNOWN_TOOLS.has(tool?.type)) badInput(`tools[${i}]`, `Unknown tool ${tool?.type}.`);
    });
    out.tools = tools;
  }
  for (const key of ['model', 'effort']) {
    if (body[key] !== undefined && body[key] !== null && typeof body[key] !== 'string') badInput(key, `${key} must be a text`);
    if (body[key] !== undefined) out[key] = body[key] || undefined;
  }
  return out;
}

// --- store -----------------------------------------------------------------------

function seededRuns(count, { filteredEvery = 4, failedEvery = 7 } = {}) {
  const runs = [];
  for (let i = 0; i < count; i++) {
    const startedAt = Date.now() - i * 5 * 3_600_000 - 3_600_000;
    const status = i % filteredEvery === 3 ? 'filtered' : i % failedEvery === 5 ? 'failed' : i % 11 === 9 ? 'skipped' : 'succeeded';
    runs.push({
      id: `run-${randomUUID().slice(0, 8)}`, status, startedAt: new Date(startedAt).toISOString(),
      finishedAt: new Date(startedAt + 90_000 + (i % 5) * 40_000).toISOString(), trigger: 'event',
      summary: status === 'succeeded' ? `Reviewed pull request #${120 - i}` : undefined,
      reason: status === 'filtered' ? (i % 8 === 3 ? 'base is not main' : 'the pull request is a draft') : status === 'failed' ? 'The tests did not start' : status === 'skipped' ? 'A run was still going' : undefined,
      threadId: status === 'succeeded' || status === 'failed' ? 'th-nightly' : undefined,
    });
  }
  return runs;
}

function createStore() {
  const now = Date.now();
  const base = (fields) => ({
    enabled: true, target: { kind: 'none' }, tools: [], owner: { name: DEV_PERSON.userName, userId: DEV_PERSON.userId }, createdAt: isoAgo(DAY * 30), updatedAt: isoAgo(DAY * 2),
    runs: [], memory: null, webhookKey: null, disabledReason: null, testRuns: [], hookRuns: [], hookBodies: new Map(), ...fields,
  });
  return {
    automations: [
      base({
        id: 'auto-review', name: 'Review pull requests', prompt: 'Review the pull request and comment on risky changes.',
        target: { kind: 'repos', repos: [{ url: 'https://github.com/acme/web.git', branch: 'main' }] },
        triggers: [{ type: 'event', app: 'github', events: ['pull_request.opened', 'pull_request.synchronize'], scope: { repo: 'acme/web' }, filters: [{ field: 'draft', op: 'equals', value: 'false' }] }],
        tools: [{ type: 'pr.comment' }, { type: 'memories' }], runs: seededRuns(64),
        memory: { content: '# Review notes\n\n- The web app uses pnpm.\n', updatedAt: isoAgo(DAY), tainted: true },
      }),
      base({
        id: 'auto-triage', name: 'Morning triage', prompt: 'Summarise yesterday\u2019s merged pull requests.', model: 'dev-model',
        target: { kind: 'environment', id: 'env-node', name: 'Node 20' }, triggers: [{ type: 'schedule', cron: '0 9 * * 1-5', timezone: 'Europe/Berlin' }], runs: seededRuns(6, { filteredEvery: 100, failedEvery: 100 }),
      }),
      base({
        id: 'auto-deploy', name: 'Deploy notes', prompt: 'Write release notes for the deploy in the body.', enabled: false, disabledReason: 'Turned off after 3 failed runs in a row',
        triggers: [{ type: 'webhook', match: '"action":\\s*"deploy"' }], createdAt: isoAgo(DAY * 9), updatedAt: isoAgo(DAY * 9),
      }),
      base({
        id: 'auto-ada', name: 'Nightly flaky tests', prompt: 'Find flaky tests.', owner: { name: 'Ada Admin', userId: 'someone-else' },
        triggers: [{ type: 'schedule', cron: '0 2 * * *', timezone: 'UTC' }], runs: seededRuns(3, { filteredEvery: 100, failedEvery: 2 }),
      }),
    ],
    drafts: 0,
    maxActive: 5,
    now,
  };
}

const stores = new WeakMap();
const storeFor = (ctx) => storeOf(stores, ctx, createStore);

/** Plays runs back by the clock: starting → running after 1 s → done after 4 s. */
function settleRun(run) {
  if (!run.script) return run;
  const elapsed = Date.now() - Date.parse(run.startedAt);
  if (elapsed < 1000) run.status = 'starting';
  else if (elapsed < 4000) run.status = 'running';
  else {
    run.status = run.script.outcome;
    run.finishedAt = new Date(Date.parse(run.startedAt) + 4000).toISOString();
    if (run.script.reason) run.reason = run.script.reason;
    if (run.script.summary) run.summary = run.script.summary;
    delete run.script;
  }
  return run;
}

const publicRun = (run) => {
  settleRun(run);
  const { script, ...rest } = run;
  return Object.fromEntries(Object.entries(rest).filter(([, v]) => v !== undefined));
};

function typicalMs(runs) {
  const done = runs.filter((r) => r.status === 'succeeded' && r.finishedAt).map((r) => Date.parse(r.finishedAt) - Date.parse(r.startedAt)).sort((a, b) => a - b);
  return done.length > 0 ? done[Math.floor(done.length / 2)] : null;
}

function publicAutomation(ctx, a) {
  a.runs.forEach(settleRun);
  const recent = a.runs.slice(0, 10).map((r) => r.status).reverse();
  const schedule = a.enabled ? a.triggers.filter((t) => t.type === 'schedule').map((t) => nextFire(t.cron, t.timezone)).filter(Boolean).sort()[0] ?? null : null;
  const hasEvent = a.triggers.some((t) => t.type === 'event');
  const { runs, memory, webhookKey, testRuns, hookRuns, hookBodies, ...definition } = a;
  const hooks = `${ctx.info.apiBaseUrl}hooks/${encodeURIComponent(a.id)}`;
  return {
    ...Object.fromEntries(Object.entries(definition).filter(([, v]) => v !== undefined)),
    stats: { runs30d: runs.filter((r) => Date.now() - Date.parse(r.startedAt) < 30 * DAY).length, recent, typicalMs: typicalMs(runs) },
    lastRun: runs[0] ? { status: runs[0].status } : null,
    nextRunAt: schedule,
    webhook: { url: a.triggers.some((t) => t.type === 'webhook') ? hooks : null, keyCreatedAt: webhookKey?.createdAt ?? null },
    triggerStatus: a.triggers.map((t) => ({ ready: t.type !== 'event' || integrationsConnected(ctx, t.app) })),
    toolStatus: a.tools.map((tool) => (tool.type === 'pr.comment' && !hasEvent ? { type: tool.type, ready: false, reason: 'needs a pull request trigger' } : { type: tool.type, ready: true })),
  };
}

function integrationsConnected(ctx, app) {
  return integrationsStore(ctx).connections.some((c) => c.providerId === app && c.status === 'active');
}

function overview(store) {
  const all = store.automations.flatMap((a) => a.runs.map(settleRun));
  const today = new Date();
  today.setHours(0, 0, 0, 0);
  const ofToday = all.filter((r) => Date.parse(r.startedAt) >= today.getTime());
  const month = new Date(today.getFullYear(), today.getMonth(), 1).getTime();
  const finished = all.filter((r) => Date.now() - Date.parse(r.startedAt) < 30 * DAY && ['succeeded', 'failed', 'cancelled'].includes(r.status));
  return {
    runsToday: ofToday.filter((r) => r.status !== 'skipped' && r.status !== 'filtered').length,
    skippedToday: ofToday.filter((r) => r.status === 'skipped').length,
    filteredToday: ofToday.filter((r) => r.status === 'filtered').length,
    finished30d: finished.length,
    succeeded30d: finished.filter((r) => r.status === 'succeeded').length,
    timeMsThisMonth: all.filter((r) => Date.parse(r.startedAt) >= month && r.finishedAt).reduce((sum, r) => sum + Date.parse(r.finishedAt) - Date.parse(r.startedAt), 0),
  };
}

function draftOf(text, timezone) {
  const lower = text.toLowerCase();
  const assumptions = [];
  const problems = [];
  const triggers = [];
  if (/pull request|\bprs?\b/.test(lower)) {
    triggers.push({ type: 'event', app: 'github', events: ['pull_request.opened'] });
    assumptions.push('It listens to new pull requests on GitHub.');
  }
  const time = /\b(\d{1,2})(?::(\d{2}))?\s*(am|pm)?\b/.exec(lower);
  if (/every|daily|each|morning|night|weekday|monday|friday/.test(lower)) {
    let hour = time ? Number(time[1]) % 12 + (time[3] === 'pm' ? 12 : 0) : /night/.test(lower) ? 2 : 9;
    if (time && !time[3]) hour = Number(time[1]) % 24;
    const minute = time?.[2] ? Number(time[2]) : 0;
    const dow = /weekday/.test(lower) ? '1-5' : /monday/.test(lower) ? '1' : /friday/.test(lower) ? '5' : '*';
    triggers.push({ type: 'schedule', cron: `${minute} ${hour} * * ${dow}`, timezone });
    assumptions.push(`It runs at ${String(hour).padStart(2, '0')}:${String(minute).padStart(2, '0')} in ${timezone}.`);
  }
  const repo = /\b([a-z0-9-]+\/[a-z0-9._-]+)\b/.exec(lower);
  const target = repo ? { kind: 'repos', repos: [{ url: `https://github.com/${repo[1]}.git` }] } : { kind: 'none' };
  if (!repo) problems.push({ field: 'target', message: 'Pick the repositories it works in.' });
  const tools = /comment/.test(lower) ? [{ type: 'pr.comment' }] : /open (a )?pull request|open prs?/.test(lower) ? [{ type: 'open_pull_request' }] : [];
  const name = text.trim().replace(/\s+/g, ' ').slice(0, 60).replace(/[.!?]+$/, '');
  return { definition: { name: name.charAt(0).toUpperCase() + name.slice(1), prompt: text.trim(), target, triggers, tools }, assumptions, problems };
}

function newTestRun(a, pullRequest) {
  const run = { id: `run-${randomUUID().slice(0, 8)}`, status: 'starting', startedAt: nowIso(), trigger: 'test', threadId: 'th-nightly' };
  if (pullRequest !== null && pullRequest > 100000) run.script = { outcome: 'failed', reason: `Pull request #${pullRequest} was not found.` };
  else run.script = { outcome: 'succeeded', summary: pullRequest !== null ? `Reviewed pull request #${pullRequest}` : `Ran ${a.name}` };
  a.runs.unshift(run);
  return run;
}

function withinHour(times) {
  const since = Date.now() - 3_600_000;
  while (times.length > 0 && times[0] < since) times.shift();
  return times.length;
}

async function automations(ctx, req, res, rest, url, store, caller) {
  const [id, sub, name] = rest;
  if (id === undefined) {
    if (req.method === 'GET') {
      const org = url.searchParams.get('scope') === 'org';
      const list = store.automations.filter((a) => org || a.owner.userId === caller.userId).sort((a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt));
      const { items, nextCursor } = cursorPage(list, url.searchParams, 100);
      return sendJson(res, 200, { items: items.map((a) => publicAutomation(ctx, a)), nextCursor });
    }
    if (req.method === 'POST') {
      const fields = check(await jsonBody(req), { partial: false });
      const a = {
        id: `auto-${randomUUID().slice(0, 8)}`, enabled: false, ...fields, owner: { name: caller.userName, userId: caller.userId }, createdAt: nowIso(), updatedAt: nowIso(),
        runs: [], memory: null, webhookKey: null, disabledReason: null, testRuns: [], hookRuns: [], hookBodies: new Map(),
      };
      store.automations.push(a);
      return sendJson(res, 201, publicAutomation(ctx, a));
    }
    return methodNotAllowed(req);
  }
  if (rest.length === 1) {
    switch (id) {
      case 'catalog': {
        if (req.method !== 'GET') methodNotAllowed(req);
        return sendJson(res, 200, catalog(new Set(integrationsStore(ctx).connections.filter((c) => c.status === 'active').map((c) => c.providerId))));
      }
      case 'templates':
        if (req.method !== 'GET') methodNotAllowed(req);
        return sendJson(res, 200, { items: RECIPES });
      case 'overview':
        if (req.method !== 'GET') methodNotAllowed(req);
        return sendJson(res, 200, overview(store));
      case 'draft': {
        if (req.method !== 'POST') methodNotAllowed(req);
        const body = await jsonBody(req);
        if (typeof body.text !== 'string' || body.text.trim() === '') badInput('text', 'Describe what it should do.');
        if (body.text.length > 2000) badInput('text', 'At most 2000 characters.');
        const timezone = typeof body.timezone === 'string' && validZone(body.timezone) ? body.timezone : 'UTC';
        store.drafts += 1;
        return sendJson(res, 200, draftOf(body.text, timezone));
      }
      default:
        break;
    }
  }
  const a = store.automations.find((x) => x.id === id);
  if (!a) return notFound('Automation');
  const mine = a.owner.userId === caller.userId;
  if (sub === undefined) {
    if (req.method === 'GET') return sendJson(res, 200, publicAutomation(ctx, a));
    if (req.method === 'PATCH') {
      const body = await jsonBody(req);
      const onlyEnabled = Object.keys(body).length === 1 && 'enabled' in body;
      if (!mine && !(onlyEnabled && body.enabled === false)) fail(403, 'forbidden', 'Only its owner can change this automation.');
      const fields = check(body, { partial: true });
      Object.assign(a, fields, { updatedAt: nowIso() });
      if (fields.enabled === true) a.disabledReason = null;
      return sendJson(res, 200, publicAutomation(ctx, a));
    }
    if (req.method === 'DELETE') {
      if (!mine) fail(403, 'forbidden', 'Only its owner can delete this automation.');
      store.automations.splice(store.automations.indexOf(a), 1);
      return noContent(res);
    }
    return methodNotAllowed(req);
  }
  if (sub === 'test' && rest.length === 2) {
    if (req.method !== 'POST') methodNotAllowed(req);
    const body = await jsonBody(req);
    const needsPr = a.triggers.some((t) => t.type === 'event');
    if (needsPr && !(Number.isInteger(body.pullRequest) && body.pullRequest > 0)) badInput('pullRequest', 'Give a pull request number.');
    if (withinHour(a.testRuns) >= TEST_RUNS_PER_HOUR) fail(429, 'rate_limited', '10 test runs an hour: try again later.');
    a.testRuns.push(Date.now());
    return sendJson(res, 201, publicRun(newTestRun(a, needsPr ? body.pullRequest : null)));
  }
  if (sub === 'runs' && rest.length === 2) {
    if (req.method !== 'GET') methodNotAllowed(req);
    const { items, nextCursor } = cursorPage(a.runs, url.searchParams, 50);
    return sendJson(res, 200, { items: items.map(publicRun), nextCursor });
  }
  if (sub === 'memories') {
    if (rest.length === 2 && req.method === 'GET') return sendJson(res, 200, { items: a.memory ? [{ name: 'MEMORIES.md', ...a.memory }] : [] });
    if (rest.length === 3 && name === 'MEMORIES.md') {
      if (req.method === 'PUT') {
        const body = await jsonBody(req);
        if (typeof body.content !== 'string') badInput('content', 'content must be a text');
        if (Buffer.byteLength(body.content, 'utf8') > MEMORY_LIMIT) badInput('content', 'The memory holds at most 64 KiB.');
        a.memory = { content: body.content, updatedAt: nowIso(), tainted: false };
        return sendJson(res, 200, { name: 'MEMORIES.md', ...a.memory });
      }
      if (req.method === 'DELETE') {
        a.memory = null;
        return noContent(res);
      }
      return methodNotAllowed(req);
    }
    return notFound('Memory');
  }
  if (sub === 'webhook-key' && rest.length === 2) {
    if (req.method !== 'POST') methodNotAllowed(req);
    await jsonBody(req);
    if (!a.triggers.some((t) => t.type === 'webhook')) fail(409, 'no_webhook', 'This automation has no webhook trigger.');
    const secret = `whk_${randomBytes(24).toString('base64url')}`;
    a.webhookKey = { hash: createHash('sha256').update(secret).digest(), createdAt: nowIso() };
    return sendJson(res, 201, { url: `${ctx.info.apiBaseUrl}hooks/${encodeURIComponent(a.id)}`, secret, createdAt: a.webhookKey.createdAt });
  }
  return notFound('Route');
}

async function webhook(ctx, req, res, id, url) {
  const store = storeFor(ctx);
  const a = store.automations.find((x) => x.id === id);
  const body = await readBody(req, HOOK_BODY_LIMIT + 1);
  if (req.method !== 'POST') return sendJson(res, 405, { error: { code: 'method_not_allowed', message: 'POST only' } });
  if (!a || !a.webhookKey) return sendJson(res, 404, { error: { code: 'not_found', message: 'No such webhook' } });
  const auth = /^Bearer\s+(\S+)$/i.exec(req.headers.authorization ?? '')?.[1] ?? req.headers['x-webhook-secret'] ?? url.searchParams.get('secret') ?? '';
  const given = createHash('sha256').update(String(auth)).digest();
  if (!timingSafeEqual(given, a.webhookKey.hash)) return sendJson(res, 401, { error: { code: 'invalid_key', message: 'The webhook key is not valid.' } });
  if (body.length > HOOK_BODY_LIMIT) return sendJson(res, 413, { error: { code: 'too_large', message: 'Bodies hold at most 200 KiB.' } });
  if (!a.enabled) return sendJson(res, 409, { error: { code: 'disabled', message: 'The automation is off.' } });
  const digest = createHash('sha256').update(body.bytes).digest('hex');
  for (const [key, at] of a.hookBodies) if (Date.now() - at > 600_000) a.hookBodies.delete(key);
  if (a.hookBodies.has(digest)) return sendJson(res, 200, { duplicate: true });
  if (a.runs.some((r) => settleRun(r).status === 'starting' || r.status === 'running')) return sendJson(res, 409, { error: { code: 'busy', message: 'A run is still going.' } });
  if (withinHour(a.hookRuns) >= HOOK_RUNS_PER_HOUR) return sendJson(res, 429, { error: { code: 'rate_limited', message: '10 runs an hour.' } });
  const match = a.triggers.find((t) => t.type === 'webhook')?.match;
  const text = body.bytes.toString('utf8');
  a.hookBodies.set(digest, Date.now());
  a.hookRuns.push(Date.now());
  if (match && !new RegExp(match).test(text)) {
    const run = { id: `run-${randomUUID().slice(0, 8)}`, status: 'filtered', startedAt: nowIso(), finishedAt: nowIso(), trigger: 'webhook', reason: 'the body did not match' };
    a.runs.unshift(run);
    return sendJson(res, 202, publicRun(run));
  }
  const run = { id: `run-${randomUUID().slice(0, 8)}`, status: 'starting', startedAt: nowIso(), trigger: 'webhook', threadId: 'th-nightly', script: { outcome: 'succeeded', summary: `Ran ${a.name} for a webhook call` } };
  a.runs.unshift(run);
  return sendJson(res, 202, publicRun(run));
}

export async function handle(ctx, req, res, path, url) {
  const hook = new RegExp(`^${API_PREFIX}/hooks/([^/]+)$`).exec(path);
  if (hook) {
    await webhook(ctx, req, res, decodeURIComponent(hook[1]), url);
    return true;
  }
  const rest = apiSegments(path);
  if (!rest) return false;
  if (rest[0] === 'limits' && rest.length === 1) {
    await serve(ctx, 'automations', req, res, () => {
      if (req.method !== 'GET') methodNotAllowed(req);
      const store = storeFor(ctx);
      const active = store.automations.filter((a) => a.runs.some((r) => ['starting', 'running'].includes(settleRun(r).status))).length;
      sendJson(res, 200, { org: { active, max: store.maxActive } });
    });
    return true;
  }
  if (rest[0] !== 'automations') return false;
  await serve(ctx, 'automations', req, res, (caller) => automations(ctx, req, res, rest.slice(1), url, storeFor(ctx), caller));
  return true;
}

/** POST /_test/automations {maxActive, empty: true}: the org's limit; an empty list for the start page. */
export async function handleTest(ctx, req, res, sub) {
  if (sub !== '/automations' || req.method !== 'POST') return false;
  const body = await controlBody(req);
  const store = storeFor(ctx);
  if (body.maxActive === null || Number.isInteger(body.maxActive)) store.maxActive = body.maxActive;
  if (body.empty === true) store.automations = store.automations.filter((a) => a.owner.userId !== DEV_PERSON.userId);
  sendJson(res, 200, { maxActive: store.maxActive, count: store.automations.length });
  return true;
}


