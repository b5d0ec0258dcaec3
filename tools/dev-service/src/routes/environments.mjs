// Environments with scripted builds and their logs, secrets, and the
// organisation's teams.
//
// A build is a script of log lines derived from the environment's setup
// commands and repositories, played back by the clock: line i appears
// `paceMs` × (i + 1) after the build starts (the first at once). A setup
// command "exit <n>" fails with that code; one whose first word begins with
// "missing" fails with 127 (not found); an install command containing "warn"
// gives a warning. The build is ready (or failed) after its last line.

import { randomUUID } from 'node:crypto';
import { sendJson } from '../http-util.mjs';
import {
  apiSegments, badInput, controlBody, cursorPage, DEV_PERSON, fail, intOf, isoAgo, jsonBody, methodNotAllowed, noContent, notFound, nowIso, serve, serverSegments, storeOf,
} from './configuration-util.mjs';

export const faultTargets = ['environments', 'teams'];

const DEFAULT_PACE_MS = 400;
const SCOPES = ['private', 'team', 'org'];
const VARIABLE = /^[A-Za-z_][A-Za-z0-9_]{0,127}$/;
const FOLDER = /^[A-Za-z0-9_.-]{1,100}$/;

const TEAMS = ['Core', 'Web', 'Platform', 'Data', 'Mobile', 'Security', 'Design', 'Support',
  ...Array.from({ length: 52 }, (_, i) => `Squad ${String(i + 1).padStart(2, '0')}`)].map((name) => ({ id: `team-${name.toLowerCase().replace(/\s+/g, '-')}`, name }));

function script(env) {
  const lines = [{ message: '==> Starting the base image', stream: 'system' }, { message: 'ubuntu-22.04 (node 22, python 3.10) ready', stream: 'stdout' }];
  let failed = null;
  env.setupCommands.forEach((command, i) => {
    if (failed) return;
    const n = i + 1;
    lines.push({ message: `==> Step ${n}: ${command}`, stream: 'system' });
    const exit = /^exit\s+(\d+)$/.exec(command.trim());
    const word = command.trim().split(/\s+/)[0] ?? '';
    if (exit && exit[1] !== '0') {
      failed = { step: n, code: Number(exit[1]) };
    } else if (word.startsWith('missing')) {
      lines.push({ message: `sh: 1: ${word}: not found`, stream: 'stderr' });
      failed = { step: n, code: 127 };
    } else {
      lines.push({ message: `$ ${command}`, stream: 'stdout' }, { message: 'done', stream: 'stdout' });
    }
    if (failed) lines.push({ message: `==> Step ${n} failed with exit code ${failed.code}`, stream: 'system' });
  });
  if (!failed) {
    for (const repo of env.repositories) {
      lines.push({ message: `==> Cloning ${repo.url} into /workspace/${repo.dir}`, stream: 'system' }, { message: `Cloning into '${repo.dir}'...`, stream: 'stderr' });
      if (repo.installCommand) {
        lines.push({ message: `$ ${repo.installCommand}`, stream: 'stdout' });
        if (repo.installCommand.includes('warn')) lines.push({ message: `==> Warning: ${repo.installCommand} exited with code 1`, stream: 'system' });
      }
    }
    lines.push({ message: '==> Done', stream: 'system' }, { message: 'Snapshot saved', stream: 'stdout' });
  }
  return { lines, failed };
}

const needsBuild = (env) => env.setupCommands.length > 0 || env.repositories.length > 0;

function startBuild(env, paceMs, startedAt = Date.now()) {
  const { lines, failed } = script(env);
  env.build = { id: `build-${randomUUID().slice(0, 8)}`, startedAt, paceMs, lines, failed, title: failed ? `Setup command ${failed.step}` : null };
  env.currentBuildId = env.build.id;
}

/** Brings the environment's status up to date with the clock. */
function settle(env) {
  const build = env.build;
  if (!build) return;
  const elapsed = Date.now() - build.startedAt;
  const shown = Math.min(build.lines.length, Math.floor(elapsed / build.paceMs) + 1);
  const finished = elapsed >= build.lines.length * build.paceMs;
  if (!finished) {
    env.buildState = elapsed < build.paceMs ? 'pending' : 'building';
    if (!env.hadGoodBuild) env.status = env.buildState;
    else env.status = 'building';
    build.shown = shown;
    return;
  }
  build.shown = build.lines.length;
  if (env.buildState === 'ready' || env.buildState === 'failed') return;
  if (build.failed) {
    env.buildState = 'failed';
    const text = `${build.title} exited with code ${build.failed.code}`;
    if (env.hadGoodBuild) {
      env.status = 'ready';
      env.error = `The last build failed: ${text}`;
    } else {
      env.status = 'failed';
      env.error = `The build failed: ${text}.`;
    }
  } else {
    env.buildState = 'ready';
    env.status = 'ready';
    env.hadGoodBuild = true;
    delete env.error;
  }
}

