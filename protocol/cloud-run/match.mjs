// The fixtures' pattern language (see README.md): match(pattern, value)
// returns null when the value matches, else the path and the reason of the
// first mismatch. `bindings` collects $bind:NAME values and serves $eq:NAME.

const ISO = /^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z$/;

function scalar(kind, value) {
  switch (kind) {
    case 'any': return true;
    case 'string': return typeof value === 'string';
    case 'number': return typeof value === 'number' && Number.isFinite(value);
    case 'integer': return Number.isInteger(value);
    case 'boolean': return typeof value === 'boolean';
    case 'iso': return typeof value === 'string' && ISO.test(value);
    default: return undefined;
  }
}

export function match(pattern, value, bindings = new Map(), path = '$') {
  if (typeof pattern === 'string' && pattern.startsWith('$')) {
    const rule = pattern.slice(1);
    if (rule.startsWith('optional:')) return match(rule.slice('optional:'.length), value, bindings, path);
    if (rule.startsWith('bind:')) {
      bindings.set(rule.slice(5), value);
      return null;
    }
    if (rule.startsWith('eq:')) {
      const name = rule.slice(3);
      return JSON.stringify(bindings.get(name)) === JSON.stringify(value) ? null : `${path}: expected the value of ${name}`;
    }
    const kinds = rule.split('|');
    if (kinds.every((kind) => kind === 'null' || scalar(kind, null) !== undefined)) {
      const ok = kinds.some((kind) => (kind === 'null' ? value === null : scalar(kind, value)));
      return ok ? null : `${path}: expected ${pattern}, got ${JSON.stringify(value)}`;
    }
  }
  if (Array.isArray(pattern)) {
    if (!Array.isArray(value)) return `${path}: expected a list`;
    if (pattern[0] === '$each') {
      for (let i = 0; i < value.length; i += 1) {
        const miss = match(pattern[1], value[i], bindings, `${path}[${i}]`);
        if (miss) return miss;
      }
      return null;
    }
    if (pattern.length !== value.length) return `${path}: expected ${pattern.length} items, got ${value.length}`;
    for (let i = 0; i < pattern.length; i += 1) {
      const miss = match(pattern[i], value[i], bindings, `${path}[${i}]`);
      if (miss) return miss;
    }
    return null;
  }
  if (pattern !== null && typeof pattern === 'object') {
    if (value === null || typeof value !== 'object' || Array.isArray(value)) return `${path}: expected an object`;
    for (const key of Object.keys(value)) {
      if (!Object.hasOwn(pattern, key)) return `${path}.${key}: not in the fixture`;
    }
    for (const [key, member] of Object.entries(pattern)) {
      if (!Object.hasOwn(value, key)) {
        if (typeof member === 'string' && member.startsWith('$optional:')) continue;
        return `${path}.${key}: missing`;
      }
      const miss = match(member, value[key], bindings, `${path}.${key}`);
      if (miss) return miss;
    }
    return null;
  }
  return Object.is(pattern, value) ? null : `${path}: expected ${JSON.stringify(pattern)}, got ${JSON.stringify(value)}`;
}

/** The fixture among `fixtures` ({name: {method, data}}) that an envelope's method and data match, or null. */
export function matchingEvent(fixtures, method, data) {
  for (const [name, fixture] of Object.entries(fixtures)) {
    if (fixture.method === method && match(fixture.data, data) === null) return name;
  }
  return null;
}
