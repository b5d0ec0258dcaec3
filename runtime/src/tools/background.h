#pragma once
// Background tasks: commands a run starts and leaves running ("run_command" with background
// true). Each runs in a process group of its own like any command (killed with the runtime), its
// output goes to a file beside the store, and its record in the store tells every runtime process
// its status; any of them may read its output or stop it.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "store/store.h"
#include "tools/confined_dir.h"

namespace vantorelle::runtime {

// An output file is kept below this size: beyond it, its older half is dropped.
inline constexpr int64_t kMaxTaskOutput = 16 * 1024 * 1024;

class BackgroundTasks {
public:
    // Called when a task of this process starts or ends (on the thread that saw it).
    using OnUpdate = std::function<void(Store&, const TaskRow&)>;

    explicit BackgroundTasks(ProcessIdentity self) : m_self(std::move(self)) {}
    ~BackgroundTasks();
    BackgroundTasks(const BackgroundTasks&) = delete;
    BackgroundTasks& operator=(const BackgroundTasks&) = delete;

    void set_on_update(OnUpdate fn);
    void set_on_idle(std::function<void()> fn);

    // Starts `command` in `dir` for a run of `thread_id`.
    Result<TaskRow, std::string> start(Store& store, const ConfinedDir& dir, const std::string& thread_id,
                                       const std::string& run_id, const std::string& command);
    // Stops a running task (of this or another process); false when it had ended.
    bool stop(Store& store, const TaskRow& task);
    // Another process wrote to the store: a stop may have been asked for a task of ours.
    void on_remote_change(Store& store);
    size_t running() const;
    // Kills every task of this process and records it stopped with the runtime.
    void shutdown();

private:
    struct Running {
        Store* store = nullptr;
        pid_t group = -1;
        std::thread pump;
        bool stopping = false;
        bool recorded = false;  // its record is in the store
    };

    void pump(const std::string& id, int pipe_fd, int file_fd);
    void signal_stop(const std::string& id);

    ProcessIdentity m_self;
    mutable std::mutex m_mutex;
    std::condition_variable m_recorded;
    std::map<std::string, Running> m_running;
    std::vector<std::thread> m_done;  // pumps that have finished, joined later
    OnUpdate m_on_update;
    std::function<void()> m_on_idle;
    bool m_shutting_down = false;
};

// The record the client library reads (a `BackgroundTask` with kind "shell").
json task_record(const TaskRow& task);
// The record of a "background.task" event: {kind "command", taskId, title, status, ...}.
json task_event_record(const TaskRow& task);
// The last `max_chars` characters of a task's output: {id, available, text, truncated, outputFile}.
json task_output(const TaskRow& task, int64_t max_chars);

}  // namespace vantorelle::runtime
