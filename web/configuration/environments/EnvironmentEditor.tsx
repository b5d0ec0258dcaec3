import { CheckCircle2Icon, CircleIcon, ClipboardPasteIcon, KeyRoundIcon, PlusIcon, StarIcon, Trash2Icon, UndoIcon, UsersIcon } from 'lucide-react';
import { useEffect, useState, type ReactNode } from 'react';
import { Link, useNavigate } from 'react-router';
import {
  Button,
  cn,
  Dialog,
  DialogContent,
  DialogDescription,
  DialogFooter,
  DialogHeader,
  DialogTitle,
  environmentsApi,
  Input,
  Skeleton,
  Spinner,
  Switch,
  resetAtSessionEnd,
  Tooltip,
  useAuth,
  useCachedResource,
} from '../../shell';
import { connectionHost, type Connection } from '../shared/connections';
import { gitProvider } from '../shared/gitProviders';
import { integrationsApi } from '../integrations/integrationsApi';
import { CONNECTIONS_KEY, environmentKey, forgetEnvironment, teamsKey } from './cacheKeys';
import { ProviderIcon } from '../shared/ProviderIcon';
import { BranchPicker } from '../shared/BranchPicker';
import { repoPathOf } from '../shared/repositoriesApi';
import { RepositoryPicker } from '../shared/RepositoryPicker';
import { Field, InlineError, LoadError, Textarea } from '../../shell/ui';
import { EditorFooter, Screen, ScreenHeader } from '../shared/screen';
import { useShown } from '../shared/shown';
import { useDebounced } from '../shared/timers';
import { BackToList } from './EnvironmentDetail';
import {
  addRepository, appendSetupLine, connectionFor, emptyForm, firstFailingSection, folderErrors, footerText, formOf, makePrimary, removeRepository, SETUP_SNIPPETS, setupCommandsOf, validate,
  type EditorSection, type EnvironmentForm, type FormErrors, type RepositoryRow,
} from './form';
import { canManage, environmentErrorMessage, LIMITS, normaliseEnvironment, type Environment, type EnvironmentScope } from './model';
import { saveEnvironment } from './save';
import { newRow, parseDotEnv, pasteRows, renameRow, variableErrors, type VariableRow } from './variables';

const SECTIONS: { id: EditorSection; title: string }[] = [
  { id: 'basics', title: 'Basics' },
  { id: 'repositories', title: 'Repositories' },
  { id: 'setup', title: 'Setup' },
  { id: 'variables', title: 'Variables & secrets' },
  { id: 'access', title: 'Access' },
];

const BASE_IMAGE_HINT =
  'Tasks start from the Vantorelle base image (Ubuntu 22.04 with Node.js 22, Python 3, git and Playwright). Install what else your repositories need here; their own installs go in each repository\u2019s install command.';

const detailPath = (id: string) => `/agent/environments/${encodeURIComponent(id)}`;

async function loadForEditing(id: string): Promise<Environment> {
  const env = normaliseEnvironment(await environmentsApi.get(id));
  if (!env) throw new Error('Environment could not be loaded for editing.');
  return env;
}

/**
 * What a create whose secrets were not all saved hands to the new environment's edit page: the
 * form with the rows still to save, values and all, and the notice. It is held in memory and not in
 * the address's history state, which a browser may keep: secret values live in the page only
 * between typing and saving.
 */
const handedOver = resetAtSessionEnd(new Map<string, { form: EnvironmentForm; message: string }>(), (forms) => forms.clear());

