// The small rules of the task chat: run notices, local image checks, run
// requests, and approval answers.
import { describe, expect, it, vi } from 'vitest';
import { createApprovalAnswers, withoutAnsweredCalls, type ApprovalTarget } from './approvals';
import type { SessionInterrupt } from './chatSession';
import { ResumeNotSentError } from './errors';
import { checkLocalImages, IMAGE_TOO_LARGE, IMAGES_TOO_LARGE, EMPTY_IMAGE, localImagePayload, WRONG_TYPE } from './localImages';
import { agentFields, modelFields } from './requestFields';
import { createRunNoticeTracker, type NoticeInput } from './runNotices';
import { toRunRequest, type Configurable } from './runRequest';

describe('run notices', () => {
  const steps = (inputs: Partial<NoticeInput>[]) => {
    const update = createRunNoticeTracker();
    return inputs.map((input) => update({ threadId: 'local-1', title: 'Build it', isLoading: false, interrupt: undefined, error: null, ...input }));
  };
  const approval = { interruptId: 'int-1' };

  it.each([
    {
      name: 'paused for approval, approved, then finished (the cloud: loading stops while it waits)',
      inputs: [{ isLoading: true }, { isLoading: false, interrupt: approval }, { isLoading: true }, { isLoading: false }],
      kinds: [null, 'approval-needed', null, 'run-finished'],
    },
    {
      name: 'paused for approval while loading (the local runtime), then finished',
      inputs: [{ isLoading: true }, { isLoading: true, interrupt: approval }, { isLoading: true }, { isLoading: false }],
      kinds: [null, 'approval-needed', null, 'run-finished'],
    },
    { name: 'stopped by the user', inputs: [{ isLoading: true }, { isLoading: false, error: { message: 'Run cancelled' } }], kinds: [null, null] },
    { name: 'a failure', inputs: [{ isLoading: true }, { isLoading: false, error: { message: 'Model error' } }], kinds: [null, 'run-failed'] },
    { name: 'nothing before the run was seen loading', inputs: [{ interrupt: approval }, { isLoading: false }], kinds: [null, null] },
    {
      name: 'one notice per interrupt, again for a new one',
      inputs: [{ isLoading: true, interrupt: approval }, { isLoading: true, interrupt: approval }, { isLoading: true }, { isLoading: true, interrupt: { interruptId: 'int-2' } }],
      kinds: ['approval-needed', null, null, 'approval-needed'],
    },
    {
      name: 'an interrupt without an id counts as "pending"',
      inputs: [{ isLoading: true, interrupt: {} }, { isLoading: true, interrupt: {} }],
      kinds: ['approval-needed', null],
    },
    {
      name: 'a second run after a finished one is seen loading again first',
      inputs: [{ isLoading: true }, { isLoading: false }, { isLoading: false }, { isLoading: true }, { isLoading: false }],
      kinds: [null, 'run-finished', null, null, 'run-finished'],
    },
  ])('$name', ({ inputs, kinds }) => {
    expect(steps(inputs).map((notice) => notice?.kind ?? null)).toEqual(kinds);
  });

  it('carries the thread, the title when known and the failure as the detail', () => {
    const [, failed] = steps([{ isLoading: true }, { isLoading: false, error: { message: 'Model error' } }]);
    expect(failed).toEqual({ kind: 'run-failed', threadId: 'local-1', title: 'Build it', detail: 'Model error' });
    const [, finished] = steps([{ isLoading: true, title: undefined }, { isLoading: false, title: undefined }]);
    expect(finished).toEqual({ kind: 'run-finished', threadId: 'local-1' });
  });
});

describe('local image checks', () => {
  const MB = 1024 * 1024;
  it.each([
    { name: 'a 6 MB PNG', files: [{ type: 'image/png', size: 6 * MB }], warnings: [IMAGE_TOO_LARGE] },
    { name: 'two 4 MB and one 3 MB image', files: [4, 4, 3].map((n) => ({ type: 'image/jpeg', size: n * MB })), warnings: [null, null, IMAGES_TOO_LARGE] },
    { name: 'exactly 5 MB, then exactly 10 MB in total', files: [5, 5].map((n) => ({ type: 'image/webp', size: n * MB })), warnings: [null, null] },
    { name: 'a refused image does not count towards the total', files: [{ type: 'image/gif', size: 6 * MB }, { type: 'image/gif', size: 5 * MB }, { type: 'image/gif', size: 5 * MB }], warnings: [IMAGE_TOO_LARGE, null, null] },
    { name: 'types other than PNG, JPEG, GIF and WebP', files: [{ type: 'image/svg+xml', size: 10 }, { type: 'application/pdf', size: 10 }, { type: '', size: 10 }], warnings: [WRONG_TYPE, WRONG_TYPE, WRONG_TYPE] },
    { name: 'an empty image', files: [{ type: 'image/png', size: 0 }], warnings: [EMPTY_IMAGE] },
    { name: 'the type is checked before the size', files: [{ type: 'text/plain', size: 0 }], warnings: [WRONG_TYPE] },
  ])('$name', ({ files, warnings }) => {
    expect(checkLocalImages(files)).toEqual(warnings);
  });

  it('sends only ready images without a warning, and only data:image/ URLs as image URLs', () => {
    const file = (name: string, type = 'image/png') => Object.assign(new Blob(['x'], { type }), { name });
    const { attachments, imageUrls } = localImagePayload([
      { id: 'a', file: file('a.png'), ready: true, url: 'data:image/png;base64,eA==' },
      { id: 'b', file: file('b.png'), ready: false, url: 'data:image/png;base64,eA==' },
      { id: 'c', file: file('c.png'), ready: true, warning: IMAGE_TOO_LARGE, url: 'data:image/png;base64,eA==' },
      { id: 'd', file: file('d.png'), ready: true, url: 'https://example.test/d.png' },
    ]);
    expect(attachments.map((a) => a.id)).toEqual(['a', 'd']);
    expect(attachments[0]).toEqual({ id: 'a', filename: 'a.png', mimeType: 'image/png', kind: 'image', sizeBytes: 1, url: 'data:image/png;base64,eA==' });
    expect(imageUrls).toEqual(['data:image/png;base64,eA==']);
  });
});

