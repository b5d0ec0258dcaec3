/// <reference types="node" />
// The run count of property tests (fast-check). The usual count keeps the suite fast; a longer
// fuzz run sets VANTORELLE_PROPERTY_RUNS to a larger count for every property at once. The seed
// is fast-check's random one; a failure prints it, and VANTORELLE_PROPERTY_SEED replays it (the
// case found then becomes a fixed example beside the property).

function fromEnvironment(name: string): number | undefined {
  const value = process.env[name]?.trim();
  if (!value) return undefined;
  const number = Number(value);
  if (!Number.isSafeInteger(number)) throw new Error(`${name} must be an integer, not "${value}"`);
  return number;
}

/** fast-check's parameters for a property whose usual run count is `usual`. */
export function propertyRuns(usual: number): { numRuns: number; seed?: number } {
  const runs = fromEnvironment('VANTORELLE_PROPERTY_RUNS');
  if (runs !== undefined && runs < 1) throw new Error('VANTORELLE_PROPERTY_RUNS must be at least 1');
  const seed = fromEnvironment('VANTORELLE_PROPERTY_SEED');
  return { numRuns: runs ?? usual, ...(seed === undefined ? {} : { seed }) };
}