function publicEnvironment(env) {
  settle(env);
  const { secrets, build, buildState, hadGoodBuild, ...rest } = env;
  return { ...rest, secretNames: Object.keys(secrets) };
}

function seed() {
  const day = 86_400_000;
  const someone = { userId: 'someone-else', userName: 'Ada Admin' };
  const base = (fields) => ({
    description: '', scope: 'private', teamIds: [], repositories: [], setupCommands: [], startCommand: null, envVars: {}, secrets: {},
    createdBy: DEV_PERSON, updatedBy: DEV_PERSON, status: 'ready', hadGoodBuild: true, ...fields,
  });
  const list = [
    base({
      id: 'env-node', name: 'Node 20', description: 'Node.js 20 with pnpm for the web apps', scope: 'team', teamIds: ['team-web'],
      repositories: [
        { url: 'https://github.com/acme/web.git', path: 'acme/web', dir: 'web', branch: 'main', primary: true, installCommand: 'pnpm install' },
        { url: 'https://github.com/acme/api.git', path: 'acme/api', dir: 'api', primary: false },
      ],
      setupCommands: ['npm install -g pnpm', 'apt-get install -y jq'], startCommand: 'pnpm dev &', envVars: { NODE_ENV: 'development' }, secrets: { NPM_TOKEN: 'x' },
      createdAt: isoAgo(day * 12), updatedAt: isoAgo(day * 2),
    }),
    base({
      id: 'env-py', name: 'Python 3.12', description: 'Python with uv', scope: 'private', createdBy: someone, updatedBy: someone,
      setupCommands: ['curl -LsSf https://astral.sh/uv/install.sh | sh', 'missing-python3.12 -m venv /opt/venv'], hadGoodBuild: false,
      createdAt: isoAgo(day * 5), updatedAt: isoAgo(day * 5),
    }),
    base({
      id: 'env-data', name: 'Data pipelines', description: 'Spark and dbt', scope: 'org', createdBy: someone, updatedBy: someone,
      setupCommands: ['pip install dbt-core'], createdAt: isoAgo(day * 40), updatedAt: isoAgo(day * 40),
    }),
    base({ id: 'env-base', name: 'Base image', description: '', scope: 'org', createdBy: someone, updatedBy: someone, createdAt: isoAgo(day * 60), updatedAt: isoAgo(day * 60) }),
  ];
  // Finished builds as of now: the seeds' logs are there from the start.
  for (const env of list) {
    if (!needsBuild(env)) continue;
    const { lines } = script(env);
    startBuild(env, DEFAULT_PACE_MS, Date.now() - (lines.length + 1) * DEFAULT_PACE_MS);
    env.buildState = undefined;
    settle(env);
  }
  return list;
}

function createStore() {
  return { environments: seed(), paceMs: DEFAULT_PACE_MS };
}

const stores = new WeakMap();
const storeFor = (ctx) => storeOf(stores, ctx, createStore);

const byUpdated = (a, b) => Date.parse(b.updatedAt) - Date.parse(a.updatedAt);

function text(body, field, { required = false, max = Infinity } = {}) {
  const value = body[field];
  if (value === undefined || value === null) {
    if (required) badInput(field, `${field} is required`);
    return undefined;
  }
  if (typeof value !== 'string') badInput(field, `${field} must be a text`);
  if (required && value.trim() === '') badInput(field, `${field} is required`);
  if (value.length > max) badInput(field, `${field} must contain ${max} characters or fewer`);
  return value;
}

