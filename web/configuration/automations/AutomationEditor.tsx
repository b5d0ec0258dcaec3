import { ActivityIcon, BotIcon, CalendarClockIcon, ChevronDownIcon, CopyIcon, FlaskConicalIcon, GitPullRequestIcon, MessageSquareIcon, MoreHorizontalIcon, PlusIcon, ServerIcon, Trash2Icon, TriangleAlertIcon, WebhookIcon, XIcon } from 'lucide-react';
import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Link, useLocation, useNavigate } from 'react-router';
import {
  Badge,
  Button,
  cn,
  DropdownMenu,
  DropdownMenuContent,
  DropdownMenuItem,
  DropdownMenuSeparator,
  DropdownMenuTrigger,
  environmentsApi,
  Input,
  Popover,
  PopoverContent,
  PopoverTrigger,
  Skeleton,
  Step,
  Steps,
  Switch,
  thisSession,
  useCachedResource,
  useThreadsStore,
} from '../../shell';
import type { Connection } from '../shared/connections';
import { integrationsApi } from '../integrations/integrationsApi';
import { BranchPicker } from '../shared/BranchPicker';
import { loadModels } from '../shared/models';
import { repoPathOf } from '../shared/repositoriesApi';
import { RepositoryPicker } from '../shared/RepositoryPicker';
import { ConfirmDialog, InlineError, LoadError, Select, Textarea } from '../../shell/ui';
import { EditorFooter } from '../shared/screen';
import { useShown } from '../shared/shown';
import { automationsApi } from './automationsApi';
import { automationKey, CATALOG_KEY, CONNECTIONS_KEY, ENVIRONMENTS_KEY, forgetDeleted, keepCreated, keepSaved, MODELS_KEY } from './cacheKeys';
import { addSchedule, canAddWebhook, duplicateOf, newEventTrigger, removeRepository, removeTrigger, toggleRepository, toolNote, toolOptions, whereConnection } from './builder';
import { gitApps, type Catalog } from './catalog';
import { browserTimeZone, defaultDefinition, LIMITS, repoSlug, sameDefinition, seedDefinition, type Definition, type Target, type Trigger } from './definition';
import { exportText } from './exchange';
import { definitionOf, type SavedAutomation } from './model';
import { automationErrorMessage, fieldProblem, problemPlace, type FieldProblem, type ProblemPlace } from './problems';
import { MemorySheet, TestSheet, WebhookKeySection } from './Sheets';
import { disabledNotice, hasEventTrigger } from './texts';
import { changedRow, rowKey } from './rowKeys';
import { EventEditor, ScheduleEditor, WebhookMatch } from './TriggerEditors';

/** What the list hands the builder to start from: a recipe, a draft, an import or a copy. */
export interface BuilderSeed {
  definition: unknown;
  problem?: FieldProblem | null;
}

export const LIST_PATH = '/agent/automations';
export const automationPath = (id: string) => `${LIST_PATH}/${encodeURIComponent(id)}`;

function seedOf(state: unknown): BuilderSeed | null {
  if (typeof state !== 'object' || state === null) return null;
  const seed = (state as { seed?: unknown }).seed;
  return typeof seed === 'object' && seed !== null && 'definition' in seed ? (seed as BuilderSeed) : null;
}