/** Creates an environment, or edits one the user may manage. */
export function EnvironmentEditor({ environmentId }: { environmentId: string | null }) {
  const navigate = useNavigate();
  const { user } = useAuth();
  const [handed] = useState(() => (environmentId === null ? undefined : handedOver.get(environmentId)));
  useEffect(() => {
    if (environmentId !== null) handedOver.delete(environmentId);
  }, [environmentId]);
  const loaded = useCachedResource(environmentId === null ? null : environmentKey(environmentId), () => loadForEditing(environmentId ?? ''));
  const connections = useCachedResource(CONNECTIONS_KEY, async (signal) => (await integrationsApi.listConnections(signal)).filter((c) => c.isActive));
  const env = loaded.data;
  const allowed = env === undefined || canManage(env, user);

  useEffect(() => {
    if (env && !allowed) void navigate(detailPath(env.id), { replace: true });
  }, [env, allowed, navigate]);

  if (environmentId !== null && env === undefined) {
    return (
      <Screen width="wide">
        <BackToList />
        {loaded.error !== null ? (
          <LoadError title="Environment could not be opened" message={environmentErrorMessage(loaded.error, 'Environment could not be loaded for editing.')} onRetry={loaded.reload} />
        ) : (
          <div aria-label="Loading environment" aria-busy className="flex flex-col gap-3">
            <Skeleton className="h-8 w-72" />
            <Skeleton className="h-96 rounded-xl" />
          </div>
        )}
      </Screen>
    );
  }
  if (!allowed) return null;
  return (
    <EditorForm
      environment={env ?? null}
      connections={connections.data ?? []}
      connectionsLoading={connections.loading}
      initialForm={handed?.form ?? null}
      initialMessage={handed?.message ?? null}
      organizationId={typeof user?.organizationId === 'string' ? user.organizationId : null}
    />
  );
}

interface EditorFormProps {
  environment: Environment | null;
  connections: Connection[];
  connectionsLoading: boolean;
  /** The form to open on instead of the environment's: what its create left to save. */
  initialForm: EnvironmentForm | null;
  initialMessage: string | null;
  organizationId: string | null;
}

