// What a message carries: the attachments accepted, the limits and the
// reduction of images, the picks, and what one Enter sends.
import { describe, expect, it } from 'vitest';
import {
  admit,
  attachmentPayload,
  extensionOf,
  FILE_EMPTY,
  FILE_NOT_ACCEPTED,
  FILE_TOO_LARGE,
  isAccepted,
  MAX_FILE_BYTES,
  pastedName,
  prepareAttachment,
  reduceImage,
  reducedSize,
  refusal,
  type ComposerAttachment,
  type ImageCodec,
} from './attachments';
import { mentionPlacement } from './MentionPicker';
import { addPick, composerPlaceholder, noPicks, pluginExtras, toolStatusText, type MentionPicks, type PluginSkill, type PluginTool } from './plugins';
import { buildSubmission, type SubmissionInput } from './submission';

describe('accepted files', () => {
  it.each<[string, string, boolean]>([
    ['image/png', 'shot.png', true],
    ['image/jpeg', 'photo.jpeg', true],
    ['image/webp', 'a.webp', true],
    ['image/gif', 'a.gif', true],
    ['image/svg+xml', 'logo.bin', false],
    ['image/svg+xml', 'logo.svg', true],
    ['image/bmp', 'a.bmp', false],
    ['text/plain', 'notes', true],
    ['text/x-weird', 'x', true],
    ['application/json', 'data', true],
    ['application/x-yaml', 'x', true],
    ['application/sql', 'x', true],
    ['application/pdf', 'x', true],
    ['application/zip', 'x', true],
    ['application/vnd.openxmlformats-officedocument.wordprocessingml.document', 'x', true],
    ['application/vnd.ms-excel', 'x', true],
    ['application/msword', 'x', true],
    ['application/octet-stream', 'app.exe', false],
    ['application/octet-stream', 'main.rs', true],
    ['video/mp2t', 'index.ts', true],
    ['', 'deploy.tf', true],
    ['', 'schema.proto', true],
    ['', 'App.vue', true],
    ['', 'fix.patch', true],
    ['', 'README.ADOC', true],
    ['', 'setup.ps1', true],
    ['', 'report.docx', true],
    ['', 'slides.pptx', true],
    ['', 'archive.tar.gz', false],
    ['', 'Makefile', false],
    ['', 'dir.js/binary', false],
  ])('%j named %j: %s', (type, name, accepted) => {
    expect(isAccepted(type, name)).toBe(accepted);
  });

  it('takes the extension from the last segment of the name', () => {
    expect(extensionOf('src/lib.v1/Main.KT')).toBe('kt');
    expect(extensionOf('C:\\code\\x.py')).toBe('py');
    expect(extensionOf('.env')).toBe('env');
    expect(extensionOf('noext')).toBe('');
  });

  it.each<[{ type: string; name: string; size: number }, string | null]>([
    [{ type: 'text/plain', name: 'a.txt', size: 0 }, FILE_EMPTY],
    [{ type: 'application/x-msdownload', name: 'a.exe', size: 0 }, FILE_EMPTY],
    [{ type: 'application/x-msdownload', name: 'a.exe', size: MAX_FILE_BYTES + 1 }, FILE_NOT_ACCEPTED],
    [{ type: 'text/plain', name: 'a.txt', size: MAX_FILE_BYTES + 1 }, FILE_TOO_LARGE],
    [{ type: 'text/plain', name: 'a.txt', size: MAX_FILE_BYTES }, null],
  ])('%j is refused with %j', (file, text) => {
    expect(refusal(file)).toBe(text);
  });

  it.each<[number, number, number, string | null]>([
    [0, 11, 10, 'A message can include at most 10 files — only 10 added'],
    [7, 5, 3, 'A message can include at most 10 files — only 3 added'],
    [10, 1, 0, 'A message can include at most 10 files'],
    [3, 7, 7, null],
  ])('with %i counted, adding %i takes %i', (counted, adding, take, notice) => {
    expect(admit(counted, adding)).toEqual({ take, notice });
  });

  it('names pasted files by their time, position and type', () => {
    expect(pastedName('image/jpeg', 1700000000000, 1)).toBe('pasted-image-1700000000000-1.jpg');
    expect(pastedName('image/webp', 5, 2)).toBe('pasted-image-5-2.webp');
    expect(pastedName('image/svg+xml', 5, 3)).toBe('pasted-image-5-3.svg');
    expect(pastedName('', 5, 4)).toBe('pasted-image-5-4.png');
    expect(pastedName('image/../x?y', 5, 5)).toBe('pasted-image-5-5.png');
    expect(pastedName('image/x-Icon', 5, 6)).toBe('pasted-image-5-6.xicon');
  });
});

