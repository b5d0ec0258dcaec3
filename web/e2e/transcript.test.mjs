// Page flows of the transcript on its test page, built and served under the
// release content security policy: a long transcript scrolls, older messages
// put in front keep the view still, hostile markdown stays inert, the to-do
// dock remembers being closed, the theme tokens follow the theme, and the
// highlighter compiles its WASM engine under the policy.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { after, afterEach, before, describe, it } from 'node:test';
import { launchChromium } from './env.mjs';
import { buildHarness, openHarness } from './transcriptHarness.mjs';

const EDITOR_ICON_CSS = new URL('../node_modules/monaco-editor/esm/vs/base/browser/ui/codicons/codicon/codicon.css', import.meta.url);

let site;
let browser;
let opened = [];

before(async () => {
  site = await buildHarness();
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
  await site?.close();
});
afterEach(async () => {
  for (const { page, errors } of opened) {
    const violations = await page.evaluate(() => window.__policyViolations).catch(() => []);
    await page.close();
    assert.deepEqual(errors, [], 'no page errors');
    assert.deepEqual(violations, [], 'no policy violations');
  }
  opened = [];
});

async function open(options) {
  const harness = await openHarness(browser, site.url, options);
  opened.push(harness);
  return harness.page;
}

/** The first row whose bottom is below the top of the scrolling view, and its offset there. */
function firstVisibleRow() {
  const scroller = document.querySelector('.ac-message-list-scroll');
  const top = scroller.getBoundingClientRect().top;
  let best = null;
  for (const el of document.querySelectorAll('[data-key]')) {
    const rect = el.getBoundingClientRect();
    if (rect.bottom <= top || rect.height === 0) continue;
    const offset = rect.top - top;
    if (!best || offset < best.offset) best = { key: el.dataset.key, offset, itemIndex: Number(el.dataset.itemIndex) };
  }
  return best;
}

async function frames(page, n = 3) {
  for (let i = 0; i < n; i += 1) await page.evaluate(() => window.__transcript.afterPaint());
}

