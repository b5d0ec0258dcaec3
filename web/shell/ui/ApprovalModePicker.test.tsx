import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApprovalModePicker } from './ApprovalModePicker';

afterEach(cleanup);

/** Opens the menu as the keyboard does (the menu opens on a key or a pointer press, not a click). */
function open(name: string) {
  const trigger = screen.getByRole('button', { name });
  trigger.focus();
  fireEvent.keyDown(trigger, { key: 'Enter' });
}

const item = (name: string) => screen.getByRole('menuitemradio', { name });

describe('ApprovalModePicker', () => {
  it('offers both modes with their descriptions, the current one checked', () => {
    render(<ApprovalModePicker mode="manual" onChange={() => {}} />);
    open('Approvals: Manual');
    expect(screen.getAllByRole('menuitemradio').map((el) => [el.getAttribute('aria-label'), el.getAttribute('aria-checked')])).toEqual([
      ['Manual', 'true'],
      ['Auto', 'false'],
    ]);
    expect(item('Auto').textContent).toContain('Vantorelle runs commands and changes files without asking.');
    expect(item('Manual').textContent).toContain('Always ask before running commands or changing files.');
  });

  it('asks before turning on Auto and applies it on "Use Auto"', () => {
    const onChange = vi.fn();
    render(<ApprovalModePicker mode="manual" folderName="proj" onChange={onChange} />);
    open('Approvals: Manual');
    fireEvent.click(item('Auto'));
    expect(onChange).not.toHaveBeenCalled();
    const question = screen.getByRole('alertdialog');
    expect(question.textContent).toContain('Turn on Auto approvals?');
    expect(question.textContent).toContain('The agent will run commands and change files in proj without asking you first. You can switch back to Manual at any time.');
    fireEvent.click(screen.getByRole('button', { name: 'Use Auto' }));
    expect(onChange).toHaveBeenCalledWith('auto');
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('"Keep Manual" changes nothing; without a folder name it says "this folder"', () => {
    const onChange = vi.fn();
    render(<ApprovalModePicker mode="manual" onChange={onChange} />);
    open('Approvals: Manual');
    fireEvent.click(item('Auto'));
    expect(screen.getByRole('alertdialog').textContent).toContain('change files in this folder without');
    fireEvent.click(screen.getByRole('button', { name: 'Keep Manual' }));
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it.each([
    ['Manual from Auto', 'auto', 'Manual', 'manual'],
    ['Auto while already Auto', 'auto', 'Auto', 'auto'],
    ['Manual while already Manual', 'manual', 'Manual', 'manual'],
  ] as const)('%s applies at once', (_name, mode, choice, applied) => {
    const onChange = vi.fn();
    render(<ApprovalModePicker mode={mode} onChange={onChange} />);
    open(`Approvals: ${mode === 'auto' ? 'Auto' : 'Manual'}`);
    fireEvent.click(item(choice));
    expect(onChange).toHaveBeenCalledWith(applied);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('a disabled picker does not open', () => {
    render(<ApprovalModePicker mode="manual" disabled onChange={() => {}} />);
    open('Approvals: Manual');
    expect(screen.queryByRole('menu')).toBeNull();
  });
});
