/** One row of the variables and secrets list of the editor. */
export interface VariableRow {
  id: string;
  name: string;
  value: string;
  secret: boolean;
  /** A secret that exists on the service; its value never reaches the page. */
  stored: boolean;
  /** A stored secret marked for removal on save. */
  removed: boolean;
}

export const VARIABLE_NAME = /^[A-Za-z_][A-Za-z0-9_]{0,127}$/;
const SECRET_LOOKING = /TOKEN|SECRET|PASSWORD|PASSWD|PRIVATE|API_?KEY|CREDENTIAL/i;

export const isVariableName = (name: string) => VARIABLE_NAME.test(name);
export const looksSecret = (name: string) => SECRET_LOOKING.test(name);

let counter = 0;
export const newRowId = () => `var-${String(++counter)}`;

export function newRow(fields: Partial<Omit<VariableRow, 'id'>> = {}): VariableRow {
  return { id: newRowId(), name: '', value: '', secret: false, stored: false, removed: false, ...fields };
}

/** The rows a saved environment opens with: its variables, then its stored secrets. */
export function rowsOf(envVars: Record<string, string>, secretNames: readonly string[]): VariableRow[] {
  return [
    ...Object.entries(envVars).map(([name, value]) => newRow({ name, value })),
    ...secretNames.map((name) => newRow({ name, secret: true, stored: true })),
  ];
}

/** Typing a name: a new, empty, plain row whose name looks secret becomes a secret. */
export function renameRow(row: VariableRow, name: string): VariableRow {
  if (row.stored) return row;
  const secret = row.secret || (row.value === '' && looksSecret(name));
  return { ...row, name, secret };
}

export interface PastedVariable {
  name: string;
  value: string;
}

function unquote(value: string): string {
  if (value.length >= 2) {
    const first = value[0];
    if ((first === '"' || first === "'") && value.endsWith(first)) return value.slice(1, -1);
  }
  return value;
}

/** The variables of pasted ".env" text. */
export function parseDotEnv(text: string): PastedVariable[] {
  const pasted: PastedVariable[] = [];
  for (const raw of text.split(/\r?\n|\r/)) {
    let line = raw.trim();
    if (line.startsWith('export ')) line = line.slice('export '.length).trim();
    if (line === '' || line.startsWith('#')) continue;
    const eq = line.indexOf('=');
    if (eq < 0) {
      pasted.push({ name: line.trim(), value: '' });
      continue;
    }
    pasted.push({ name: line.slice(0, eq).trim(), value: unquote(line.slice(eq + 1).trim()) });
  }
  return pasted;
}

/**
 * Pasted variables into the rows: a name that matches a row replaces its
 * value (and keeps it), the others are appended, secret-looking ones as
 * secrets. Blank rows make way for what is pasted.
 */
export function pasteRows(rows: readonly VariableRow[], pasted: readonly PastedVariable[]): VariableRow[] {
  const next = rows.filter((row) => row.stored || row.name.trim() !== '' || row.value !== '');
  for (const { name, value } of pasted) {
    const at = next.findIndex((row) => row.name.trim() === name);
    const known = next[at];
    if (known) {
      next[at] = { ...known, value, removed: false };
    } else {
      next.push(newRow({ name, value, secret: looksSecret(name) }));
    }
  }
  return next;
}

/** The rows that count: not removed, with a name or a value. */
const counted = (rows: readonly VariableRow[]) => rows.filter((row) => !row.removed && (row.name.trim() !== '' || row.value !== ''));

/** Every problem of the rows, in row order. */
export function variableErrors(rows: readonly VariableRow[]): string[] {
  const errors: string[] = [];
  const seen = new Set<string>();
  const reported = new Set<string>();
  for (const row of counted(rows)) {
    const name = row.name.trim();
    if (!isVariableName(name)) {
      errors.push(`Not a variable name: ${name === '' ? '(empty)' : name} (letters, digits and _; not starting with a digit).`);
    } else if (seen.has(name)) {
      if (!reported.has(name)) errors.push(`${name} is listed twice.`);
      reported.add(name);
    } else if (row.secret && !row.stored && row.value === '') {
      errors.push(`Enter a value for the secret ${name}.`);
    }
    seen.add(name);
  }
  return errors;
}

/** The plain variables as the service stores them. */
export function envVarsOf(rows: readonly VariableRow[]): Record<string, string> {
  const vars: Record<string, string> = {};
  for (const row of rows) {
    const name = row.name.trim();
    if (!row.secret && !row.removed && name !== '') vars[name] = row.value;
  }
  return vars;
}