/** The builder of a new automation (`automationId` null) or of a saved one. */
export function AutomationEditor({ automationId }: { automationId: string | null }) {
  const location = useLocation();
  const [saved, setSaved] = useState<SavedAutomation | null>(null);
  const [adopted, setAdopted] = useState<{ id: string; key: string } | null>(null);
  const wanted = automationId !== null && saved?.id !== automationId ? automationId : null;
  const loaded = useCachedResource(wanted === null ? null : automationKey(wanted), (signal) => automationsApi.get(wanted ?? '', signal));
  const current = saved?.id === automationId ? saved : (loaded.data?.id === automationId ? loaded.data : null);

  if (automationId !== null && current === null) {
    if (loaded.error !== null) {
      return (
        <div className="mx-auto w-full max-w-3xl px-6 py-8">
          <LoadError title="This automation could not be loaded." message={automationErrorMessage(loaded.error, 'Check your connection, then try again.')} onRetry={loaded.reload} />
        </div>
      );
    }
    return (
      <div aria-label="Loading automation" aria-busy className="mx-auto flex w-full max-w-3xl flex-col gap-4 px-6 py-8">
        <Skeleton className="h-9 w-80" />
        <Skeleton className="h-48 rounded-xl" />
        <Skeleton className="h-32 rounded-xl" />
      </div>
    );
  }
  const seed = automationId === null ? seedOf(location.state) : null;
  // A new automation's first save gives it an id and an address, but the builder stays the one
  // the user is typing in (with its "Saved" toast): it keeps its key under the new id.
  const key = current === null ? `new:${location.key}` : adopted?.id === current.id ? adopted.key : current.id;
  const onSaved = (answer: SavedAutomation) => {
    if (current === null) setAdopted({ id: answer.id, key });
    setSaved(answer);
  };
  return <Builder key={key} saved={current} seed={seed} onSaved={onSaved} />;
}

interface BuilderProps {
  saved: SavedAutomation | null;
  seed: BuilderSeed | null;
  onSaved(saved: SavedAutomation): void;
}

