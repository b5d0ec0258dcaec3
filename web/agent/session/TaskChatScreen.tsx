// The chat screen: the selected task's conversation, else the new-task pane
// (the composer's). The conversation, with the transcript and its
// highlighter, loads with the first opened task.

import { lazy, Suspense } from 'react';
import { type ChatScreenProps, SeamPlaceholder, useThreadsStore } from '../../shell';

const TaskConversation = lazy(() => import('./TaskConversation').then((m) => ({ default: m.TaskConversation })));

export function TaskChatScreen(props: ChatScreenProps) {
  const selected = useThreadsStore((state) => state.selectedThreadId);
  const created = useThreadsStore((state) => state.activeCreatedThreadId);
  if (selected === null || selected === created) {
    return <SeamPlaceholder title="New task" note="Starting a task from here comes with the composer; open a task in the sidebar to follow it." />;
  }
  return (
    <Suspense fallback={null}>
      <TaskConversation key={selected} threadId={selected} {...props} />
    </Suspense>
  );
}
