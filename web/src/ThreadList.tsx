import { useEffect, useState } from 'react';
import { apiErrorMessage, taskListApi, threadsStore, useThreadsStore } from '../shell';

/** The first page of tasks, as the task store holds it. */
export function ThreadList() {
  const threads = useThreadsStore((state) => state.threads);
  const loaded = useThreadsStore((state) => state.initialLoadDone);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    taskListApi.listTasks().then(
      (page) => {
        if (live) threadsStore().getState().refreshThreads(page.items);
      },
      (failure: unknown) => {
        if (live) setError(apiErrorMessage(failure));
      },
    );
    return () => {
      live = false;
    };
  }, []);

  if (error) {
    return (
      <p className="outcome error" role="alert">
        Tasks could not be loaded: {error}
      </p>
    );
  }
  if (!loaded) return <p className="outcome">Loading tasks…</p>;
  return (
    <section aria-label="Tasks">
      <h2>Tasks</h2>
      {threads.length === 0 ? (
        <p>No tasks yet.</p>
      ) : (
        <ul className="tasks">
          {threads.map((task) => (
            <li key={task.id} data-task-id={task.id}>
              {task.title} <span className="status">{task.status}</span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}
