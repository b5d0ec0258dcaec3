// In-memory state that tests read and steer through /_test/: injected faults,
// received crash-report envelopes, per-key state of the 401-once route and
// request counters. Nothing here survives a restart.

const MAX_ENVELOPES = 200;

/** Fault targets and the request each one intercepts. */
export const FAULT_TARGETS = ['discovery', 'authorization', 'token', 'revocation', 'jwks', 'envelope', 'api'];

function emptyStats() {
  return {
    discovery: 0,
    authorization: 0,
    token: 0,
    grants: {},
    grantErrors: {},
    revocation: 0,
    introspection: 0,
    envelopes: 0,
    api: 0,
  };
}

export class TestState {
  constructor() {
    /** @type {Set<string>} fault targets that route modules declared */
    this.moduleTargets = new Set();
    /** @type {(() => void)[]} what route modules forget on /_test/reset */
    this.resetHooks = [];
    this.reset();
  }

  /** Lets a route module's requests be hit by faults under these target names. */
  addFaultTargets(targets) {
    for (const target of targets) this.moduleTargets.add(target);
  }

  /** Runs `hook` on every /_test/reset. */
  onReset(hook) {
    this.resetHooks.push(hook);
  }

  knownTargets() {
    return [...FAULT_TARGETS, ...this.moduleTargets];
  }

  reset() {
    for (const hook of this.resetHooks ?? []) hook();
    /** @type {Map<string, object>} target -> normalised fault */
    this.faults = new Map();
    /** @type {object[]} */
    this.envelopes = [];
    /** @type {Map<string, number>} key -> calls seen by /unauthorized-once */
    this.unauthorizedOnce = new Map();
    this.stats = emptyStats();
    /** @type {{ clientId: string | null, revoked: string[], status: number }[]} revocation requests */
    this.revocations = [];
    this.releaseHeld();
    /** @type {Set<() => void>} requests held by a fault, waiting for their release */
    this.held = new Set();
  }

  /** Resolves with true once the held request is released, or with false when it closed first. */
  hold(res) {
    return new Promise((resolve) => {
      const release = () => {
        this.held.delete(release);
        res.off?.('close', closed);
        resolve(true);
      };
      const closed = () => {
        this.held.delete(release);
        resolve(false);
      };
      this.held.add(release);
      res.once?.('close', closed);
    });
  }

  /** Lets every held request go on; how many there were. */
  releaseHeld() {
    const waiting = [...(this.held ?? [])];
    for (const release of waiting) release();
    return waiting.length;
  }

  /**
   * Merges faults: `{ token: "500", discovery: null, ... }`. A null, "" or
   * "none" value removes the target's fault. Throws on an unknown target or an
   * unusable value.
   */
  setFaults(input) {
    if (input === null || typeof input !== 'object' || Array.isArray(input)) {
      throw new Error('faults must be a JSON object');
    }
    const parsed = new Map();
    for (const [target, value] of Object.entries(input)) {
      if (!this.knownTargets().includes(target)) {
        throw new Error(`unknown fault target "${target}" (known: ${this.knownTargets().join(', ')})`);
      }
      parsed.set(target, normaliseFault(value));
    }
    for (const [target, fault] of parsed) {
      if (fault === null) this.faults.delete(target);
      else this.faults.set(target, fault);
    }
  }

  faultsJson() {
    return Object.fromEntries([...this.faults].map(([target, fault]) => [target, fault]));
  }

  /**
   * The fault to apply to one request of `target`, or null. Counts the use of
   * a fault limited by `times` and removes it when used up. A fault with
   * `method` or `path` hits only requests with that method and a path that
   * contains that text (`request` is {method, path}).
   */
  takeFault(target, request) {
    const fault = this.faults.get(target);
    if (!fault) return null;
    if (fault.method && request?.method !== fault.method) return null;
    if (fault.path && !(request?.path ?? '').includes(fault.path)) return null;
    if (fault.times !== null) {
      fault.times -= 1;
      if (fault.times <= 0) this.faults.delete(target);
    }
    return fault.held ? { ...fault, hold: (res) => this.hold(res) } : fault;
  }

  addEnvelope(envelope) {
    this.envelopes.push(envelope);
    if (this.envelopes.length > MAX_ENVELOPES) {
      this.envelopes.splice(0, this.envelopes.length - MAX_ENVELOPES);
    }
  }

  countGrant(grantType, ok) {
    const bucket = ok ? this.stats.grants : this.stats.grantErrors;
    const key = grantType ?? 'unknown';
    bucket[key] = (bucket[key] ?? 0) + 1;
  }
}

/**
 * Accepted forms:
 *   "500", "400", any status from 200 to 599 as text or number: answer with it
 *   "malformed": 200 with a body that is not JSON
 *   "slow": wait (default 30 s), then handle the request normally
 *   "hang": never answer
 *   "drop": close the connection without an answer
 *   { kind?, status?, body?, contentType?, delayMs?, times?, method?, path?, held? } for anything
 *   finer; a `held` request waits (after its delay) until POST /_test/faults/release, so a test
 *   can act while the request is known to be in flight, however slow the machine.
 */
function normaliseFault(value) {
  if (value === null || value === undefined || value === '' || value === 'none') return null;
  if (typeof value === 'string' || typeof value === 'number') {
    return normaliseFault({ kind: String(value) });
  }
  if (typeof value !== 'object' || Array.isArray(value)) {
    throw new Error('a fault is a string, a status number or an object');
  }
  let kind = value.kind !== undefined ? String(value.kind) : undefined;
  let status = value.status !== undefined ? Number(value.status) : undefined;
  if (kind !== undefined && /^\d{3}$/.test(kind)) {
    status = Number(kind);
    kind = 'status';
  }
  if (kind === undefined) kind = status !== undefined ? 'status' : 'slow';
  if (!['status', 'malformed', 'slow', 'hang', 'drop'].includes(kind)) {
    throw new Error(`unknown fault kind "${kind}"`);
  }
  if (kind === 'status' && !(Number.isInteger(status) && status >= 200 && status <= 599)) {
    throw new Error('a status fault needs a status from 200 to 599');
  }
  const delayMs = value.delayMs !== undefined ? Number(value.delayMs) : (kind === 'slow' ? 30000 : 0);
  if (!Number.isFinite(delayMs) || delayMs < 0) throw new Error('delayMs must be a number >= 0');
  const times = value.times !== undefined ? Number(value.times) : null;
  if (times !== null && !(Number.isInteger(times) && times > 0)) throw new Error('times must be a positive integer');
  if (value.method !== undefined && typeof value.method !== 'string') throw new Error('method must be a text');
  if (value.path !== undefined && typeof value.path !== 'string') throw new Error('path must be a text');
  if (value.held !== undefined && typeof value.held !== 'boolean') throw new Error('held must be true or false');
  return {
    kind,
    status: kind === 'status' ? status : undefined,
    body: value.body,
    contentType: value.contentType,
    delayMs,
    times,
    ...(value.method ? { method: value.method.toUpperCase() } : {}),
    ...(value.path ? { path: value.path } : {}),
    ...(value.held ? { held: true } : {}),
  };
}