function Builder({ saved: initialSaved, seed, onSaved }: BuilderProps) {
  const navigate = useNavigate();
  const selectThread = useThreadsStore((state) => state.selectThread);
  const [saved, setSaved] = useState<SavedAutomation | null>(initialSaved);
  const [draft, setDraft] = useState<Definition>(() => (initialSaved ? definitionOf(initialSaved) : seed ? seedDefinition(seed.definition) : defaultDefinition()));
  const [dirty, setDirty] = useState(false);
  // The builder opens on the automation as it was kept; the service's newer answer replaces it
  // while nothing has been changed, and never the user's changes.
  const [given, setGiven] = useState(initialSaved);
  if (initialSaved !== given) {
    setGiven(initialSaved);
    if (initialSaved && !dirty) {
      setSaved(initialSaved);
      setDraft(definitionOf(initialSaved));
    }
  }
  const [problem, setProblem] = useState<FieldProblem | null>(seed?.problem ?? null);
  const [error, setError] = useState<string | null>(null);
  const [sheet, setSheet] = useState<'memory' | 'test' | 'delete' | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const [busy, setBusy] = useState(false);
  const [deleteError, setDeleteError] = useState<string | null>(null);
  // A save that answers after the user left the builder does not take them back to it.
  const shown = useShown();
  const catalog = useCachedResource(CATALOG_KEY, (signal) => automationsApi.catalog(signal).catch(() => null));
  const models = useCachedResource(MODELS_KEY, (signal) => loadModels(signal).catch(() => []));

  useEffect(() => {
    if (toast === null) return undefined;
    const timer = setTimeout(() => setToast(null), 2600);
    return () => clearTimeout(timer);
  }, [toast]);

  // Counts the user's changes, so that a save's answer can tell whether anything was typed since.
  const edits = useRef(0);
  const edit = (change: (definition: Definition) => Definition) => {
    edits.current += 1;
    setDraft((current) => change(current));
    setDirty(true);
  };
  const place = problem ? problemPlace(problem.field) : null;
  const problemAt = (where: ProblemPlace) => (place === where ? problem?.message : null);

  async function save() {
    setSaving(true);
    setError(null);
    setProblem(null);
    const sent = edits.current;
    const asked = thisSession();
    try {
      const answer = saved ? await automationsApi.update(saved.id, draft) : await automationsApi.create(draft);
      if (saved) keepSaved(answer, asked);
      else keepCreated(answer, asked);
      setSaved(answer);
      setGiven(answer);
      // The fields show the answer unless the user changed them while the save was on its way:
      // then what they typed stays, still to be saved.
      if (edits.current === sent) {
        setDraft(definitionOf(answer));
        setDirty(false);
      }
      setToast('Saved');
      onSaved(answer);
      if (!saved && shown.current) void navigate(automationPath(answer.id), { replace: true });
    } catch (failure) {
      const found = fieldProblem(failure);
      if (found) setProblem(found);
      else setError('It could not be saved. Try again.');
    } finally {
      setSaving(false);
    }
  }

  async function remove() {
    if (!saved) return;
    setBusy(true);
    setDeleteError(null);
    try {
      await automationsApi.delete(saved.id);
      forgetDeleted(saved.id);
      void navigate(LIST_PATH, { replace: true });
    } catch {
      setDeleteError('It could not be deleted.');
      setBusy(false);
    }
  }

  const copyJson = () => {
    if (!saved) return;
    void navigator.clipboard?.writeText(exportText(definitionOf(saved))).then(
      () => setToast('Copied — paste it into Import to recreate it anywhere'),
      () => setError('The clipboard is not available here.'),
    );
  };

  const canSave = !saving && (dirty || !saved);
  const unchanged = saved !== null && sameDefinition(definitionOf(saved), draft);

  return (
    <div className="flex h-full min-h-0 flex-col">
      <div className="min-h-0 flex-1 overflow-y-auto">
        <div className="mx-auto flex w-full max-w-3xl flex-col gap-6 px-6 py-8 sm:px-10">
          <div className="flex flex-col gap-3">
            <Link to={LIST_PATH} className="w-fit text-[12px] text-muted-foreground hover:text-foreground">
              ← Automations
            </Link>
            <div className="flex items-start gap-3">
              <div className="min-w-0 flex-1">
                <Input
                  aria-label="Name"
                  maxLength={LIMITS.name}
                  className="h-10 border-transparent bg-transparent px-1 text-xl font-semibold tracking-tight shadow-none hover:border-input focus-visible:border-ring"
                  value={draft.name}
                  onChange={(event) => edit((d) => ({ ...d, name: event.target.value }))}
                />
                <InlineError className="px-1">{problemAt('name')}</InlineError>
              </div>
              <label className="mt-2 flex shrink-0 items-center gap-2 text-[13px]">
                <Switch checked={draft.enabled} aria-label="Turned on" onCheckedChange={(enabled) => edit((d) => ({ ...d, enabled }))} />
                {draft.enabled ? 'On' : 'Off'}
              </label>
            </div>
            {saved?.disabledReason && !dirty && (
              <div className="flex gap-2 rounded-lg border border-amber-500/30 bg-amber-500/5 px-3 py-2 text-[13px]">
                <TriangleAlertIcon className="mt-0.5 size-4 shrink-0 text-amber-600" aria-hidden />
                {disabledNotice(saved.disabledReason)}
              </div>
            )}
          </div>

          <Steps>
            <Step number={1} title="When" description="Any of them starts a run.">
              <WhenStep draft={draft} saved={saved} catalog={catalog.data ?? null} edit={edit} onKeyMade={(createdAt) => saved && setSaved({ ...saved, webhook: { ...saved.webhook, keyCreatedAt: createdAt } })} />
              <InlineError>{problemAt('when')}</InlineError>
            </Step>
            <Step number={2} title="Where" description="As you — your git connection clones and pushes.">
              <WhereStep target={draft.target} triggers={draft.triggers} onChange={(target) => edit((d) => ({ ...d, target }))} />
              <InlineError>{problemAt('where')}</InlineError>
            </Step>
            <Step number={3} title="Do" description="The instructions it follows on every run.">
              <Textarea
                aria-label="Instructions"
                rows={7}
                maxLength={LIMITS.prompt}
                placeholder="Review the pull request. Comment on risky changes and missing tests."
                value={draft.prompt}
                onChange={(event) => edit((d) => ({ ...d, prompt: event.target.value }))}
              />
              <ModelChoice draft={draft} models={models.data ?? []} edit={edit} />
              <InlineError>{problemAt('do')}</InlineError>
            </Step>
            <Step number={4} title="With" description="What it may use besides the code.">
              <ToolsStep draft={draft} saved={saved} catalog={catalog.data ?? null} edit={edit} onOpenMemory={() => setSheet('memory')} />
              <InlineError>{problemAt('with')}</InlineError>
            </Step>
            <Step number={5} title="Then" description="It leaves its work as a task in your sidebar, named after the automation.">
              <p className="text-[13px] text-muted-foreground">
                {draft.enabled ? 'It runs on its own once saved.' : 'It is off: switch it on and save to let it run on its own. Tests run either way.'}
              </p>
            </Step>
          </Steps>
        </div>
      </div>
      <EditorFooter
        width="narrow"
        status={error ? <p role="alert" className="text-destructive">{error}</p> : toast ? <p role="status" className="font-medium text-emerald-600 dark:text-emerald-400">{toast}</p> : <p className="text-muted-foreground">{saved ? (dirty && !unchanged ? 'Unsaved changes' : 'All changes saved') : 'Not saved yet'}</p>}
      >
          {saved && (
          <>
            <Button variant="outline" onClick={() => setSheet('test')}>
              <FlaskConicalIcon aria-hidden />
              Test
            </Button>
            <Button variant="outline" onClick={() => void navigate(`${automationPath(saved.id)}/activity`)}>
              <ActivityIcon aria-hidden />
              Activity
            </Button>
            <DropdownMenu>
              <DropdownMenuTrigger asChild>
                <Button variant="outline" size="icon" aria-label="More actions">
                  <MoreHorizontalIcon aria-hidden />
                </Button>
              </DropdownMenuTrigger>
              <DropdownMenuContent align="end">
                <DropdownMenuItem onSelect={() => void navigate(`${LIST_PATH}/new`, { state: { seed: { definition: duplicateOf(definitionOf(saved)) } } })}>
                  <CopyIcon aria-hidden />
                  Duplicate
                </DropdownMenuItem>
                <DropdownMenuItem onSelect={copyJson}>
                  <CopyIcon aria-hidden />
                  Copy as JSON
                </DropdownMenuItem>
                <DropdownMenuSeparator />
                <DropdownMenuItem variant="destructive" onSelect={() => setSheet('delete')}>
                  <Trash2Icon aria-hidden />
                  Delete
                </DropdownMenuItem>
              </DropdownMenuContent>
            </DropdownMenu>
          </>
        )}
        <Button disabled={!canSave} onClick={() => void save()}>
          {saving ? 'Saving…' : 'Save'}
        </Button>
      </EditorFooter>
      {saved && (
        <>
          <TestSheet
            automation={saved}
            needsPullRequest={hasEventTrigger(saved)}
            open={sheet === 'test'}
            onOpenChange={(open) => setSheet(open ? 'test' : null)}
            onOpenTask={(threadId) => {
              selectThread(threadId);
              void navigate(`/agent/chat?threadId=${encodeURIComponent(threadId)}`);
            }}
          />
          <MemorySheet automationId={saved.id} open={sheet === 'memory'} onOpenChange={(open) => setSheet(open ? 'memory' : null)} />
          <ConfirmDialog
            open={sheet === 'delete'}
            title={`Delete \u201c${saved.name}\u201d?`}
            description="Its past runs stay in your tasks. Its memory and activity go, and it stops running."
            confirmLabel={busy ? 'Deleting…' : 'Delete'}
            destructive
            busy={busy}
            error={deleteError}
            onConfirm={() => void remove()}
            onOpenChange={(open) => {
              if (!open && !busy) {
                setSheet(null);
                setDeleteError(null);
              }
            }}
          />
        </>
      )}
    </div>
  );
}

