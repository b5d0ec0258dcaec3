#pragma once
// Runs a shell command for the agent: /bin/sh -c in the thread's folder, in a process group of
// its own, stdin from /dev/null, stdout and stderr merged. The whole group is killed when the
// command ends, times out or is cancelled, so nothing it started outlives it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

namespace vantorelle::runtime {

struct CommandResult {
    int exit_code = -1;       // -1 when ended by a signal
    int signal = 0;
    bool timed_out = false;
    bool cancelled = false;
    bool truncated = false;   // output beyond the cap was discarded
    std::string output;
    std::string start_error;  // set when the command could not be started
};

struct CommandOptions {
    int dir_fd = -1;  // the folder to run in, by handle
    int64_t timeout_ms = 120000;
    size_t output_cap = 64 * 1024;
    const std::atomic<bool>* cancelled = nullptr;
    std::function<void(const std::string&)> on_output;  // streamed chunks, within the cap
};

CommandResult run_command(const std::string& command, const CommandOptions& options);

// Starts `/bin/sh -c command` in the folder `dir_fd`, in a process group of its own (killed with
// this process), stdin from /dev/null, stdout and stderr on `out_fd`. Answers its pid (= its group).
// The group is remembered for kill_all_commands until forget_command_group.
pid_t spawn_shell(const std::string& command, int dir_fd, int out_fd, std::string& error);
void forget_command_group(pid_t group);

// Kills every command group still running (at shutdown).
void kill_all_commands();

}  // namespace vantorelle::runtime
