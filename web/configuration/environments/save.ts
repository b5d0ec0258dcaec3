import { bodyOf, formOf, type EnvironmentForm } from './form';
import { environmentErrorMessage, normaliseEnvironment, type Environment } from './model';
import { newRow, type VariableRow } from './variables';

export interface SaveApi {
  create(body: unknown): Promise<unknown>;
  update(id: string, patch: unknown): Promise<unknown>;
  setSecret(id: string, name: string, value: string): Promise<unknown>;
  deleteSecret(id: string, name: string): Promise<unknown>;
}

export type SaveOutcome =
  | { kind: 'failed'; message: string }
  /** Everything saved: open the detail page. */
  | { kind: 'saved'; environment: Environment }
  /** Saved, but not every secret: stay on (or move to) the edit page with what is left to do. */
  | { kind: 'partial'; environment: Environment; message: string; form: EnvironmentForm };

/**
 * Saves the environment, then its secrets: first the stored ones marked for
 * removal are deleted, then every secret with a name and a value is set.
 */
export async function saveEnvironment(api: SaveApi, form: EnvironmentForm, existingId: string | null): Promise<SaveOutcome> {
  let environment: Environment | null;
  try {
    const answer = existingId === null ? await api.create(bodyOf(form)) : await api.update(existingId, bodyOf(form));
    environment = normaliseEnvironment(answer);
    if (!environment) throw new Error('The service answered without the environment.');
  } catch (error) {
    return { kind: 'failed', message: environmentErrorMessage(error, existingId === null ? 'Environment could not be created.' : 'Environment could not be updated.') };
  }
  const id = environment.id;
  const failures: string[] = [];
  const failedRemovals = new Set<string>();
  const failedValues = new Map<string, string>();
  for (const row of form.variables) {
    if (!(row.stored && row.removed)) continue;
    const name = row.name.trim();
    try {
      await api.deleteSecret(id, name);
    } catch (error) {
      failures.push(`${name}: ${environmentErrorMessage(error, 'not removed')}`);
      failedRemovals.add(name);
    }
  }
  for (const row of form.variables) {
    const name = row.name.trim();
    if (!row.secret || row.removed || name === '' || row.value === '') continue;
    try {
      await api.setSecret(id, name, row.value);
    } catch (error) {
      failures.push(`${name}: ${environmentErrorMessage(error, 'not saved')}`);
      failedValues.set(name, row.value);
    }
  }
  if (failures.length === 0) return { kind: 'saved', environment };

  // What the service holds now, plus what is still to be done.
  const stored = new Set(environment.secretNames);
  for (const row of form.variables) {
    const name = row.name.trim();
    if (row.secret && !row.removed && name !== '' && row.value !== '' && !failedValues.has(name)) stored.add(name);
    if (row.stored && row.removed && !failedRemovals.has(name)) stored.delete(name);
  }
  const next = formOf({ ...environment, secretNames: [...stored] });
  const variables: VariableRow[] = next.variables.filter((row) => row.name !== '' || row.stored).map((row) =>
    row.stored ? { ...row, value: failedValues.get(row.name) ?? '', removed: failedRemovals.has(row.name) } : row,
  );
  for (const [name, value] of failedValues) {
    if (!stored.has(name)) variables.push(newRow({ name, value, secret: true }));
  }
  return {
    kind: 'partial',
    environment,
    message: `Saved, but some secrets were not: ${failures.join('; ')}`,
    form: { ...next, variables: variables.length > 0 ? variables : [newRow()] },
  };
}