const TRIGGER_TITLES: Record<Trigger['type'], { title: string; icon: ReactNode }> = {
  schedule: { title: 'On a schedule', icon: <CalendarClockIcon aria-hidden /> },
  event: { title: 'Code events', icon: <GitPullRequestIcon aria-hidden /> },
  webhook: { title: 'Webhook', icon: <WebhookIcon aria-hidden /> },
};

function WhenStep({ draft, saved, catalog, edit, onKeyMade }: { draft: Definition; saved: SavedAutomation | null; catalog: Catalog | null; edit(change: (d: Definition) => Definition): void; onKeyMade(createdAt: string): void }) {
  const setTrigger = (index: number, trigger: Trigger) => edit((d) => ({ ...d, triggers: d.triggers.map((t, i) => (i === index ? changedRow(t, trigger) : t)) }));
  return (
    <div className="flex flex-col gap-3">
      {draft.triggers.map((trigger, index) => {
        const { title, icon } = TRIGGER_TITLES[trigger.type];
        return (
          <div key={rowKey(trigger)} className="rounded-xl border border-border bg-card p-4">
            <div className="mb-3 flex items-center gap-2 text-[13px] font-medium [&_svg]:size-4 [&_svg]:text-muted-foreground">
              {icon}
              {title}
              {saved?.triggerStatus[index]?.ready === false && <Badge tone="warning">Not ready</Badge>}
              {draft.triggers.length > 1 && (
                <Button variant="ghost" size="icon-xs" className="ml-auto" aria-label={`Remove: ${title}`} onClick={() => edit((d) => ({ ...d, triggers: removeTrigger(d.triggers, index) }))}>
                  <XIcon aria-hidden />
                </Button>
              )}
            </div>
            {trigger.type === 'schedule' && <ScheduleEditor trigger={trigger} onChange={(next) => setTrigger(index, next)} />}
            {trigger.type === 'event' && <EventEditor trigger={trigger} catalog={catalog} onChange={(next) => setTrigger(index, next)} />}
            {trigger.type === 'webhook' && (
              <div className="flex flex-col gap-3">
                <WebhookMatch trigger={trigger} onChange={(next) => setTrigger(index, next)} />
                <WebhookKeySection automation={saved} onKeyMade={onKeyMade} />
              </div>
            )}
          </div>
        );
      })}
      <div className="flex flex-wrap items-center gap-2">
        <span className="text-[12px] text-muted-foreground">Also when… (any of them starts a run)</span>
        <Button variant="outline" size="sm" onClick={() => edit((d) => ({ ...d, triggers: addSchedule(d.triggers, browserTimeZone()) }))}>
          <CalendarClockIcon aria-hidden />
          On a schedule
        </Button>
        {gitApps(catalog).length > 0 && (
          <Button variant="outline" size="sm" onClick={() => edit((d) => ({ ...d, triggers: [...d.triggers, newEventTrigger(catalog, d.target)] }))}>
            <GitPullRequestIcon aria-hidden />
            Code events
          </Button>
        )}
        <Button variant="outline" size="sm" disabled title="Slack, Teams — soon">
          <MessageSquareIcon aria-hidden />
          Chat
          <span className="text-[11px] text-muted-foreground">Slack, Teams — soon</span>
        </Button>
        <Button variant="outline" size="sm" disabled={!canAddWebhook(draft.triggers)} onClick={() => edit((d) => ({ ...d, triggers: [...d.triggers, { type: 'webhook' }] }))}>
          <WebhookIcon aria-hidden />
          Webhook
        </Button>
      </div>
    </div>
  );
}

