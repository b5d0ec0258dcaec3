import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { onPrefillComposer } from '../../shell';
import { reviewPromptText } from './pullRequest';
import { ReviewList } from './ReviewList';
import type { ReviewComment } from './types';

afterEach(cleanup);

describe('ReviewList', () => {
  it('sends the review to the prompt box through the one prefill event, then clears the list', () => {
    const comments: ReviewComment[] = [{ id: 'c1', createdAt: '2026-01-01T00:00:00Z', repoSlug: 'local', filePath: 'README.md', scope: 'changes', lineNumber: 3, lineType: 'added', comment: 'Say why.' }];
    const received: string[] = [];
    const stop = onPrefillComposer((text) => received.push(text));
    const onClear = vi.fn();
    render(<ReviewList comments={comments} onRemove={() => {}} onClear={onClear} />);
    fireEvent.click(screen.getByRole('button', { name: 'Send review to the agent' }));
    stop();
    expect(received).toEqual([reviewPromptText(comments)]);
    expect(onClear).toHaveBeenCalledOnce();
  });
});