function EditorForm({ environment, connections, connectionsLoading, initialForm, initialMessage, organizationId }: EditorFormProps) {
  const navigate = useNavigate();
  const mode = environment === null ? 'create' : 'edit';
  const [form, setForm] = useState<EnvironmentForm>(() => initialForm ?? (environment ? formOf(environment) : emptyForm()));
  // The form opens on the environment as it was kept; the service's newer answer replaces it
  // until the user changes something, and never the user's changes (nor a form handed over).
  const [given, setGiven] = useState(environment);
  const [touched, setTouched] = useState(initialForm !== null);
  if (environment !== given) {
    setGiven(environment);
    if (environment && !touched) setForm(formOf(environment));
  }
  const [errors, setErrors] = useState<FormErrors | null>(null);
  const [saving, setSaving] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const [message, setMessage] = useState<string | null>(initialMessage);
  // A save that answers after the user left the editor does not take them away from where they went.
  const shown = useShown();
  const update = (patch: Partial<EnvironmentForm>) => {
    setForm((current) => ({ ...current, ...patch }));
    setTouched(true);
    if (errors) setErrors(validate({ ...form, ...patch }));
  };

  const done: Record<EditorSection, boolean> = {
    basics: form.name.trim() !== '' && form.name.trim().length <= LIMITS.name,
    repositories: form.repositories.length > 0 && folderErrors(form.repositories).every((e) => e === null),
    setup: setupCommandsOf(form.setupScript).length > 0 || form.startCommand.trim() !== '',
    variables: form.variables.some((row) => !row.removed && row.name.trim() !== '') && variableErrors(form.variables).length === 0,
    access: form.scope !== 'team' || form.teamIds.length > 0,
  };

  async function save() {
    if (saving) return;
    const found = validate(form);
    const first = firstFailingSection(found);
    if (first !== null) {
      setErrors(found);
      setProblem('Complete the required fields before saving.');
      scrollToSection(first);
      return;
    }
    setErrors(null);
    setProblem(null);
    setMessage(null);
    setSaving(true);
    const outcome = await saveEnvironment(environmentsApi, form, environment?.id ?? null);
    setSaving(false);
    switch (outcome.kind) {
      case 'failed':
        setProblem(outcome.message);
        return;
      case 'saved':
        // The environment's page and the lists load it again, whether or not the user is still here.
        forgetEnvironment(outcome.environment.id);
        if (shown.current) void navigate(detailPath(outcome.environment.id));
        return;
      case 'partial':
        forgetEnvironment(outcome.environment.id);
        if (environment === null) {
          // Nobody is left to take the rows still to save: their values are not kept.
          if (!shown.current) return;
          // The new environment's edit page goes on with the rows still to save, and their values.
          handedOver.set(outcome.environment.id, { form: outcome.form, message: outcome.message });
          void navigate(`${detailPath(outcome.environment.id)}/edit`, { replace: true });
          return;
        }
        setForm(outcome.form);
        setMessage(outcome.message);
        return;
    }
  }

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto grid w-full max-w-6xl gap-10 px-6 py-8 sm:px-10 lg:grid-cols-[11rem_1fr]">
          <nav aria-label="Sections" className="hidden lg:block">
            <ol className="sticky top-8 flex flex-col gap-1">
              {SECTIONS.map((section) => (
                <li key={section.id}>
                  <button
                    type="button"
                    onClick={() => scrollToSection(section.id)}
                    className="flex w-full items-center gap-2 rounded-md px-2 py-1.5 text-left text-[13px] text-muted-foreground outline-none hover:bg-accent hover:text-foreground focus-visible:ring-2 focus-visible:ring-ring/60"
                  >
                    {done[section.id] ? (
                      <CheckCircle2Icon className="size-3.5 text-emerald-600 dark:text-emerald-400" aria-label="Done" />
                    ) : (
                      <CircleIcon className="size-3.5" aria-hidden />
                    )}
                    {section.title}
                  </button>
                </li>
              ))}
            </ol>
          </nav>
          <div className="flex min-w-0 flex-col gap-10">
            <ScreenHeader
              back={<BackToList to={environment ? detailPath(environment.id) : '/agent/environments'} label={environment ? environment.name : 'Environments'} />}
              title={environment ? 'Edit environment' : 'Create environment'}
              description="Repositories to clone, a setup script built once into a snapshot, variables and secrets, and who may use it."
            />
            {message && (
              <div role="alert" className="rounded-lg border border-amber-500/30 bg-amber-500/5 px-3.5 py-2.5 text-[13px]">
                {message}
              </div>
            )}
            <EditorSectionBlock id="basics" number={1} title="Basics">
              <Field label="Name" htmlFor="env-name" hint="Unique in your organization." error={errors?.name}>
                <Input id="env-name" value={form.name} maxLength={LIMITS.name} aria-invalid={errors?.name !== undefined} onChange={(event) => update({ name: event.target.value })} />
              </Field>
              <Field label="Description" htmlFor="env-description">
                <Textarea id="env-description" rows={2} value={form.description} maxLength={LIMITS.description} onChange={(event) => update({ description: event.target.value })} />
              </Field>
            </EditorSectionBlock>

            <EditorSectionBlock id="repositories" number={2} title="Repositories" description="Cloned into folders under /workspace; the primary one is where tasks start.">
              <RepositoriesEditor rows={form.repositories} connections={connections} connectionsLoading={connectionsLoading} onChange={(repositories) => update({ repositories })} />
              <InlineError>{errors?.repositories}</InlineError>
            </EditorSectionBlock>

            <EditorSectionBlock id="setup" number={3} title="Setup" description={BASE_IMAGE_HINT}>
              <Field label="Setup script" htmlFor="env-setup" hint="Runs as root in /workspace, one command per line, in order; the build stops at the first that fails.">
                <Textarea id="env-setup" rows={6} spellCheck={false} className="font-mono text-[12px]" value={form.setupScript} onChange={(event) => update({ setupScript: event.target.value })} />
              </Field>
              <div className="flex flex-wrap items-center gap-1.5">
                <span className="text-[12px] text-muted-foreground">Add:</span>
                {SETUP_SNIPPETS.map((snippet) => (
                  <Button
                    key={snippet.label}
                    variant="outline"
                    size="xs"
                    disabled={setupCommandsOf(form.setupScript).includes(snippet.line)}
                    onClick={() => update({ setupScript: appendSetupLine(form.setupScript, snippet.line) })}
                  >
                    {snippet.label}
                  </Button>
                ))}
              </div>
              <Field label="Start command" htmlFor="env-start" hint="Runs once in each new task's workspace, after the repositories are ready. Use it for services the agent needs running.">
                <Input id="env-start" className="font-mono text-[12px]" value={form.startCommand} onChange={(event) => update({ startCommand: event.target.value })} />
              </Field>
            </EditorSectionBlock>

            <EditorSectionBlock id="variables" number={4} title="Variables & secrets" description="Variables are stored as they are; secret values are encrypted and never shown again.">
              <VariablesEditor rows={form.variables} onChange={(variables) => update({ variables })} />
              <InlineError>{errors?.variables}</InlineError>
            </EditorSectionBlock>

            <EditorSectionBlock id="access" number={5} title="Access">
              <AccessEditor scope={form.scope} teamIds={form.teamIds} organizationId={organizationId} onChange={(scope, teamIds) => update({ scope, teamIds })} />
              <InlineError>{errors?.access}</InlineError>
            </EditorSectionBlock>
          </div>
        </div>
      </div>
      <EditorFooter width="wide" status={problem ? <p role="alert" className="text-destructive">{problem}</p> : <p className="text-muted-foreground">{footerText(form, mode)}</p>}>
        <div className="flex gap-2">
          <Button variant="outline" disabled={saving} onClick={() => void navigate(environment ? detailPath(environment.id) : '/agent/environments')}>
            Cancel
          </Button>
          <Button disabled={saving} onClick={() => void save()}>
            {saving ? 'Saving…' : mode === 'create' ? 'Create environment' : 'Save changes'}
          </Button>
        </div>
      </EditorFooter>
    </div>
  );
}