/** A codec that reports a size and encodes to a blob of a chosen length. */
function fakeCodec(width: number, height: number, encodedBytes: number) {
  const drawn: [number, number][] = [];
  const codec: ImageCodec = {
    decode: () =>
      Promise.resolve({
        width,
        height,
        draw: (w, h) => {
          drawn.push([w, h]);
          return Promise.resolve(new Blob([new Uint8Array(encodedBytes)], { type: 'image/png' }));
        },
        close: () => undefined,
      }),
  };
  return { codec, drawn };
}

const fileOf = (size: number, type = 'image/png', name = 'big.png') => new File([new Uint8Array(size)], name, { type });

describe('image reduction', () => {
  it.each([
    [5000, 3000, 1568, 941],
    [3000, 5000, 941, 1568],
    [1568, 10, 1568, 10],
    [100000, 10, 1568, 1],
  ])('%ix%i becomes %ix%i', (w, h, rw, rh) => {
    expect(reducedSize(w, h)).toEqual({ width: rw, height: rh });
  });

  it('reduces a 5000×3000 PNG of 6 MB to 1568×941 before the size check', async () => {
    const { codec, drawn } = fakeCodec(5000, 3000, 900_000);
    const prepared = await prepareAttachment('a1', fileOf(6_000_000), codec);
    expect(drawn).toEqual([[1568, 941]]);
    expect(prepared).toMatchObject({ status: 'ready', error: null, kind: 'image' });
    expect(prepared.file.size).toBe(900_000);
    expect(prepared.file.name).toBe('big.png');
    expect(prepared.url?.startsWith('data:image/png;base64,')).toBe(true);
  });

  it('keeps the original when encoding again does not make it smaller, and leaves small images and GIFs alone', async () => {
    const larger = fakeCodec(4000, 100, 2_000_000);
    const original = fileOf(1_000_000);
    expect(await reduceImage(original, larger.codec)).toBe(original);
    const small = fakeCodec(800, 600, 10);
    const modest = fileOf(50_000);
    expect(await reduceImage(modest, small.codec)).toBe(modest);
    expect(small.drawn).toEqual([]);
    const gif = fileOf(6_000_000, 'image/gif', 'anim.gif');
    expect(await reduceImage(gif, larger.codec)).toBe(gif);
  });

  it('encodes again an image over 4 MB even when it is small enough in pixels', async () => {
    const { codec, drawn } = fakeCodec(1200, 900, 3_000_000);
    const reduced = await reduceImage(fileOf(5_000_000, 'image/jpeg', 'p.jpg'), codec);
    expect(drawn).toEqual([[1200, 900]]);
    expect(reduced.size).toBe(3_000_000);
    expect(reduced.type).toBe('image/jpeg');
  });

  it('marks an image that cannot be decoded, or stays too large, and only that one', async () => {
    const broken: ImageCodec = { decode: () => Promise.reject(new Error('The source image cannot be decoded.')) };
    expect(await prepareAttachment('a', fileOf(10), broken)).toMatchObject({ status: 'error', error: 'The source image cannot be decoded.' });
    const stubborn = fakeCodec(1000, 1000, 5_000_000);
    expect(await prepareAttachment('b', fileOf(6_000_000), stubborn.codec)).toMatchObject({ status: 'error', error: FILE_TOO_LARGE });
  });
});

const skill = (name: string): PluginSkill => ({ name, plugin: 'kit' });
const tool = (serverName: string, fields: Partial<PluginTool> = {}): PluginTool => ({ componentId: `c-${serverName}`, serverName, plugin: 'kit', enabled: true, status: 'ready', ...fields });

