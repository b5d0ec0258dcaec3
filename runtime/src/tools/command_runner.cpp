/*
 * Starts shell commands in process groups of their own, collects their merged output through a
 * pipe and ends the group before returning. run_command starts the shell through spawn_shell,
 * which records the group in a set guarded by a mutex; it then reads until the output ends, time
 * runs out or the caller cancels, kills the group, waits for the shell and drops the record.
 * kill_all_commands works from the same set, so it reaches commands that are still inside
 * run_command. Whoever calls spawn_shell directly has to wait for the shell and call
 * forget_command_group itself.
 */
#include "tools/command_runner.h"

#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>


namespace vantorelle::runtime {

namespace {
std::mutex g_groups_mutex;
std::set<pid_t> g_groups;
}  // namespace

void kill_all_commands() {
    std::lock_guard lock(g_groups_mutex);
    // A negative pid addresses the whole process group, so children of the shell are hit too.
    // Nothing is waited for or erased here; that stays with the code that started the group.
    for (pid_t pg : g_groups) ::kill(-pg, SIGKILL);
}

pid_t spawn_shell(const std::string& command, int dir_fd, int out_fd, std::string& error) {
    platform::SpawnOptions spawn;
    spawn.argv = {"/bin/sh", "-c", command};
    spawn.cwd_fd = dir_fd;
    spawn.stdin_stream = platform::ChildStream::null();
    spawn.stdout_stream = platform::ChildStream::descriptor(out_fd);
    spawn.stderr_stream = platform::ChildStream::same_as_stdout();
    spawn.own_process_group = true;
    // The command dies with the thread that started it (and so with this process).
    spawn.death_signal = SIGKILL;
    auto child = platform::spawn_process(spawn);
    if (!child) {
        error = child.error().message;
        return -1;
    }
    std::lock_guard lock(g_groups_mutex);
    g_groups.insert(child->pid);
    return child->pid;
}

void forget_command_group(pid_t group) {
    std::lock_guard lock(g_groups_mutex);
    g_groups.erase(group);
}

CommandResult run_command(const std::string& command, const CommandOptions& options) {
    CommandResult result;
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) != 0) {
        result.start_error = std::strerror(errno);
        return result;
    }
    // The write end is closed here right after the start, whether it worked or not: read reports
    // the end of output only once no process holds a write end, this one included.
    pid_t pid = spawn_shell(command, options.dir_fd, pipefd[1], result.start_error);
    ::close(pipefd[1]);
    if (pid < 0) {
        ::close(pipefd[0]);
        return result;
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.timeout_ms);
    char buf[8192];
    bool open = true;
    while (open) {
        if (options.cancelled && options.cancelled->load()) {
            result.cancelled = true;
            break;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timed_out = true;
            break;
        }
        struct pollfd p {pipefd[0], POLLIN, 0};
        // Waits at most 100 ms at a time, so a cancellation is noticed soon even when the command
        // prints nothing. With 30 ms left it waits only 30.
        int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
        if (rc < 0 && errno == EINTR) continue;
        if (rc <= 0) continue;
        ssize_t n = ::read(pipefd[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            open = false;
            break;
        }
        // Past the cap the pipe is still drained, so the command does not block on a full pipe.
        // With a cap of 10 and 8 bytes held, a read of 5 keeps 2 and sets truncated.
        size_t room = options.output_cap > result.output.size() ? options.output_cap - result.output.size() : 0;
        size_t take = std::min(room, static_cast<size_t>(n));
        if (take < static_cast<size_t>(n)) result.truncated = true;
        if (take > 0) {
            std::string chunk(buf, take);
            result.output += chunk;
            if (options.on_output) options.on_output(chunk);
        }
    }
    int status = 0;
    bool reaped = false;
    // Output ended: the shell is normally exiting; it still gets until the deadline to do so.
    while (!open && !reaped) {
        pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            reaped = true;
            break;
        }
        if (w < 0 && errno != EINTR) break;
        if (options.cancelled && options.cancelled->load()) {
            result.cancelled = true;
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            result.timed_out = true;
            break;
        }
        ::usleep(5000);
    }
    // The group goes in every case: a cancelled or timed-out command, and anything left behind.
    ::kill(-pid, SIGKILL);
    // Skipped when the loop above already collected the status; otherwise this blocks until the
    // killed shell can be reaped, so no zombie stays behind.
    while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    forget_command_group(pid);
    ::close(pipefd[0]);
    // Only one of the two applies: a shell that ran `exit 3` gives exit_code 3 and signal 0, one
    // killed at the deadline gives signal 9 and leaves exit_code at -1.
    if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

}  // namespace vantorelle::runtime
