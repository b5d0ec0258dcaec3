import { describe, expect, it } from 'vitest';
import { withBootScreens } from './bootScreens.mjs';

const PAGE = '<body><div id="root"></div><script type="module" src="/app/main.tsx"></script></body>';

describe('the first screens in index.html', () => {
  it.each([
    ['plain text', '<h1>Welcome</h1>'],
    ["the patterns a replacement text reads: $&, $`, $' and $$", "<p>Costs $& more: $` and $' and $$5</p>"],
  ])('puts %s into the empty #root as it is', (_, markup) => {
    expect(withBootScreens(PAGE, markup)).toBe(`<body><div id="root">${markup}</div><script type="module" src="/app/main.tsx"></script></body>`);
  });

  it('refuses a page without an empty #root', () => {
    expect(() => withBootScreens('<body></body>', '<p/>')).toThrow(/no empty <div id="root"><\/div>/);
  });
});
