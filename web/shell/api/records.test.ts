import { describe, expect, it } from 'vitest';
import { listRows, modelEfforts, readBranchNames, readConnection, readModel, readModels, readRepository } from './records';

describe('service records', () => {
  it.each([
    ['an array', [1], undefined, [1]],
    ['result', { result: [2] }, undefined, [2]],
    ['items', { items: [3] }, undefined, [3]],
    ['models only when asked for', { models: [4] }, undefined, []],
    ['models first when asked for', { models: [4], result: [5] }, ['models', 'result'], [4]],
    ['no rows in a text', 'rows', undefined, []],
  ] as const)('list rows: %s', (_, data, keys, rows) => {
    expect(listRows(data, keys)).toEqual(rows);
  });

  it.each([
    ['the display name', { modelName: 'm', displayName: 'Shown', modelDetail: 'Detail' }, 'Shown'],
    ['the snake_case display name', { model_name: 'm', display_name: 'Shown' }, 'Shown'],
    ['the detail without a display name', { modelName: 'm', displayName: '  ', model_detail: 'Detail' }, 'Detail'],
    ['the name without either', { modelName: 'm' }, 'm'],
  ])('names a model by %s', (_, row, name) => {
    expect(readModel(row)?.displayName).toBe(name);
  });

  it('leaves out rows without a model name and reads members of the wrong type as unknown', () => {
    expect(readModels({ models: [{ displayName: 'nameless' }, { modelName: ' ' }, 'text', { modelName: 'kept', maxTokens: 'many', vision: 'yes', supportedEfforts: ['low', 3] }] })).toEqual([
      expect.objectContaining({ modelName: 'kept', maxTokens: null, vision: null, supportedEfforts: ['low'] }),
    ]);
  });

  it.each([
    ['its supported ones, once each in lower case', { supportedEfforts: ['High', 'high', ' max '] }, ['high', 'max']],
    ['low, medium and high for adaptive thinking', { adaptiveThinking: true }, ['low', 'medium', 'high']],
    ['none without thinking', { thinking: true }, []],
  ])('offers as efforts %s', (_, row, efforts) => {
    const model = readModel({ modelName: 'm', ...row });
    expect(model && modelEfforts(model)).toEqual(efforts);
  });

  it.each([
    ['an owner object with a login', { owner: { login: 'acme' }, name: 'web', cloneUrl: 'u' }, { owner: 'acme', label: 'acme/web', defaultBranch: null }],
    ['an owner object with only a name', { owner: { name: 'Acme' }, name: 'web', clone_url: 'u', default_branch: 'trunk' }, { owner: 'Acme', defaultBranch: 'trunk' }],
    ['the full name as the label', { owner: 'acme', name: 'web', cloneUrl: 'u', full_name: 'Acme/Web' }, { label: 'Acme/Web' }],
  ])('reads a repository with %s', (_, row, expected) => {
    expect(readRepository(row)).toMatchObject({ id: 'u', cloneUrl: 'u', name: 'web', ...expected });
  });

  it('leaves out repositories and branches without what names them', () => {
    expect([{ name: 'web', cloneUrl: 'u' }, { owner: 'acme', cloneUrl: 'u' }, { owner: 'acme', name: 'web', cloneUrl: '' }].map(readRepository)).toEqual([null, null, null]);
    expect(readBranchNames([{ name: 'main' }, { name: '' }, 'dev', { name: 3 }, { name: 'next' }])).toEqual(['main', 'next']);
  });

  it.each([
    ['a numeric id and the provider id', { id: 7, providerId: ' GitHub ', status: 'active', host: ' github.com ' }, { id: '7', providerId: 'GitHub', provider: null, active: true, host: 'github.com', login: null }],
    ['is_active and the provider name', { id: 'c2', provider: 'gitlab', is_active: true, login: 'octo' }, { id: 'c2', providerId: null, provider: 'gitlab', active: true, host: null, login: 'octo' }],
    ['another status', { id: 'c3', provider: 'gitea', status: 'revoked' }, { id: 'c3', active: false }],
  ])('reads a connection with %s', (_, row, expected) => {
    expect(readConnection(row)).toMatchObject(expected);
  });

  it('leaves out connections without an id or a provider', () => {
    expect([{ id: ' ', provider: 'github' }, { provider: 'github' }, { id: 'c', provider: ' ' }, 'c'].map(readConnection)).toEqual([null, null, null, null]);
  });
});
