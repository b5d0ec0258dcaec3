import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ApprovalModePicker } from './ApprovalModePicker';

afterEach(cleanup);

describe('ApprovalModePicker', () => {
  it('asks before turning on Auto and applies it on "Use Auto"', () => {
    const onChange = vi.fn();
    render(<ApprovalModePicker mode="manual" folderName="proj" onChange={onChange} />);
    fireEvent.click(screen.getByRole('button', { name: 'Approvals: Manual' }));
    fireEvent.click(screen.getByRole('menuitemradio', { name: /^Auto/ }));
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.getByRole('alertdialog').textContent).toContain('change files in proj without asking you first');
    fireEvent.click(screen.getByRole('button', { name: 'Use Auto' }));
    expect(onChange).toHaveBeenCalledWith('auto');
  });

  it('"Keep Manual" changes nothing; Manual applies at once', () => {
    const onChange = vi.fn();
    render(<ApprovalModePicker mode="auto" onChange={onChange} />);
    fireEvent.click(screen.getByRole('button', { name: 'Approvals: Auto' }));
    fireEvent.click(screen.getByRole('menuitemradio', { name: /^Manual/ }));
    expect(onChange).toHaveBeenCalledWith('manual');
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('choosing Auto while already Auto does not ask', () => {
    const onChange = vi.fn();
    render(<ApprovalModePicker mode="auto" onChange={onChange} />);
    fireEvent.click(screen.getByRole('button', { name: 'Approvals: Auto' }));
    fireEvent.click(screen.getByRole('menuitemradio', { name: /^Auto/ }));
    expect(onChange).toHaveBeenCalledWith('auto');
  });

  it('Keep Manual closes the question', () => {
    const onChange = vi.fn();
    render(<ApprovalModePicker mode="manual" onChange={onChange} />);
    fireEvent.click(screen.getByRole('button', { name: 'Approvals: Manual' }));
    fireEvent.click(screen.getByRole('menuitemradio', { name: /^Auto/ }));
    expect(screen.getByRole('alertdialog').textContent).toContain('in this folder without');
    fireEvent.click(screen.getByRole('button', { name: 'Keep Manual' }));
    expect(onChange).not.toHaveBeenCalled();
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});