describe('run requests', () => {
  const request = (configurable: Configurable, attachmentIds?: string[]) =>
    toRunRequest({ messages: [{ role: 'ai', content: 'earlier' }, { role: 'human', content: [{ type: 'text', text: 'Do ' }, 'it'], ...(attachmentIds ? { attachmentIds } : {}) }], config: { configurable } });

  it('takes the model with its effort and typed metadata', () => {
    const r = request(
      modelFields({ modelName: 'gpt-x', maxTokens: 4000, maxPromptTokens: 100, contextLength: 200, thinking: true, supportedEfforts: ['low', 'high'], supportedEndpoints: ['chat'], vision: true }, 'high'),
    );
    expect(r.text).toBe('Do it');
    expect(r.model).toEqual({
      id: 'gpt-x',
      effort: 'high',
      metadata: {
        maxTokens: 4000,
        max_tokens: 4000,
        maxPromptTokens: 100,
        max_prompt_tokens: 100,
        contextLength: 200,
        thinking: true,
        reasoningEffort: 'high',
        supportedEndpoints: ['chat'],
        supported_endpoints: ['chat'],
        vision: true,
      },
    });
    expect(request({ model_override: 'm', model_metadata: { reasoning_effort: 'max', max_tokens: '9' } }).model).toEqual({ id: 'm', metadata: { reasoningEffort: 'max' } });
    expect(request({ model_override: 'm' }).model).toEqual({ id: 'm' });
  });

  it('cleans the asks: trimmed skills, one per name, at most five; plugin sub-agents only; unique servers', () => {
    const asks = request({
      asks: {
        skill: { name: '  review ', args: ' now ' },
        skills: [{ name: 'a' }, { name: ' a ' }, { name: '' }, { name: 'b' }, { name: 'c' }, { name: 'd' }, { name: 'e' }, { name: 'f' }],
        subagent: { id: 'plugin:tools.kit/reviewer' },
        toolHint: { servers: ['git', ' ', 'git', 'db'] },
      },
    }).asks;
    expect(asks).toEqual({
      skill: { name: 'review', args: 'now' },
      skills: ['a', 'b', 'c', 'd', 'e'].map((name) => ({ name })),
      subagent: { id: 'plugin:tools.kit/reviewer' },
      toolHint: { servers: ['git', 'db'] },
    });
    expect(request({ asks: { subagent: { id: 'plugin:Bad/x' }, skill: { name: ' ' } } }).asks).toBeUndefined();
  });

  it('a local task: no approvals asked in "auto" mode, its folder, its images, no attachment ids', () => {
    const r = request(
      {
        extraBodyFields: agentFields({ kind: 'repository', repo: 'notes', path: '.vantorelle/agents/writer.md', name: 'writer' }),
        mode: 'conversation',
        metadata: { title: ' Notes ' },
        local: { cwd: '/home/me/notes', approvalMode: 'auto', images: ['data:image/png;base64,eA=='] },
      },
      ['att-1'],
    );
    expect(r.defaults).toEqual({
      agent: { repoPath: '.vantorelle/agents/writer.md', name: 'writer' },
      mode: 'conversation',
      hitl: { tools: [] },
      title: 'Notes',
      local: { cwd: '/home/me/notes' },
    });
    expect(r.images).toEqual(['data:image/png;base64,eA==']);
    expect(r.attachments).toBeUndefined();
    expect(request({ local: { cwd: '/x', approvalMode: 'manual' } }).defaults).not.toHaveProperty('hitl');
  });

  it('a cloud task: the agent, the repositories or environment, approvals and attachments', () => {
    const plugin = request({ extraBodyFields: agentFields({ kind: 'plugin', plugin: 'kit', name: 'fixer' }), metadata: { repo: 'https://git.test/o/r.git', ref: 'main', approvals: 'commands' } }, ['att-1']);
    expect(plugin.defaults).toEqual({ agent: { plugin: 'kit', name: 'fixer' }, repos: [{ repo: 'https://git.test/o/r.git', ref: 'main' }], approvals: 'commands' });
    expect(plugin.attachments).toEqual(['att-1']);
    const several = request({ metadata: { mode: 'auto', repos: [{ url: 'a', ref: 'x' }, { url: 'b' }], repo: 'ignored' }, hitl_tools: ['run_command'] });
    expect(several).toMatchObject({ mode: 'auto', defaults: { repos: [{ repo: 'a', ref: 'x' }, 'b'], hitl: { tools: ['run_command'] } } });
    expect(request({ extraBodyFields: agentFields({ kind: 'system', slug: 'ask' }), metadata: { environment_id: 'env-1' } }).defaults).toEqual({ agent: { system: 'ask' }, environmentId: 'env-1' });
  });
});