const sectionId = (id: EditorSection) => `environment-section-${id}`;
const scrollToSection = (id: EditorSection) => document.getElementById(sectionId(id))?.scrollIntoView({ behavior: 'smooth', block: 'start' });

function EditorSectionBlock({ id, number, title, description, children }: { id: EditorSection; number: number; title: string; description?: string; children: ReactNode }) {
  return (
    <section id={sectionId(id)} aria-label={title} className="scroll-mt-6">
      <div className="mb-4 flex items-baseline gap-3">
        <span className="text-[12px] font-semibold text-muted-foreground tabular-nums">{String(number).padStart(2, '0')}</span>
        <div>
          <h2 className="text-[15px] font-semibold">{title}</h2>
          {description && <p className="mt-0.5 max-w-2xl text-[13px] text-muted-foreground">{description}</p>}
        </div>
      </div>
      <div className="flex flex-col gap-4 pl-8">{children}</div>
    </section>
  );
}

function RepositoriesEditor({ rows, connections, connectionsLoading, onChange }: { rows: RepositoryRow[]; connections: Connection[]; connectionsLoading: boolean; onChange(rows: RepositoryRow[]): void }) {
  const [picking, setPicking] = useState(false);
  const errors = folderErrors(rows);
  const patch = (id: string, change: Partial<RepositoryRow>) => onChange(rows.map((row) => (row.id === id ? { ...row, ...change } : row)));
  if (connectionsLoading && rows.length === 0) return <Skeleton className="h-10 w-60" />;
  return (
    <div className="flex flex-col gap-3">
      {rows.length > 0 && (
        <ul className="flex flex-col gap-2">
          {rows.map((row, i) => {
            const connection = connectionFor(row.url, connections);
            return (
              <li key={row.id} className="rounded-lg border border-border p-3">
                <div className="flex flex-wrap items-center gap-2">
                  <Button
                    variant="ghost"
                    size="icon-xs"
                    aria-label={row.primary ? `${row.path} is the primary repository` : `Make ${row.path} primary`}
                    aria-pressed={row.primary}
                    onClick={() => onChange(makePrimary(rows, row.id))}
                  >
                    <StarIcon aria-hidden className={cn(row.primary ? 'fill-amber-400 text-amber-500' : 'text-muted-foreground')} />
                  </Button>
                  <span className="text-[13px] font-medium">{row.path}</span>
                  <span className="flex items-center gap-1.5 text-[12px] text-muted-foreground">
                    {connection ? (
                      <>
                        <ProviderIcon provider={connection.provider} size="sm" />
                        {`${gitProvider(connection.provider).label} · ${connectionHost(connection)}`}
                      </>
                    ) : (
                      <span className="text-amber-700 dark:text-amber-300">No connection reaches this host</span>
                    )}
                  </span>
                  <span className="ml-auto flex items-center gap-2">
                    <BranchPicker connection={connection} repo={repoPathOf(row.url)} value={row.ref} defaultBranch={row.defaultBranch} onChange={(ref) => patch(row.id, { ref })} />
                    <Button variant="ghost" size="icon-sm" aria-label={`Remove ${row.path}`} onClick={() => onChange(removeRepository(rows, row.id))}>
                      <Trash2Icon aria-hidden />
                    </Button>
                  </span>
                </div>
                <div className="mt-3 grid gap-3 sm:grid-cols-[14rem_1fr]">
                  <Field label="Folder" htmlFor={`dir-${row.id}`} error={errors[i]}>
                    <div className="flex items-center rounded-md border border-input bg-background shadow-xs focus-within:border-ring focus-within:ring-2 focus-within:ring-ring/40">
                      <span className="pl-2.5 font-mono text-[12px] text-muted-foreground">/workspace/</span>
                      <input id={`dir-${row.id}`} className="h-8 min-w-0 flex-1 bg-transparent pr-2.5 font-mono text-[12px] outline-none" value={row.dir} aria-invalid={errors[i] !== null} onChange={(event) => patch(row.id, { dir: event.target.value })} />
                    </div>
                  </Field>
                  <Field label="Install command (optional)" htmlFor={`install-${row.id}`} hint={`Runs in /workspace/${row.dir.trim() || '…'} when the environment is built.`}>
                    <Input id={`install-${row.id}`} className="font-mono text-[12px]" placeholder="npm ci" value={row.installCommand} onChange={(event) => patch(row.id, { installCommand: event.target.value })} />
                  </Field>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {connections.length === 0 && !connectionsLoading ? (
        <p className="text-[13px] text-muted-foreground">
          Connect a git provider to add repositories.{' '}
          <Link to="/agent/integrations" className="font-medium text-foreground underline-offset-4 hover:underline">
            Integrations
          </Link>
        </p>
      ) : (
        <div className="flex items-center gap-3">
          <Button variant="outline" size="sm" onClick={() => setPicking(true)} disabled={connections.length === 0}>
            <PlusIcon aria-hidden />
            Add repositories…
          </Button>
          <span className="text-[12px] text-muted-foreground">{`${String(rows.length)} of ${String(LIMITS.repositories)}`}</span>
        </div>
      )}
      <Dialog open={picking} onOpenChange={setPicking}>
        <DialogContent className="flex max-h-[80vh] max-w-lg flex-col">
          <DialogHeader>
            <DialogTitle>Add repositories</DialogTitle>
            <DialogDescription>Choose the repositories this environment clones.</DialogDescription>
          </DialogHeader>
          {picking && (
            <RepositoryPicker
              connections={connections}
              max={LIMITS.repositories}
              chosen={rows.length}
              maxNote="Up to 20 repositories"
              isSelected={(repo) => rows.some((row) => row.url === repo.cloneUrl)}
              onToggle={(repo) => {
                const existing = rows.find((row) => row.url === repo.cloneUrl);
                onChange(existing ? removeRepository(rows, existing.id) : addRepository(rows, repo));
              }}
            />
          )}
          <DialogFooter>
            <Button onClick={() => setPicking(false)}>Done</Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </div>
  );
}

function VariablesEditor({ rows, onChange }: { rows: VariableRow[]; onChange(rows: VariableRow[]): void }) {
  const [pasting, setPasting] = useState(false);
  const [pasted, setPasted] = useState('');
  const patch = (id: string, change: (row: VariableRow) => VariableRow) => onChange(rows.map((row) => (row.id === id ? change(row) : row)));
  return (
    <>
      <div className="flex flex-col gap-2">
        {rows.length > 0 && (
          <div className="hidden grid-cols-[1fr_1.4fr_4.5rem_2rem] gap-2 px-0.5 text-[12px] font-medium text-muted-foreground sm:grid">
            <span>Name</span>
            <span>Value</span>
            <span>Secret</span>
            <span />
          </div>
        )}
        {rows.map((row) => (
          <div key={row.id} className={cn('grid grid-cols-[1fr_1.4fr_4.5rem_2rem] items-center gap-2', row.removed && 'opacity-60')}>
            <Input
              aria-label="Variable name"
              className="font-mono text-[12px]"
              value={row.name}
              readOnly={row.stored}
              placeholder="NAME"
              onChange={(event) => patch(row.id, (r) => renameRow(r, event.target.value))}
            />
            {row.removed ? (
              <span className="flex items-center gap-2 text-[12px] text-muted-foreground">
                Removed on save
                <Button variant="ghost" size="xs" onClick={() => patch(row.id, (r) => ({ ...r, removed: false }))}>
                  <UndoIcon aria-hidden />
                  Keep
                </Button>
              </span>
            ) : (
              <Input
                aria-label={`Value of ${row.name || 'the variable'}`}
                className="font-mono text-[12px]"
                type={row.secret ? 'password' : 'text'}
                autoComplete="off"
                value={row.value}
                placeholder={row.stored ? 'Stored · enter a value to replace it' : row.secret ? 'Secret value' : 'value'}
                onChange={(event) => patch(row.id, (r) => ({ ...r, value: event.target.value }))}
              />
            )}
            {row.stored ? (
              <Tooltip content="A stored secret stays a secret">
                <span className="flex items-center gap-1.5" title="A stored secret stays a secret">
                  <Switch checked disabled aria-label={`${row.name} is a secret`} />
                  <KeyRoundIcon className="size-3.5 text-amber-600 dark:text-amber-400" aria-hidden />
                </span>
              </Tooltip>
            ) : (
              <Switch checked={row.secret} aria-label={`${row.name || 'Variable'} is a secret`} onCheckedChange={(secret) => patch(row.id, (r) => ({ ...r, secret }))} />
            )}
            <Button
              variant="ghost"
              size="icon-sm"
              aria-label={`Remove ${row.name || 'variable'}`}
              disabled={row.removed}
              onClick={() => (row.stored ? patch(row.id, (r) => ({ ...r, removed: true, value: '' })) : onChange(rows.filter((r) => r.id !== row.id)))}
            >
              <Trash2Icon aria-hidden />
            </Button>
          </div>
        ))}
        <div className="flex gap-2">
          <Button variant="outline" size="sm" onClick={() => onChange([...rows, newRow()])}>
            <PlusIcon aria-hidden />
            Add variable
          </Button>
          <Button variant="outline" size="sm" onClick={() => setPasting(true)}>
            <ClipboardPasteIcon aria-hidden />
            Paste .env
          </Button>
        </div>
        <p className="text-[12px] text-muted-foreground">Names that look like tokens, passwords or keys become secrets.</p>
      </div>
      <Dialog open={pasting} onOpenChange={setPasting}>
        <DialogContent className="max-w-lg">
          <DialogHeader>
            <DialogTitle>Paste .env</DialogTitle>
            <DialogDescription>One NAME=value per line; comments and blank lines are skipped. Names that look secret become secrets.</DialogDescription>
          </DialogHeader>
          <Textarea rows={8} spellCheck={false} className="font-mono text-[12px]" aria-label=".env text" value={pasted} placeholder={'NODE_ENV=production\nexport API_TOKEN="…"'} onChange={(event) => setPasted(event.target.value)} />
          <DialogFooter>
            <Button variant="outline" onClick={() => setPasting(false)}>Cancel</Button>
            <Button
              disabled={pasted.trim() === ''}
              onClick={() => {
                onChange(pasteRows(rows, parseDotEnv(pasted)));
                setPasted('');
                setPasting(false);
              }}
            >
              Add variables
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </>
  );
}

const SCOPES: { id: EnvironmentScope; label: string; detail: string }[] = [
  { id: 'private', label: 'Private', detail: 'Only you can access this environment.' },
  { id: 'org', label: 'Organization', detail: 'Everyone in the organization can access it.' },
  { id: 'team', label: 'Selected teams', detail: 'Only members of selected teams can access it.' },
];

function AccessEditor({ scope, teamIds, organizationId, onChange }: { scope: EnvironmentScope; teamIds: string[]; organizationId: string | null; onChange(scope: EnvironmentScope, teamIds: string[]): void }) {
  return (
    <div className="flex flex-col gap-3">
      <div role="radiogroup" aria-label="Who can use it" className="grid gap-2 sm:grid-cols-3">
        {SCOPES.map((option) => (
          <button
            key={option.id}
            type="button"
            role="radio"
            aria-checked={scope === option.id}
            onClick={() => onChange(option.id, teamIds)}
            className={cn(
              'flex flex-col gap-1 rounded-lg border p-3 text-left outline-none transition-colors focus-visible:ring-2 focus-visible:ring-ring/60',
              scope === option.id ? 'border-primary bg-accent/60' : 'border-border hover:bg-accent/40',
            )}
          >
            <span className="text-[13px] font-medium">{option.label}</span>
            <span className="text-[12px] text-muted-foreground">{option.detail}</span>
          </button>
        ))}
      </div>
      {scope === 'team' && <TeamPicker organizationId={organizationId} teamIds={teamIds} onChange={(ids) => onChange('team', ids)} />}
    </div>
  );
}

function TeamPicker({ organizationId, teamIds, onChange }: { organizationId: string | null; teamIds: string[]; onChange(ids: string[]): void }) {
  const [query, setQuery] = useState('');
  const [pages, setPages] = useState(1);
  const search = useDebounced(query, 300);
  const teams = useCachedResource(organizationId === null ? null : teamsKey(organizationId, search, pages), async () => {
    const items: { id: string; name: string }[] = [];
    let total = 0;
    for (let page = 1; page <= pages; page++) {
      const answer = await environmentsApi.organizationTeams(organizationId ?? '', page, LIMITS.teamPage, search);
      items.push(...answer.items.filter((team) => team.id !== '' && team.name !== ''));
      total = answer.total;
    }
    return { items, total };
  }, { keepPrevious: true });
  const list = teams.data?.items ?? [];
  const toggle = (id: string) => onChange(teamIds.includes(id) ? teamIds.filter((t) => t !== id) : [...teamIds, id]);
  return (
    <div className="flex flex-col gap-2 rounded-lg border border-border p-3">
      <div className="flex items-center gap-2">
        <Input value={query} placeholder="Search teams" aria-label="Search teams" onChange={(event) => { setQuery(event.target.value); setPages(1); }} />
        <span className="shrink-0 text-[12px] text-muted-foreground">{`${String(teamIds.length)} selected`}</span>
      </div>
      {teams.error !== null && <p role="alert" className="text-[12px] text-destructive">Teams could not be loaded.</p>}
      <ul className="flex max-h-56 flex-col overflow-y-auto">
        {list.map((team) => (
          <li key={team.id}>
            <label className="flex items-center gap-2 rounded-md px-2 py-1.5 text-[13px] hover:bg-accent">
              <input type="checkbox" className="size-3.5" checked={teamIds.includes(team.id)} onChange={() => toggle(team.id)} />
              <UsersIcon className="size-3.5 text-muted-foreground" aria-hidden />
              {team.name}
            </label>
          </li>
        ))}
        {teams.loading && (
          <li className="flex items-center gap-2 px-2 py-1.5 text-[13px] text-muted-foreground"><Spinner /> Loading teams…</li>
        )}
        {!teams.loading && teams.error === null && list.length === 0 && (
          <li className="px-2 py-1.5 text-[13px] text-muted-foreground">{search.trim() ? `No teams match \u201c${search.trim()}\u201d.` : 'No teams available.'}</li>
        )}
      </ul>
      {!teams.loading && teams.data && teams.data.items.length < teams.data.total && (
        <Button variant="ghost" size="sm" className="self-start" onClick={() => setPages((n) => n + 1)}>Load more teams</Button>
      )}
    </div>
  );
}

