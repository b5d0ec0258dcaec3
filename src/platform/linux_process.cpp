// Child processes on Linux: fork and execve, with only async-signal-safe calls in the child.
// Everything the child needs (the program's resolved path, argument and environment arrays) is
// prepared before the fork; an exec failure reaches the parent through a close-on-exec pipe.

#include "platform/process.h"
#include "platform/crash_handler.h"

#include "platform/environment.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include <fmt/format.h>

namespace vantorelle::platform {

namespace {

// The path execve is given: the name itself when it holds a "/", else the first executable
// file of that name on PATH (or the usual default).
std::optional<std::string> resolve_program(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t colon = dirs.find(':');
        std::string dir(dirs.substr(0, colon));
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(colon + 1);
    }
}

std::vector<char*> pointers(std::vector<std::string>& strings) {
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (auto& s : strings) out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The pipe of one stream: [0] read end, [1] write end. The child's end is the one it uses.
struct StreamPipe {
    UniqueFd read;
    UniqueFd write;
};

Result<StreamPipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return Err{errno};
    return StreamPipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// The descriptor the child puts at `target` (0, 1, 2), or -1 for /dev/null, -2 to keep its own.
int child_end(const ChildStream& stream, const StreamPipe* pipe, bool child_reads) {
    switch (stream.kind) {
        case ChildStream::Kind::Null: return -1;
        case ChildStream::Kind::Inherit: return -2;
        case ChildStream::Kind::Pipe: return child_reads ? pipe->read.get() : pipe->write.get();
        case ChildStream::Kind::Descriptor: return stream.fd;
        case ChildStream::Kind::Stdout: return -3;
    }
    return -1;
}

[[noreturn]] void child_fail(int status_fd, int error) {
    (void)!::write(status_fd, &error, sizeof error);
    ::_exit(127);
}

}  // namespace

Result<ChildProcess, SpawnError> spawn_process(const SpawnOptions& options) {
    const std::string shown = options.argv.empty() ? std::string("a program") : options.argv.front();
    auto failed = [&](int code) { return Err{SpawnError{code, fmt::format("cannot start {}: {}", shown, std::strerror(code))}}; };
    if (options.argv.empty()) return failed(EINVAL);
    auto program = resolve_program(options.argv.front());
    if (!program) return failed(ENOENT);

    std::vector<std::string> args = options.argv;
    std::vector<char*> argv = pointers(args);
    // Without an environment of its own the child gets the one children get: the host's, less
    // what the host set for itself.
    std::vector<std::string> env_storage = options.environment ? *options.environment : child_environment();
    std::vector<char*> envp = pointers(env_storage);
    char* const* child_env = envp.data();

    StreamPipe in, out, err;
    auto need = [&](const ChildStream& s, StreamPipe& p) -> Result<void, int> {
        if (s.kind != ChildStream::Kind::Pipe) return {};
        p = TRY(make_pipe());
        return {};
    };
    if (auto r = need(options.stdin_stream, in); !r) return failed(r.error());
    if (auto r = need(options.stdout_stream, out); !r) return failed(r.error());
    if (auto r = need(options.stderr_stream, err); !r) return failed(r.error());
    auto status = make_pipe();
    if (!status) return failed(status.error());
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return failed(errno);

    const int ends[3] = {child_end(options.stdin_stream, &in, true), child_end(options.stdout_stream, &out, false),
                         child_end(options.stderr_stream, &err, false)};
    const int status_w = status->write.get();
    const int null_fd = devnull.get();
    const std::string cwd = options.cwd.string();
    const pid_t parent = ::getpid();
    rlimit limit{};
    rlim_t fd_limit = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        fd_limit = std::min<rlim_t>(limit.rlim_cur, 1 << 20);

    const pid_t pid = ::fork();
    if (pid < 0) return failed(errno);
    if (pid == 0) {
        // Only async-signal-safe calls from here to the exec.
        if (options.own_process_group) ::setpgid(0, 0);
        if (options.death_signal) {
            ::prctl(PR_SET_PDEATHSIG, *options.death_signal);
            if (::getppid() != parent) ::_exit(127);
        }
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        if (options.cwd_fd >= 0) {
            if (::fchdir(options.cwd_fd) != 0) child_fail(status_w, errno);
        } else if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            child_fail(status_w, errno);
        }
        // Lift every end clear of 0..2 first, so that no dup2 below overwrites another.
        int lifted[3];
        for (int i = 0; i < 3; ++i) {
            const int source = ends[i] == -1 ? null_fd : ends[i];
            lifted[i] = source >= 0 ? ::fcntl(source, F_DUPFD_CLOEXEC, 3) : -1;
            if (source >= 0 && lifted[i] < 0) child_fail(status_w, errno);
        }
        for (int i = 0; i < 3; ++i) {
            if (ends[i] == -2) continue;
            const int source = ends[i] == -3 ? 1 : lifted[i];
            if (::dup2(source, i) < 0) child_fail(status_w, errno);
        }
        // Nothing else the parent has open reaches the program, close-on-exec or not; the status
        // pipe closes with the exec.
        if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (rlim_t fd = 3; fd < fd_limit; ++fd) ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
        }
        ::execve(program->c_str(), argv.data(), child_env);
        child_fail(status_w, errno);
    }

    if (options.own_process_group) ::setpgid(pid, pid);  // also from this side, before anyone signals it
    status->write.reset();
    int exec_error = 0;
    ssize_t got;
    do got = ::read(status->read.get(), &exec_error, sizeof exec_error);
    while (got < 0 && errno == EINTR);
    if (got > 0) {
        (void)wait_process(pid);
        return failed(got == sizeof exec_error ? exec_error : EIO);
    }
    ChildProcess child;
    child.pid = pid;
    if (options.stdin_stream.kind == ChildStream::Kind::Pipe) child.stdin_fd = std::move(in.write);
    if (options.stdout_stream.kind == ChildStream::Kind::Pipe) child.stdout_fd = std::move(out.read);
    if (options.stderr_stream.kind == ChildStream::Kind::Pipe) child.stderr_fd = std::move(err.read);
    return child;
}

std::optional<ExitStatus> wait_process(pid_t pid) {
    int status = 0;
    pid_t done;
    do done = ::waitpid(pid, &status, 0);
    while (done < 0 && errno == EINTR);
    if (done != pid) return std::nullopt;
    if (WIFEXITED(status)) return ExitStatus{WEXITSTATUS(status), 0};
    if (WIFSIGNALED(status)) return ExitStatus{128 + WTERMSIG(status), WTERMSIG(status)};
    return std::nullopt;
}

void reap_in_background(pid_t pid) {
    try {
        std::thread([pid] {
            prepare_thread_for_crashes();
            (void)wait_process(pid);
        }).detach();
    } catch (...) {
        // No thread to spare: reap now if it is done, else leave it to the process's end.
        ::waitpid(pid, nullptr, WNOHANG);
    }
}

std::string process_start_time(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold spaces: fields are counted after the last ')'.
    size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 > text.size()) return {};
    std::istringstream fields(std::move(text));
    fields.ignore(static_cast<std::streamsize>(close + 2));
    std::string field;
    for (int i = 3; i <= 22 && (fields >> field); ++i) {
        if (i == 22) return field;
    }
    return {};
}

}  // namespace vantorelle::platform
