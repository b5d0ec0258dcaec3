import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startService } from './helpers.mjs';

let service;
let origin;
let dir;
const bytes = Buffer.from(Array.from({ length: 1000 }, (_, i) => i & 255));

before(async () => {
  service = await startService();
  origin = `http://127.0.0.1:${service.info.port}`;
  dir = mkdtempSync(join(tmpdir(), 'dev-service-updates-'));
  writeFileSync(join(dir, 'vantorelle-1.1.0-linux-x64.tar.gz'), bytes);
});
after(async () => {
  await service?.stop();
  rmSync(dir, { recursive: true, force: true });
});

const post = (path, body) => fetch(`${origin}${path}`, {
  method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify(body),
});

describe('update feed routes', () => {
  it('answers 204 until a release is published, then the feed and its package', async () => {
    assert.equal((await fetch(`${origin}/desktop/latest/latest.json`)).status, 204);
    const published = await post('/_updates/release', {
      version: '1.1.0', file: join(dir, 'vantorelle-1.1.0-linux-x64.tar.gz'), signature: 'sig\n', notes: 'n',
    });
    assert.equal(published.status, 200);
    const feed = await (await fetch(`${origin}/desktop/latest/latest.json`)).json();
    assert.equal(feed.version, '1.1.0');
    assert.deepEqual(feed.packages['linux-x64'], {
      url: '/desktop/packages/vantorelle-1.1.0-linux-x64.tar.gz', size: 1000, signature: 'sig\n',
    });
    const pkg = await fetch(`${origin}${feed.packages['linux-x64'].url}`);
    assert.deepEqual(Buffer.from(await pkg.arrayBuffer()), bytes);
    assert.equal((await fetch(`${origin}/desktop/packages/other.tar.gz`)).status, 404);
  });

  it('corrupts, truncates or fails the package and the feed on request', async () => {
    const url = `${origin}/desktop/packages/vantorelle-1.1.0-linux-x64.tar.gz`;
    await post('/_updates/faults', { package: 'corrupt' });
    const corrupt = Buffer.from(await (await fetch(url)).arrayBuffer());
    assert.equal(corrupt.length, bytes.length);
    assert.notDeepEqual(corrupt, bytes);
    await post('/_updates/faults', { package: 'truncate' });
    assert.equal(Buffer.from(await (await fetch(url)).arrayBuffer()).length, 500);
    await post('/_updates/faults', { package: 503, feed: 'malformed' });
    assert.equal((await fetch(url)).status, 503);
    assert.throws(() => JSON.parse(''), SyntaxError);
    const malformed = await (await fetch(`${origin}/desktop/latest/latest.json`)).text();
    assert.throws(() => JSON.parse(malformed), SyntaxError);
    assert.equal((await post('/_updates/faults', { package: 'melt' })).status, 400);
    await post('/_updates/faults', { package: null, feed: null });
    assert.deepEqual(Buffer.from(await (await fetch(url)).arrayBuffer()), bytes);
    const stats = await (await fetch(`${origin}/_updates/stats`)).json();
    assert.ok(stats.feed >= 2 && stats.package >= 5);
  });

  it('withdraws the release and refuses an incomplete one', async () => {
    assert.equal((await post('/_updates/release', { version: '1.2.0', file: '' })).status, 400);
    assert.equal((await fetch(`${origin}/_updates/release`, { method: 'DELETE' })).status, 200);
    assert.equal((await fetch(`${origin}/desktop/latest/latest.json`)).status, 204);
  });
});