describe('picks', () => {
  it('adds a skill once and at most five, one hand-off, a tool server once', () => {
    let picks = noPicks;
    for (const name of ['a', 'b', 'a', 'c', 'd', 'e', 'f']) picks = addPick(picks, { kind: 'skill', skill: skill(name) });
    expect(picks.skills.map((s) => s.name)).toEqual(['a', 'b', 'c', 'd', 'e']);
    picks = addPick(picks, { kind: 'agent', agent: { name: 'one', plugin: 'kit' } });
    picks = addPick(picks, { kind: 'agent', agent: { name: 'two', plugin: 'kit' } });
    expect(picks.handoff?.name).toBe('two');
    picks = addPick(addPick(picks, { kind: 'tool', tool: tool('linear') }), { kind: 'tool', tool: tool('linear') });
    expect(picks.tools).toHaveLength(1);
  });

  it.each<[MentionPicks, string | null, boolean, string]>([
    [{ ...noPicks, skills: [skill('triage')] }, 'Ask a question about your codebase…', true, 'What should triage do?'],
    [{ ...noPicks, skills: [skill('triage'), skill('review')] }, null, true, 'What should triage and review do?'],
    [noPicks, 'Describe what you want to plan or implement…', true, 'Describe what you want to plan or implement…'],
    [noPicks, null, true, 'Ask Vantorelle to build, explain, or fix… · + or / for skills, agents and tools'],
    [noPicks, null, false, 'Ask Vantorelle to build, explain, or fix…'],
  ])('placeholder for %j with %j', (picks, pane, plugins, text) => {
    expect(composerPlaceholder(picks, pane, plugins)).toBe(text);
  });

  it.each<[Partial<PluginTool>, string]>([
    [{}, 'Ready'],
    [{ toolCount: 1 }, '1 tool'],
    [{ toolCount: 12 }, '12 tools'],
    [{ status: 'needs_connection' }, 'Needs sign-in'],
    [{ status: 'needs_admin' }, 'Waiting for an admin'],
    [{ status: 'needs_variables', enabled: false }, 'Off for you'],
  ])('a tool server %j shows %j', (fields, text) => {
    expect(toolStatusText(tool('x', fields))).toBe(text);
  });
});

const ready = (id: string, name: string, type: string, size = 100, url: string | null = null): ComposerAttachment => ({
  id,
  file: new File([new Uint8Array(size)], name, { type }),
  kind: type.startsWith('image/') ? 'image' : 'file',
  status: 'ready',
  error: null,
  url,
});