function WhereStep({ target, triggers, onChange }: { target: Target; triggers: Trigger[]; onChange(target: Target): void }) {
  const connections = useCachedResource(CONNECTIONS_KEY, async (signal) => (await integrationsApi.listConnections(signal).catch(() => [])).filter((c) => c.isActive));
  if (connections.data === undefined) return <Skeleton className="h-9 w-72" />;
  return <WhereChoice connections={connections.data} target={target} triggers={triggers} onChange={onChange} />;
}

function WhereChoice({ connections: list, target, triggers, onChange }: { connections: Connection[]; target: Target; triggers: Trigger[]; onChange(target: Target): void }) {
  const environments = useCachedResource(ENVIRONMENTS_KEY, () => environmentsApi.readyForComposer().catch(() => []));
  // The connection repositories are searched through is chosen once, when the step opens.
  const [connectionId, setConnectionId] = useState(() => whereConnection(list, target, triggers)?.id ?? null);
  const connection = list.find((c) => c.id === connectionId);
  const repos = target.kind === 'repos' ? target.repos : [];
  const summary = target.kind === 'repos' ? repos.map((r) => repoSlug(r.url)).join(', ') : target.kind === 'environment' ? (target.name ?? 'an environment') : 'no repository';

  return (
    <div className="flex flex-col gap-3">
      <p className="text-[13px]">
        <span className="text-muted-foreground">Work in </span>
        <span className="font-medium">{summary}</span>
      </p>
      {repos.length > 0 && (
        <ul className="flex flex-col gap-1.5">
          {repos.map((repo) => (
            <li key={repo.url} className="flex items-center gap-2 rounded-lg border border-border px-3 py-2 text-[13px]">
              <span className="min-w-0 flex-1 truncate font-medium">{repoSlug(repo.url)}</span>
              <BranchPicker
                connection={connection}
                repo={repoPathOf(repo.url)}
                value={repo.branch ?? ''}
                defaultBranch=""
                allowDefault
                onChange={(branch) => onChange({ kind: 'repos', repos: repos.map((r) => (r.url === repo.url ? (branch ? { url: r.url, branch } : { url: r.url }) : r)) })}
              />
              <Button variant="ghost" size="icon-xs" aria-label={`Remove ${repoSlug(repo.url)}`} onClick={() => onChange(removeRepository(target, repo.url))}>
                <XIcon aria-hidden />
              </Button>
            </li>
          ))}
        </ul>
      )}
      {target.kind === 'environment' && (
        <div className="flex items-center gap-2 rounded-lg border border-border px-3 py-2 text-[13px]">
          <ServerIcon className="size-4 text-muted-foreground" aria-hidden />
          <span className="flex-1 font-medium">{target.name ?? target.id}</span>
          <Button variant="ghost" size="icon-xs" aria-label="Remove the environment" onClick={() => onChange({ kind: 'none' })}>
            <XIcon aria-hidden />
          </Button>
        </div>
      )}
      <div className="flex flex-wrap gap-2">
        <Popover>
          <PopoverTrigger asChild>
            <Button variant="outline" size="sm" disabled={list.length === 0}>
              <PlusIcon aria-hidden />
              Repositories
              <ChevronDownIcon aria-hidden />
            </Button>
          </PopoverTrigger>
          <PopoverContent className="flex max-h-[26rem] w-96 flex-col">
            {connection && (
              <>
                {list.length > 1 && (
                  <Select aria-label="Git connection" className="mb-2" value={connection.id} onChange={(event) => setConnectionId(event.target.value)}>
                    {list.map((c) => (
                      <option key={c.id} value={c.id}>{`${c.provider} · ${c.host ?? `${c.provider}.com`}`}</option>
                    ))}
                  </Select>
                )}
                <RepositoryPicker
                  connections={[connection]}
                  debounceMs={250}
                  max={LIMITS.repositories}
                  chosen={repos.length}
                  maxNote="Up to 10 repositories"
                  isSelected={(repo) => repos.some((r) => repoSlug(r.url).toLowerCase() === repo.label.toLowerCase())}
                  onToggle={(repo) => onChange(toggleRepository(target, repo))}
                />
              </>
            )}
          </PopoverContent>
        </Popover>
        <Popover>
          <PopoverTrigger asChild>
            <Button variant="outline" size="sm">
              <ServerIcon aria-hidden />
              An environment
              <ChevronDownIcon aria-hidden />
            </Button>
          </PopoverTrigger>
          <PopoverContent className="w-80 p-1">
            {(environments.data ?? []).length === 0 ? (
              <p className="px-2 py-1.5 text-[13px] text-muted-foreground">{environments.loading ? 'Loading…' : 'No ready environments'}</p>
            ) : (
              (environments.data ?? []).map((env) => (
                <button
                  key={env.id}
                  type="button"
                  className={cn('flex w-full flex-col rounded-md px-2 py-1.5 text-left outline-none hover:bg-accent', target.kind === 'environment' && target.id === env.id && 'bg-accent')}
                  onClick={() => onChange({ kind: 'environment', id: env.id, name: env.name })}
                >
                  <span className="text-[13px] font-medium">{env.name}</span>
                  <span className="text-[12px] text-muted-foreground">{env.description || 'Ready environment'}</span>
                </button>
              ))
            )}
          </PopoverContent>
        </Popover>
        {list.length === 0 && (
          <p className="self-center text-[12px] text-muted-foreground">
            <Link to="/agent/integrations" className="underline-offset-4 hover:underline">Connect a git provider</Link> to choose repositories.
          </p>
        )}
      </div>
    </div>
  );
}

