import { cleanup, fireEvent, render, waitFor } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ChatProvider } from '../ChatProvider';
import type { ChatKitConfig } from '../config';
import { MarkdownContent } from '../components/Markdown';
import { loadMathRenderer } from './loader';
import { trusted } from './render';

afterEach(cleanup);

function show(content: string, config: Partial<ChatKitConfig> = {}, onReferenceClick?: (uri: string) => void) {
  return render(
    <ChatProvider session={{ id: 's', createdAt: 0, messages: [] }} config={config} onReferenceClick={onReferenceClick}>
      <MarkdownContent content={content} />
    </ChatProvider>,
  ).container;
}

const typeset = (container: HTMLElement) => waitFor(() => expect(container.querySelector('.katex')).not.toBeNull());

describe('math in messages', () => {
  it('shows formulas as written until the math renderer has loaded, then typesets them', async () => {
    const container = show('Area \\(\\pi r^2\\), sum $a_1 + b_1$.');
    // The first paint has no renderer yet: the source, backslashes and underscores intact.
    expect(container.textContent).toBe('Area \\(\\pi r^2\\), sum $a_1 + b_1$.');
    expect(container.querySelector('em')).toBeNull();
    await typeset(container);
    expect(container.querySelectorAll('.ac-math--inline .katex')).toHaveLength(2);
    expect(container.querySelector('annotation')?.textContent).toBe('\\pi r^2');
  });

  it('typesets display math as a block and inline math in the line, and leaves prices, code and fences alone', async () => {
    const container = show(
      ['Before', '', '$$', '\\int_0^1 x\\,dx', '$$', '', 'and \\[ e^x \\] then', '', 'It costs $5 and $10.', '', 'Run `echo $a$` or:', '', '```sh', 'echo $b$', '```'].join('\n'),
    );
    await typeset(container);
    const blocks = [...container.querySelectorAll('div.ac-math--display')];
    expect(blocks).toHaveLength(1);
    expect(blocks[0]?.querySelector('.katex-display')).not.toBeNull();
    expect(container.querySelector('p span.ac-math--display .katex-display')).not.toBeNull();
    expect(container.textContent).toContain('It costs $5 and $10.');
    expect(container.querySelector('code.ac-inline-code')?.textContent).toBe('echo $a$');
    expect(container.querySelector('[data-testid="code-block"]')?.textContent).toContain('echo $b$');
    expect(container.querySelectorAll('.ac-math')).toHaveLength(2);
  });

  it('links only to http(s) from formulas, through the page’s own link handling', async () => {
    await loadMathRenderer();
    const onReferenceClick = vi.fn();
    const container = show(
      '$\\href{javascript:alert(1)}{bad}$ $\\url{data:text/html,x}$ $\\href{https://example.com/docs}{docs}$ $\\includegraphics{https://example.com/i.png}$ $\\htmlClass{x}{y}$',
      {},
      onReferenceClick,
    );
    await typeset(container);
    const links = [...container.querySelectorAll('a')];
    expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://example.com/docs']);
    expect(container.querySelectorAll('img, .x')).toHaveLength(0);
    fireEvent.click(links[0] as HTMLAnchorElement);
    expect(onReferenceClick).toHaveBeenCalledWith('https://example.com/docs');
    expect(trusted({ command: '\\href', protocol: 'https' })).toBe(true);
    expect(trusted({ command: '\\href', protocol: 'javascript' })).toBe(false);
    expect(trusted({ command: '\\href', protocol: '_relative' })).toBe(false);
    expect(trusted({ command: '\\includegraphics', protocol: 'https' })).toBe(false);
  });

  it('shows a formula KaTeX cannot read as its source text', async () => {
    await loadMathRenderer();
    const container = show('Broken $\\frac{1$ and fine $x$; also $\\rule{500em}{500em}$.');
    await typeset(container);
    const broken = container.querySelector('.ac-math--error');
    expect(broken?.textContent).toBe('$\\frac{1$');
    expect(broken?.getAttribute('title')).toMatch(/KaTeX parse error/);
    expect(container.querySelectorAll('.ac-math .katex')).toHaveLength(2);
  });

  it('leaves TeX as text when math is off', async () => {
    await loadMathRenderer();
    const container = show('Sum $a_1 + b_1$ and \\(x\\)', { enableMath: false });
    expect(container.querySelector('.ac-math, .katex')).toBeNull();
    // Markdown reads it as it would any text: the escapes drop their backslashes.
    expect(container.textContent).toBe('Sum $a_1 + b_1$ and (x)');
  });
});
