#pragma once
// Starting child processes: the one spawner of the host and the runtime.
//
//   platform::SpawnOptions options;
//   options.argv = {"git", "status"};
//   options.stdout_stream = platform::ChildStream::pipe();
//   auto child = platform::spawn_process(options);   // child->stdout_fd is our end
//
// The program gets an argument list, never a shell line. In the child every signal is back at
// its default disposition with an empty mask (the host ignores SIGPIPE and blocks signals on some
// threads), and no descriptor of the parent is open but the three standard streams it was given.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vantorelle::platform {

// What one of the child's standard streams is.
struct ChildStream {
    enum class Kind {
        Null,        // /dev/null
        Inherit,     // the parent's own
        Pipe,        // a new pipe; the parent gets the other end
        Descriptor,  // `fd` of the parent (it stays the parent's)
        Stdout,      // the same as the child's standard output (standard error only)
    };
    Kind kind = Kind::Null;
    int fd = -1;

    static ChildStream null() { return {Kind::Null, -1}; }
    static ChildStream inherit() { return {Kind::Inherit, -1}; }
    static ChildStream pipe() { return {Kind::Pipe, -1}; }
    static ChildStream descriptor(int fd) { return {Kind::Descriptor, fd}; }
    static ChildStream same_as_stdout() { return {Kind::Stdout, -1}; }
};

struct SpawnOptions {
    // The program and its arguments. A program name without "/" is looked up on PATH.
    std::vector<std::string> argv;
    // Complete "NAME=value" entries; none: the environment children get (child_environment in
    // platform/environment.h: the parent's, less what it set for itself).
    std::optional<std::vector<std::string>> environment;
    // The folder to start in, by path or by an open descriptor (the latter wins); none: the
    // parent's working folder.
    std::filesystem::path cwd;
    int cwd_fd = -1;
    ChildStream stdin_stream = ChildStream::null();
    ChildStream stdout_stream = ChildStream::inherit();
    ChildStream stderr_stream = ChildStream::inherit();
    // A process group of its own (its pid is the group id), so the caller can signal the child
    // together with whatever it starts.
    bool own_process_group = false;
    // A signal the child gets when the thread that started it ends (PR_SET_PDEATHSIG); a child
    // whose parent is already gone by then does not run at all.
    std::optional<int> death_signal;
};

struct ChildProcess {
    pid_t pid = -1;
    UniqueFd stdin_fd;   // set for a Pipe stream: the writing end
    UniqueFd stdout_fd;  // set for a Pipe stream: the reading end
    UniqueFd stderr_fd;  // set for a Pipe stream: the reading end
};

struct SpawnError {
    int code = 0;         // the system error
    std::string message;  // "cannot start {program}: {error}"
};

// Starts the program. Failures of the start itself, including the exec in the child (a missing
// program, a folder that cannot be entered), come back as errors; the child is reaped then.
Result<ChildProcess, SpawnError> spawn_process(const SpawnOptions& options);

struct ExitStatus {
    int code = 0;    // the exit status, or 128 + the signal that ended the child
    int signal = 0;  // the signal that ended it; 0 when it exited
};

// Waits for the child to end and reaps it; none when the wait failed.
std::optional<ExitStatus> wait_process(pid_t pid);

// Reaps the child on a thread of its own, for children nobody waits for (the opener's handler).
void reap_in_background(pid_t pid);

// When a process started, as the system counts it (field 22 of /proc/<pid>/stat: clock ticks
// since boot): with the pid it tells one process from a later one given the same pid. Empty
// when there is no such process or its record cannot be read.
std::string process_start_time(pid_t pid);

}  // namespace vantorelle::platform