/** The definition with another model (or the default one); a model's effort does not carry over. */
function withModel(definition: Definition, model: string): Definition {
  const next: Definition = { ...definition };
  delete next.model;
  delete next.effort;
  if (model) next.model = model;
  return next;
}

function withEffort(definition: Definition, effort: string): Definition {
  const next: Definition = { ...definition };
  delete next.effort;
  if (effort) next.effort = effort;
  return next;
}

function ModelChoice({ draft, models, edit }: { draft: Definition; models: { modelName: string; displayName: string; efforts: string[] }[]; edit(change: (d: Definition) => Definition): void }) {
  const model = models.find((m) => m.modelName === draft.model);
  return (
    <div className="flex flex-wrap items-center gap-2 text-[13px]">
      <BotIcon className="size-4 text-muted-foreground" aria-hidden />
      <Select
        aria-label="Model"
        value={draft.model ?? ''}
        onChange={(event) => {
          const value = event.target.value;
          edit((d) => withModel(d, value));
        }}
      >
        <option value="">Default model</option>
        {models.map((m) => (
          <option key={m.modelName} value={m.modelName}>{m.displayName}</option>
        ))}
      </Select>
      {model && model.efforts.length > 0 && (
        <Select
          aria-label="Thinking effort"
          value={draft.effort ?? ''}
          onChange={(event) => {
            const value = event.target.value;
            edit((d) => withEffort(d, value));
          }}
        >
          <option value="">Default effort</option>
          {model.efforts.map((effort) => (
            <option key={effort} value={effort}>{`Thinking effort: ${effort.charAt(0).toUpperCase()}${effort.slice(1)}`}</option>
          ))}
        </Select>
      )}
    </div>
  );
}