/** Checks a create or update body; `patch` allows members to be missing. */
function readBody(body, store, current) {
  const patch = current !== null;
  const out = {};
  const name = text(body, 'name', { required: !patch, max: 100 });
  if (name !== undefined) {
    const trimmed = name.trim();
    if (trimmed === '') badInput('name', 'name is required');
    if (store.environments.some((e) => e !== current && e.name.toLowerCase() === trimmed.toLowerCase())) {
      fail(409, 'conflict', `An environment named “${trimmed}” already exists in your organization.`, { field: 'name' });
    }
    out.name = trimmed;
  }
  const description = text(body, 'description', { max: 2000 });
  if (description !== undefined) out.description = description.trim();
  if (body.scope !== undefined) {
    if (!SCOPES.includes(body.scope)) badInput('scope', 'scope must be private, team or org');
    out.scope = body.scope;
  }
  if (body.teamIds !== undefined) {
    if (!Array.isArray(body.teamIds) || !body.teamIds.every((t) => typeof t === 'string')) badInput('teamIds', 'teamIds must be a list of team ids');
    out.teamIds = body.teamIds;
  }
  const scope = out.scope ?? current?.scope ?? 'private';
  if (scope === 'team' && (out.teamIds ?? current?.teamIds ?? []).length === 0) badInput('teamIds', 'Select at least one team for team access.');
  if (scope !== 'team') out.teamIds = [];
  if (body.setupCommands !== undefined) {
    if (!Array.isArray(body.setupCommands) || !body.setupCommands.every((c) => typeof c === 'string')) badInput('setupCommands', 'setupCommands must be a list of texts');
    out.setupCommands = body.setupCommands.map((c) => c.trim()).filter((c) => c !== '');
  }
  if (body.startCommand !== undefined) {
    if (body.startCommand !== null && typeof body.startCommand !== 'string') badInput('startCommand', 'startCommand must be a text or null');
    out.startCommand = body.startCommand?.trim() || null;
  }
  if (body.envVars !== undefined) {
    if (typeof body.envVars !== 'object' || body.envVars === null || Array.isArray(body.envVars)) badInput('envVars', 'envVars must be an object');
    for (const [key, value] of Object.entries(body.envVars)) {
      if (!VARIABLE.test(key)) badInput('envVars', `Not a variable name: ${key}`);
      if (typeof value !== 'string') badInput('envVars', `${key} must be a text`);
    }
    out.envVars = body.envVars;
  }
  if (body.repositories !== undefined) {
    if (!Array.isArray(body.repositories)) badInput('repositories', 'repositories must be a list');
    if (body.repositories.length > 20) badInput('repositories', 'At most 20 repositories');
    const dirs = new Set();
    out.repositories = body.repositories.map((repo, i) => {
      if (typeof repo !== 'object' || repo === null || typeof repo.url !== 'string' || repo.url === '') badInput(`repositories[${i}].url`, 'Each repository needs a clone URL');
      if (typeof repo.dir !== 'string' || !FOLDER.test(repo.dir)) badInput(`repositories[${i}].dir`, 'Letters, digits, ".", "-" and "_" only.');
      if (dirs.has(repo.dir)) badInput(`repositories[${i}].dir`, `Another repository uses /${repo.dir}.`);
      dirs.add(repo.dir);
      const path = repo.url.replace(/\.git$/, '').replace(/^https?:\/\/[^/]+\//, '').replace(/^[^@]+@[^:]+:/, '');
      return {
        url: repo.url, path, dir: repo.dir, primary: repo.primary === true,
        ...(typeof repo.branch === 'string' && repo.branch !== '' ? { branch: repo.branch } : {}),
        ...(typeof repo.installCommand === 'string' && repo.installCommand !== '' ? { installCommand: repo.installCommand } : {}),
      };
    });
    if (out.repositories.length > 0 && !out.repositories.some((r) => r.primary)) out.repositories[0].primary = true;
  }
  return out;
}

async function environments(ctx, req, res, rest, url, store, caller) {
  const [id, sub, name] = rest;
  if (id === undefined) {
    if (req.method === 'GET') {
      const params = url.searchParams;
      const q = (params.get('q') ?? '').trim().toLowerCase();
      const status = params.get('status');
      const scope = params.get('scope');
      if (scope && !SCOPES.includes(scope)) fail(400, 'invalid_request', 'scope must be private, team or org');
      const list = store.environments.map((env) => (settle(env), env)).filter((env) =>
        (!q || env.name.toLowerCase().includes(q) || env.description.toLowerCase().includes(q))
        && (!status || env.status === status)
        && (!scope || env.scope === scope)
        && (params.get('mine') !== 'true' || env.createdBy.userId === caller.userId)).sort(byUpdated);
      const { items, nextCursor } = cursorPage(list, params, 50);
      return sendJson(res, 200, { environments: items.map(publicEnvironment), nextCursor });
    }
    if (req.method === 'POST') {
      const fields = readBody(await jsonBody(req), store, null);
      const now = nowIso();
      const env = {
        id: `env-${randomUUID().slice(0, 8)}`, description: '', scope: 'private', teamIds: [], repositories: [], setupCommands: [], startCommand: null, envVars: {},
        ...fields, secrets: {}, createdBy: caller, updatedBy: caller, createdAt: now, updatedAt: now, status: 'ready', hadGoodBuild: false,
      };
      if (needsBuild(env)) startBuild(env, store.paceMs);
      else env.hadGoodBuild = true;
      store.environments.push(env);
      return sendJson(res, 201, publicEnvironment(env));
    }
    return methodNotAllowed(req);
  }
  const index = store.environments.findIndex((e) => e.id === id);
  if (index < 0) return notFound('Environment');
  const env = store.environments[index];
  if (sub === undefined) {
    if (req.method === 'GET') return sendJson(res, 200, publicEnvironment(env));
    if (req.method === 'PATCH') {
      const fields = readBody(await jsonBody(req), store, env);
      const rebuild = (fields.setupCommands && JSON.stringify(fields.setupCommands) !== JSON.stringify(env.setupCommands))
        || (fields.repositories && JSON.stringify(fields.repositories) !== JSON.stringify(env.repositories));
      Object.assign(env, fields, { updatedBy: caller, updatedAt: nowIso() });
      if (rebuild && needsBuild(env)) {
        env.buildState = undefined;
        startBuild(env, store.paceMs);
      }
      return sendJson(res, 200, publicEnvironment(env));
    }
    if (req.method === 'DELETE') {
      store.environments.splice(index, 1);
      return noContent(res);
    }
    return methodNotAllowed(req);
  }
  if (sub === 'build' && rest.length === 2) {
    if (req.method !== 'POST') methodNotAllowed(req);
    await jsonBody(req);
    settle(env);
    if (env.status === 'pending' || env.status === 'building') fail(409, 'build_running', 'A build is already running.');
    env.buildState = undefined;
    startBuild(env, store.paceMs);
    return sendJson(res, 202, { ...publicEnvironment(env), build: buildOf(env) });
  }
  if (sub === 'build' && name === 'logs' && rest.length === 3) {
    if (req.method !== 'GET') methodNotAllowed(req);
    settle(env);
    if (!env.build) return sendJson(res, 200, { build: null, lines: [] });
    const sinceText = url.searchParams.get('since') ?? '';
    const since = /^\d+$/.test(sinceText) ? Number(sinceText) : Date.parse(sinceText) || 0;
    const lines = env.build.lines.slice(0, env.build.shown).map((line, i) => ({ at: new Date(env.build.startedAt + i * env.build.paceMs).toISOString(), ...line }))
      .filter((line) => Date.parse(line.at) > since);
    return sendJson(res, 200, { build: buildOf(env), lines });
  }
  if (sub === 'secrets' && name !== undefined && rest.length === 3) {
    if (!VARIABLE.test(name)) fail(400, 'invalid_input', `Not a variable name: ${name}`, { field: 'name' });
    if (req.method === 'PUT') {
      const body = await jsonBody(req);
      if (typeof body.value !== 'string' || body.value === '') badInput('value', 'Enter a value for the secret.');
      if (body.value.length > 32 * 1024) badInput('value', 'A secret holds at most 32 KiB.');
      env.secrets[name] = body.value;
      env.updatedAt = nowIso();
      return sendJson(res, 200, { name });
    }
    if (req.method === 'DELETE') {
      if (!(name in env.secrets)) return notFound('Secret');
      delete env.secrets[name];
      return noContent(res);
    }
    return methodNotAllowed(req);
  }
  return notFound('Route');
}

function buildOf(env) {
  if (!env.build) return null;
  return { id: env.build.id, state: env.buildState ?? 'pending', startedAt: new Date(env.build.startedAt).toISOString() };
}

function teams(req, res, url) {
  if (req.method !== 'GET') methodNotAllowed(req);
  const params = url.searchParams;
  const filter = (params.get('filter') ?? '').trim().toLowerCase();
  const found = TEAMS.filter((t) => t.name.toLowerCase().includes(filter));
  const page = intOf(params, 'page', 1, 1, 10000);
  const perPage = intOf(params, 'perPage', found.length || 1, 1, 100);
  const result = found.slice((page - 1) * perPage, page * perPage);
  return sendJson(res, 200, { result, count: found.length });
}

export async function handle(ctx, req, res, path, url) {
  const server = serverSegments(path);
  if (server && server[0] === 'organizations' && server[2] === 'teams' && server.length === 3) {
    await serve(ctx, 'teams', req, res, () => teams(req, res, url));
    return true;
  }
  const rest = apiSegments(path);
  if (!rest || rest[0] !== 'environments') return false;
  await serve(ctx, 'environments', req, res, (caller) => environments(ctx, req, res, rest.slice(1), url, storeFor(ctx), caller));
  return true;
}

/** POST /_test/environments {paceMs}: how fast builds play back. */
export async function handleTest(ctx, req, res, sub) {
  if (sub !== '/environments' || req.method !== 'POST') return false;
  const body = await controlBody(req);
  const store = storeFor(ctx);
  if (Number.isInteger(body.paceMs) && body.paceMs > 0) store.paceMs = body.paceMs;
  sendJson(res, 200, { paceMs: store.paceMs });
  return true;
}