describe('approval answers', () => {
  function target(interrupt: SessionInterrupt | undefined, resume: ApprovalTarget['resumeAndStream'] = () => Promise.resolve()) {
    const t = { interrupt, runId: 'run-1', resolveInterrupt: vi.fn(), reopenInterrupt: vi.fn(), resumeAndStream: vi.fn(resume) };
    return t;
  }
  const single: SessionInterrupt = { interruptId: 'int-1', payload: { toolCallId: 'c1', toolName: 'run_command', input: {} }, resumable: true, interruptType: 'hitl_approval' };
  const multi: SessionInterrupt = {
    interruptId: 'int-2',
    payload: { action_requests: [{ id: 'A', name: 'write_file', args: {} }, { name: 'run_command', args: {} }] },
    resumable: true,
  };

  it('sends one response for two quick answers to the same approval', async () => {
    let finish = () => {};
    const t = target(single, () => new Promise<void>((resolve) => (finish = resolve)));
    const answers = createApprovalAnswers(t);
    const first = answers.answer('allow');
    const second = answers.answer('deny');
    finish();
    await Promise.all([first, second]);
    expect(t.resumeAndStream).toHaveBeenCalledOnce();
    expect(t.resumeAndStream).toHaveBeenCalledWith('run-1', { decision: 'approve' });
    expect(t.resolveInterrupt).toHaveBeenCalledWith('int-1', 'approved');
  });

  it.each([
    ['allow', 'approve', 'approved'],
    ['allow-once', 'approve', 'approved'],
    ['deny', 'reject', 'rejected'],
    ['skip', 'reject', 'rejected'],
  ])('%s answers %s', async (choice, decision, shown) => {
    const t = target(single);
    await createApprovalAnswers(t).answer(choice);
    expect(t.resumeAndStream).toHaveBeenCalledWith('run-1', { decision });
    expect(t.resolveInterrupt).toHaveBeenCalledWith('int-1', shown);
  });

  it('per-call answers: A allowed and B denied shows "approved" and sends reject with both decisions', async () => {
    const t = target(multi);
    const answers = createApprovalAnswers(t);
    await answers.answerCall('A', 'allow');
    expect(t.resumeAndStream).not.toHaveBeenCalled();
    expect([...answers.answered('int-2')]).toEqual(['A']);
    await answers.answerCall('int-2-1', 'deny');
    expect(t.resolveInterrupt).toHaveBeenCalledWith('int-2', 'approved');
    expect(t.resumeAndStream).toHaveBeenCalledWith('run-1', { decision: 'reject', decisions: [{ decision: 'approve' }, { decision: 'reject' }] });
  });

  it('hides answered calls from the shown request, keeping the others under the ids they were shown with', () => {
    const messages = [{ id: 'm', role: 'ai' as const, createdAt: 0, parts: [{ type: 'interrupt' as const, interruptId: 'int-2', payload: multi.payload, resumable: true as const, state: 'pending' as const }] }];
    const shown = withoutAnsweredCalls(messages, 'int-2', new Set(['A']));
    expect(shown[0]?.parts[0]).toMatchObject({ payload: { action_requests: [{ id: 'int-2-1', name: 'run_command' }] } });
    expect(withoutAnsweredCalls(messages, 'int-2', new Set())).toBe(messages);
  });

  it('reopens the request when the answer was not sent', async () => {
    const t = target(single, () => Promise.reject(new ResumeNotSentError('run-1')));
    await createApprovalAnswers(t).answer('allow');
    expect(t.reopenInterrupt).toHaveBeenCalledWith('int-1');
  });

  it('approves automatically once per interrupt id, only tool approvals and only when enabled', async () => {
    const t = target(single);
    const answers = createApprovalAnswers(t);
    await answers.autoApprove(false);
    expect(t.resumeAndStream).not.toHaveBeenCalled();
    await answers.autoApprove(true);
    await answers.autoApprove(true);
    expect(t.resumeAndStream).toHaveBeenCalledOnce();
    const other = target({ ...single, interruptId: 'int-q', interruptType: 'question' });
    await createApprovalAnswers(other).autoApprove(true);
    expect(other.resumeAndStream).not.toHaveBeenCalled();
  });
});