describe('what one Enter sends', () => {
  const base: SubmissionInput = { boxText: '', picks: noPicks, attachments: [], local: false, streaming: false, queued: 0, disabled: false };
  const handoff = { name: 'reviewer', plugin: 'code-review' };

  it.each<[string, Partial<SubmissionInput>, { text: string; asks?: unknown } | null]>([
    ['the trimmed text', { boxText: '  fix it \n' }, { text: 'fix it' }],
    ['nothing for a blank box', { boxText: '   ' }, null],
    ['one skill alone', { picks: { ...noPicks, skills: [skill('triage')] } }, { text: '/triage', asks: { skill: { name: 'triage' } } }],
    ['several skills', { picks: { ...noPicks, skills: [skill('a'), skill('b')] } }, { text: '/a /b', asks: { skills: [{ name: 'a' }, { name: 'b' }] } }],
    ['a hand-off alone', { picks: { ...noPicks, handoff } }, { text: '@reviewer', asks: { subagent: { id: 'plugin:code-review/reviewer' } } }],
    ['text with tools', { boxText: 'look', picks: { ...noPicks, tools: [tool('linear'), tool('sentry')] } }, { text: 'look', asks: { toolHint: { servers: ['linear', 'sentry'] } } }],
    [
      'everything at once',
      { boxText: 'go', picks: { skills: [skill('a')], handoff, tools: [tool('linear')] } },
      { text: 'go', asks: { skill: { name: 'a' }, subagent: { id: 'plugin:code-review/reviewer' }, toolHint: { servers: ['linear'] } } },
    ],
    ['nothing while sending is disabled', { boxText: 'go', disabled: true }, null],
    ['nothing with a full queue while streaming', { boxText: 'go', streaming: true, queued: 5 }, null],
    ['a queued message while streaming', { boxText: 'go', streaming: true, queued: 4 }, { text: 'go' }],
    ['nothing while a file is read', { boxText: 'go', attachments: [{ ...ready('a', 'a.txt', 'text/plain'), status: 'reading' }] }, null],
    ['only tools and no text is nothing', { picks: { ...noPicks, tools: [tool('linear')] } }, null],
  ])('%s', (_, input, expected) => {
    const sent = buildSubmission({ ...base, ...input });
    if (expected === null) expect(sent).toBeNull();
    else expect(sent).toMatchObject({ text: expected.text, ...(expected.asks ? { asks: expected.asks } : {}) });
    if (expected && !expected.asks) expect(sent?.asks).toBeUndefined();
  });

  it('sends ready files with their references; files in error stay behind', () => {
    const image = ready('i1', 'shot.png', 'image/png', 300, 'data:image/png;base64,AA==');
    const text = ready('t1', 'notes.md', 'text/markdown', 12);
    const broken: ComposerAttachment = { ...ready('x', 'bad.exe', ''), status: 'error', error: FILE_NOT_ACCEPTED };
    const sent = buildSubmission({ ...base, attachments: [image, text, broken] });
    expect(sent?.text).toBe('');
    expect(sent?.files.files.map((f) => f.name)).toEqual(['shot.png', 'notes.md']);
    expect(sent?.files.refs).toEqual([
      { id: 'i1', filename: 'shot.png', mimeType: 'image/png', kind: 'image', sizeBytes: 300, url: 'data:image/png;base64,AA==' },
      { id: 't1', filename: 'notes.md', mimeType: 'text/markdown', kind: 'file', sizeBytes: 12 },
    ]);
    expect(sent?.images).toEqual([]);
    expect(attachmentPayload([broken]).refs).toEqual([]);
  });

  it('gives a local task its images as images, within the local limits', () => {
    const mb = 1024 * 1024;
    const images = [
      ready('a', 'a.png', 'image/png', 4 * mb, 'data:image/png;base64,AA=='),
      ready('b', 'b.png', 'image/png', 4 * mb, 'data:image/png;base64,AA=='),
      ready('c', 'c.png', 'image/png', 3 * mb, 'data:image/png;base64,AA=='),
    ];
    const sent = buildSubmission({ ...base, boxText: 'see', local: true, attachments: [...images, ready('t', 'notes.txt', 'text/plain')] });
    expect(sent?.images.map((i) => i.id)).toEqual(['a', 'b']);
    expect(sent?.images[0]).toEqual({ id: 'a', filename: 'a.png', mimeType: 'image/png', kind: 'image', sizeBytes: 4 * mb, url: 'data:image/png;base64,AA==' });
    expect(sent?.files.files.map((f) => f.name)).toEqual(['notes.txt']);
  });
});

describe('the mention picker\'s place', () => {
  const view = { width: 1200, height: 800 };
  it('goes where there is more room, as wide as the box, inside the window', () => {
    expect(mentionPlacement({ top: 600, bottom: 700, left: 300, width: 700 }, view, false)).toEqual({ left: 300, width: 700, bottom: 206, maxHeight: 380 });
    expect(mentionPlacement({ top: 100, bottom: 200, left: 300, width: 700 }, view, false)).toEqual({ left: 300, width: 700, top: 206, maxHeight: 380 });
    expect(mentionPlacement({ top: 700, bottom: 780, left: -20, width: 1300 }, view, false)).toMatchObject({ left: 8, width: 1184 });
  });

  it('keeps at least its minimum height, and below the box on the home page', () => {
    expect(mentionPlacement({ top: 60, bottom: 760, left: 0, width: 500 }, view, false).maxHeight).toBe(120);
    expect(mentionPlacement({ top: 600, bottom: 700, left: 0, width: 500 }, view, true)).toMatchObject({ top: 706, maxHeight: 160 });
  });
});

describe('plugin extras', () => {
  it('are nothing without picks', () => {
    expect(pluginExtras(noPicks)).toBeUndefined();
  });
});
