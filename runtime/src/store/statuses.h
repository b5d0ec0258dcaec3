#pragma once
// The status sets of the store's records, as enums with their stored and wire texts.

#include <optional>
#include <string_view>

namespace vantorelle::runtime {

// A run's status. Queued, running and interrupted are active: the thread takes no other run.
// An interrupted run waits for an approval; nothing runs it until `respond` resumes it.
enum class RunStatus { Queued, Running, Interrupted, Completed, Failed, Cancelled, Expired };

constexpr std::string_view to_text(RunStatus s) {
    switch (s) {
        case RunStatus::Queued: return "queued";
        case RunStatus::Running: return "running";
        case RunStatus::Interrupted: return "interrupted";
        case RunStatus::Completed: return "completed";
        case RunStatus::Failed: return "failed";
        case RunStatus::Cancelled: return "cancelled";
        case RunStatus::Expired: return "expired";
    }
    return "failed";
}

std::optional<RunStatus> parse_run_status(std::string_view text);

constexpr bool is_active(RunStatus s) {
    switch (s) {
        case RunStatus::Queued:
        case RunStatus::Running:
        case RunStatus::Interrupted: return true;
        case RunStatus::Completed:
        case RunStatus::Failed:
        case RunStatus::Cancelled:
        case RunStatus::Expired: return false;
    }
    return false;
}
constexpr bool is_terminal(RunStatus s) { return !is_active(s); }

// A thread's status as the page sees it, derived from its runs.
enum class ThreadStatus { Idle, Busy, Interrupted, Error };

constexpr std::string_view to_text(ThreadStatus s) {
    switch (s) {
        case ThreadStatus::Idle: return "idle";
        case ThreadStatus::Busy: return "busy";
        case ThreadStatus::Interrupted: return "interrupted";
        case ThreadStatus::Error: return "error";
    }
    return "idle";
}

std::optional<ThreadStatus> parse_thread_status(std::string_view text);

// A background task's status.
enum class TaskStatus { Running, Completed, Failed, Stopped };

constexpr std::string_view to_text(TaskStatus s) {
    switch (s) {
        case TaskStatus::Running: return "running";
        case TaskStatus::Completed: return "completed";
        case TaskStatus::Failed: return "failed";
        case TaskStatus::Stopped: return "stopped";
    }
    return "failed";
}

std::optional<TaskStatus> parse_task_status(std::string_view text);

}  // namespace vantorelle::runtime