function ToolsStep({ draft, saved, catalog, edit, onOpenMemory }: { draft: Definition; saved: SavedAutomation | null; catalog: Catalog | null; edit(change: (d: Definition) => Definition): void; onOpenMemory(): void }) {
  const options = toolOptions(catalog, draft.tools);
  return (
    <div className="flex flex-col gap-2">
      {draft.tools.length === 0 && <p className="text-[13px] text-muted-foreground">Only the code: it reads, changes and runs things in its workspace.</p>}
      {draft.tools.map((tool) => {
        const note = toolNote(tool, draft, saved, catalog);
        return (
          <div key={tool.type} className="flex items-center gap-2 rounded-lg border border-border px-3 py-2 text-[13px]">
            <span className="font-medium">{note.label}</span>
            {note.note && (
              <span className={cn('text-[12px]', note.warning ? 'flex items-center gap-1 text-amber-700 dark:text-amber-300' : 'text-muted-foreground')}>
                {note.warning && <TriangleAlertIcon className="size-3.5" aria-hidden />}
                {note.note}
              </span>
            )}
            {tool.type === 'memories' && saved && (
              <Button variant="link" size="xs" onClick={onOpenMemory}>
                open
              </Button>
            )}
            <Button variant="ghost" size="icon-xs" className="ml-auto" aria-label={`Remove ${note.label}`} onClick={() => edit((d) => ({ ...d, tools: d.tools.filter((t) => t.type !== tool.type) }))}>
              <XIcon aria-hidden />
            </Button>
          </div>
        );
      })}
      {options.length > 0 && (
        <DropdownMenu>
          <DropdownMenuTrigger asChild>
            <Button variant="outline" size="sm" className="self-start">
              <PlusIcon aria-hidden />
              Add
            </Button>
          </DropdownMenuTrigger>
          <DropdownMenuContent align="start">
            {options.map((option) => (
              <DropdownMenuItem key={option.type} onSelect={() => edit((d) => ({ ...d, tools: [...d.tools, { type: option.type }] }))}>
                {option.label}
              </DropdownMenuItem>
            ))}
          </DropdownMenuContent>
        </DropdownMenu>
      )}
    </div>
  );
}