describe('transcript page flows', () => {
  it('a transcript of 500 turns with 50 tool steps each scrolls from end to end', async () => {
    const page = await open();
    const mounted = await page.evaluate(() => window.__transcript.mountSynthetic(500, 50));
    assert.ok(mounted.firstPaintMs > 0);
    assert.equal(await page.getAttribute('[data-testid="message-list"]', 'data-virtual'), 'true');
    // It starts at the bottom, on the last answer.
    await page.getByText('Turn 1499: updated the').waitFor();
    const rows = () => page.evaluate(() => document.querySelectorAll('[data-key]').length);
    assert.ok((await rows()) < 40, `only rows near the view are in the page (${await rows()})`);
    // Scroll the whole way up in steps, then jump to the middle and back to the end.
    const seen = new Set();
    for (let i = 0; i < 80; i += 1) {
      await page.evaluate(() => {
        const scroller = document.querySelector('.ac-message-list-scroll');
        scroller.scrollTop = Math.max(0, scroller.scrollTop - scroller.clientHeight * 15);
      });
      await frames(page, 2);
      const row = await page.evaluate(firstVisibleRow);
      assert.ok(row, 'a row is visible');
      seen.add(row.key);
      assert.ok((await rows()) < 40);
      if (await page.evaluate(() => document.querySelector('.ac-message-list-scroll').scrollTop === 0)) break;
    }
    await page.getByText('Turn 1000: update the pricing module').waitFor();
    assert.ok(seen.size > 5, `rows along the way: ${seen.size}`);
    await page.evaluate(() => {
      const scroller = document.querySelector('.ac-message-list-scroll');
      scroller.scrollTop = scroller.scrollHeight / 2;
    });
    await frames(page);
    const middle = await page.evaluate(firstVisibleRow);
    assert.match(middle.key, /^(h|a)-1[0-4]\d\d/);
    // A finished chain of 50 steps opens on click and lists its steps.
    const chain = page.locator('[data-testid="work-chain"] [role="button"]').first();
    await chain.click();
    await page.locator('.ac-work-chain__tool').nth(49).waitFor();
    await page.getByRole('button', { name: 'Scroll to bottom' }).click();
    await page.getByText('Turn 1499: updated the').waitFor();
  });

  for (const [name, turns, older] of [
    // Two rows a turn: the request and the response.
    ['virtualised', 100, 20],
    ['plain', 10, 3],
    ['plain becoming virtualised', 20, 10],
  ]) {
    it(`loading older messages keeps the first visible row in place (${name})`, async () => {
      const page = await open();
      await page.evaluate((n) => window.__transcript.mountSynthetic(n, 50), turns);
      await page.evaluate(() => {
        const scroller = document.querySelector('.ac-message-list-scroll');
        scroller.scrollTop = Math.max(0, scroller.scrollHeight / 3);
        scroller.dispatchEvent(new Event('scroll'));
      });
      await frames(page);
      const before = await page.evaluate(firstVisibleRow);
      await page.evaluate(([n]) => window.__transcript.prepend(n, 50), [older]);
      await frames(page, 20);
      const after = await page.evaluate(firstVisibleRow);
      assert.equal(after.key, before.key);
      assert.ok(Math.abs(after.offset - before.offset) < 1, `offset ${before.offset} → ${after.offset}`);
      assert.equal(await page.getAttribute('[data-testid="message-list"]', 'data-virtual'), String((turns + older) * 2 > 50));
    });
  }

  it('the virtual list numbers rows from an index that counts down on prepend', async () => {
    const page = await open();
    await page.evaluate(() => window.__transcript.mountSynthetic(40, 5));
    const last = () => page.evaluate(() => Number([...document.querySelectorAll('[data-key]')].at(-1).dataset.itemIndex));
    // 40 turns are 80 rows; ten more in front count the first index down by 20.
    assert.equal(await last(), 1_000_000 + 79);
    await page.evaluate(() => window.__transcript.prepend(10, 5));
    await frames(page);
    assert.equal(await last(), 1_000_000 + 79);
    const first = await page.evaluate(() => {
      document.querySelector('.ac-message-list-scroll').scrollTop = 0;
      return new Promise((resolve) => setTimeout(() => resolve(Number(document.querySelector('[data-key]').dataset.itemIndex)), 300));
    });
    assert.equal(first, 1_000_000 - 20);
  });

  it('hostile markdown renders as inert text and trips no policy', async () => {
    const page = await open();
    await page.evaluate(() => window.__transcript.mountHostile());
    await page.getByRole('heading', { name: 'Untrusted output' }).waitFor();
    const found = await page.evaluate(() => {
      const root = document.querySelector('.ac-root');
      return {
        live: root.querySelectorAll('script, iframe, object, embed, form, style, meta, [onerror], [onclick], [onload]').length,
        hrefs: [...root.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')),
        images: [...root.querySelectorAll('img')].map((img) => img.getAttribute('src')).filter((src) => !src.includes('/assets/')),
        text: root.textContent,
        pwned: window.__pwned ?? null,
      };
    });
    assert.equal(found.live, 0);
    assert.deepEqual(found.hrefs, ['https://example.com/docs']);
    assert.deepEqual(found.images, ['data:image/gif;base64,R0lGODlhAQABAIAAAP///wAAACH5BAEAAAAALAAAAAABAAEAAAICRAEAOw==']);
    assert.ok(found.text.includes('<script>window.__pwned = "script"</script>'));
    assert.ok(found.text.includes('<img src=x onerror="window.__pwned=\'request\'">'));
    // Clicking the neutralised links does nothing.
    await page.getByText('javascript link').click();
    await page.getByText('raw anchor').click();
    await frames(page);
    assert.equal(await page.evaluate(() => window.__pwned ?? null), null);
    assert.equal(found.pwned, null);
    assert.equal(new URL(page.url()).pathname, new URL(site.url).pathname);
  });

  it('a message that cannot be converted shows a notice in its place; the rest of the transcript stays usable', async () => {
    const page = await open();
    await page.evaluate(() => window.__transcript.mountUnconvertible());
    await page.getByText('The tests live beside the code and all pass.').waitFor();
    assert.equal(await page.getByText('This message could not be shown.').count(), 1);
    assert.equal(await page.getByTestId('request-row').count(), 2);
    // The page goes on: another transcript mounts over it.
    await page.evaluate(() => window.__transcript.mountHostile());
    await page.getByRole('heading', { name: 'Untrusted output' }).waitFor();
  });

  it('a recorded answer with math: formulas typeset, prices and code as text, no live link but http(s)', async () => {
    const page = await open();
    const loaded = [];
    page.on('request', (request) => loaded.push(new URL(request.url()).pathname));
    await page.evaluate(() => window.__transcript.mountHostile());
    await page.getByRole('heading', { name: 'Untrusted output' }).waitFor();
    assert.ok(!loaded.some((path) => /katex|KaTeX/i.test(path)), 'no math files before a message holds math');
    await page.evaluate(() => window.__transcript.mountMath());
    const answer = page.getByTestId('response-row').last();
    await answer.locator('.ac-math .katex').first().waitFor();
    const found = await answer.evaluate((row) => ({
      inline: row.querySelectorAll('span.ac-math--inline .katex').length,
      display: [...row.querySelectorAll('div.ac-math--display .katex-display, span.ac-math--display .katex-display')].map((el) => el.closest('.ac-math').tagName),
      tex: [...row.querySelectorAll('annotation')].map((el) => el.textContent),
      errors: [...row.querySelectorAll('.ac-math--error')].map((el) => el.textContent),
      hrefs: [...row.querySelectorAll('a[href]')].map((a) => a.getAttribute('href')),
      code: [...row.querySelectorAll('code.ac-inline-code')].map((el) => el.textContent),
      text: row.innerText,
      fonts: [...document.fonts].filter((font) => font.family.startsWith('KaTeX') && font.status === 'loaded').length,
    }));
    assert.equal(found.inline, 5, 'A = πr², r₁ = 2, 4π and the two links');
    assert.deepEqual(found.display, ['DIV', 'SPAN']);
    assert.ok(found.tex.includes('A = \\pi r^2'), found.tex.join(' | '));
    assert.ok(found.tex.some((tex) => tex.includes('\\int_{-\\infty}^{\\infty}')));
    assert.deepEqual(found.errors, ['$\\frac{1$']);
    assert.deepEqual(found.hrefs, ['https://example.com/docs']);
    assert.deepEqual(found.code, ['echo $HOME']);
    assert.match(found.text, /It costs \$5 and \$10 with tax/);
    assert.ok(found.fonts > 0, 'KaTeX fonts loaded from the page');
    assert.ok(loaded.some((path) => /KaTeX_.*\.woff2$/.test(path)));
    // The refused link is text (KaTeX shows the refused command); clicking it goes nowhere.
    const refused = answer.locator('.ac-math', { has: page.locator('annotation', { hasText: 'javascript:' }) });
    assert.equal(await refused.locator('a').count(), 0);
    await refused.click();
    await frames(page);
    assert.equal(new URL(page.url()).pathname, new URL(site.url).pathname);
  });

  it('streaming text is revealed word by word; the settled answer is the one a fresh view draws', async () => {
    const page = await open();
    await page.evaluate(() => window.__transcript.mountShowcase(false));
    await page.evaluate(() => window.__transcript.startStreaming(300));
    const live = page.locator('[data-testid="response-row"][data-state="streaming"] [data-testid="markdown-content"]').last();
    await live.waitFor();
    // What is shown and what has arrived, read in one go.
    const progress = () =>
      live.evaluate((el) => ({ shown: el.innerText.split(/\s+/).filter(Boolean).length, arrived: window.__transcript.streamedTokens() }));
    // 300 words a second arrive; 80 a second are shown until a second's worth waits, then it keeps about a second behind
    // (without the reveal, the text shown is at most a frame behind).
    const samples = [];
    for (let i = 0; i < 8; i += 1) {
      await page.waitForTimeout(150);
      samples.push(await progress());
    }
    const seen = JSON.stringify(samples);
    for (let i = 1; i < samples.length; i += 1) assert.ok(samples[i].shown >= samples[i - 1].shown, seen);
    assert.ok(samples.at(-1).shown > samples[0].shown + 20, `words appear over time: ${seen}`);
    // On a slow machine the words arrive in bursts, and after a stall the reveal rightly catches up
    // with words more than a second old: most looks, not every one, find it trailing.
    const trailing = samples.slice(2).filter((s) => s.shown < s.arrived - 60).length;
    assert.ok(trailing >= 4, `the text shown trails what arrived by more than a frame's worth: ${seen}`);
    // Scrolled up from the bottom, everything that arrived shows at once.
    await page.evaluate(() => window.__transcript.pauseStreaming());
    const arrived = await page.evaluate(() => window.__transcript.streamedTokens());
    await page.mouse.move(500, 400);
    await page.mouse.wheel(0, -600);
    await page.waitForFunction((n) => {
      const el = [...document.querySelectorAll('[data-testid="response-row"][data-state="streaming"] [data-testid="markdown-content"]')].at(-1);
      return el.innerText.split(/\s+/).filter(Boolean).length === n;
    }, arrived);
    await page.getByRole('button', { name: 'Scroll to bottom' }).click();
    await page.evaluate(() => window.__transcript.resumeStreaming());
    await page.waitForTimeout(400);
    await page.evaluate(() => window.__transcript.stopStreaming());
    const settledRow = page.locator('[data-testid="response-row"]').last();
    assert.equal(await settledRow.getAttribute('data-state'), 'complete');
    const settled = await settledRow.locator('[data-testid="markdown-content"]').evaluate((el) => el.innerHTML);
    const tokens = await page.evaluate(() => window.__transcript.streamedTokens());
    assert.equal(await settledRow.locator('[data-testid="markdown-content"]').evaluate((el) => el.innerText.split(/\s+/).filter(Boolean).length), tokens);
    await page.evaluate(() => window.__transcript.remount());
    await page.getByTestId('response-row').last().waitFor();
    const fresh = await page.locator('[data-testid="response-row"]').last().locator('[data-testid="markdown-content"]').evaluate((el) => el.innerHTML);
    assert.equal(settled, fresh);
  });

  it('icons draw once after the code editor has loaded its icon font styles', async () => {
    const page = await open();
    await page.evaluate(() => window.__transcript.mountShowcase(false));
    await page.locator('.ac-root .codicon').first().waitFor();
    // What the editor adds to the page: its icon font stylesheet, and a glyph rule per icon name
    // (as its theme service writes them).
    await page.addStyleTag({ content: readFileSync(EDITOR_ICON_CSS, 'utf8') });
    await page.evaluate(() => {
      const names = new Set();
      for (const el of document.querySelectorAll('.ac-root .codicon')) for (const c of el.classList) if (c.startsWith('codicon-')) names.add(c);
      const style = document.createElement('style');
      style.textContent = [...names].map((name) => `.${name}:before { content: '\\eab6'; }`).join('\n') + '\n.codicon-loading { animation: codicon-spin 1.5s steps(30) infinite; }';
      document.head.append(style);
    });
    await frames(page);
    const drawn = await page.evaluate(() =>
      [...document.querySelectorAll('.ac-root .codicon')].map((el) => {
        const box = el.getBoundingClientRect();
        const svg = el.querySelector('svg').getBoundingClientRect();
        // Centres, which a spinning drawing keeps.
        const offset = svg.top + svg.height / 2 - (box.top + box.height / 2);
        return { name: el.className, glyph: getComputedStyle(el, '::before').content, offset, display: getComputedStyle(el).display };
      }),
    );
    assert.ok(drawn.length > 5, `icons in the showcase: ${drawn.length}`);
    for (const icon of drawn) {
      assert.equal(icon.glyph, 'none', `${icon.name} draws no font glyph`);
      assert.match(icon.display, /flex$/, `${icon.name} lays its drawing out as a flex box`);
      assert.ok(Math.abs(icon.offset) < 1, `${icon.name}: its drawing sits in the middle of its box (${JSON.stringify(icon)})`);
    }
  });

  it('the to-do dock stays closed across a reload and reopens on request', async () => {
    let page = await open();
    await page.evaluate(() => window.__transcript.mountShowcase(false));
    await page.getByTestId('todo-dock').getByText('Todos').waitFor();
    await page.getByRole('button', { name: 'Close todos' }).click();
    await page.getByRole('button', { name: 'Show todos, 2 remaining' }).waitFor();
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.harness === 'ready');
    await page.evaluate(() => window.__transcript.mountShowcase(false));
    await page.getByRole('button', { name: 'Show todos, 2 remaining' }).click();
    await page.getByRole('button', { name: 'Close todos' }).waitFor();
    assert.equal(await page.evaluate(() => window.localStorage.getItem('ac-todo-closed-states')), '[]');
    page = await open();
    await page.evaluate(() => window.__transcript.mountShowcase(false));
    await page.getByRole('button', { name: 'Close todos' }).waitFor();
  });

  it('the theme tokens and the code colours switch with the theme', async () => {
    const page = await open({ query: '?theme=dark' });
    assert.equal(await page.evaluate(() => window.__transcript.loadHighlighter()), 'wasm');
    await page.evaluate(() => window.__transcript.mountShowcase(false));
    await page.evaluate(() => {
      document.querySelector('.ac-message-list-scroll').scrollTop = 0;
    });
    const token = page.locator('.ac-code-block__highlighted span[style]').first();
    await token.waitFor();
    const read = () =>
      page.evaluate(() => {
        const root = document.querySelector('.ac-root');
        const style = getComputedStyle(root);
        const span = document.querySelector('.ac-code-block__highlighted span[style]');
        return {
          token: style.getPropertyValue('--ac-bg-primary').trim(),
          background: style.backgroundColor,
          text: style.color,
          code: getComputedStyle(span).color,
        };
      });
    const dark = await read();
    await page.evaluate(() => window.__transcript.setTheme('light'));
    const light = await read();
    assert.equal(dark.background, 'rgb(17, 19, 23)');
    assert.equal(light.background, 'rgb(255, 255, 255)');
    assert.notEqual(dark.token, light.token);
    assert.notEqual(dark.text, light.text);
    assert.notEqual(dark.code, light.code);
    await page.evaluate(() => window.__transcript.setTheme('dark'));
    assert.deepEqual(await read(), dark);
  });
});
