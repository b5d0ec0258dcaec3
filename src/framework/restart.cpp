#include "framework/restart.h"

#include "base/exit_now.h"
#include "framework/main_thread.h"
#include "platform/environment.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <linux/close_range.h>
#include <memory>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

namespace vantorelle::framework {

namespace {

constexpr const char* kClosing = "the application is closing";

// The descriptors above the standard streams that a new program would inherit.
std::vector<int> inheritable_descriptors() {
    std::vector<int> out;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return out;
    const int own = ::dirfd(dir);
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end != '\0' || end == entry->d_name || fd < 3 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0) out.push_back(static_cast<int>(fd));
    }
    ::closedir(dir);
    return out;
}

}  // namespace

std::string exec_in_place(const std::filesystem::path& executable) {
    // The arguments as this process received them; the first becomes the new executable.
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (std::size_t start = 0; start < raw.size();) {
        std::size_t end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        args.emplace_back(raw.substr(start, end - start));
        start = end + 1;
    }
    if (args.empty()) args.emplace_back();
    args[0] = executable.string();
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The environment this process was given: what it set for itself, the new one decides anew.
    std::vector<std::string> env = platform::child_environment();
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    flush_output_streams();
    // Nothing but the standard streams goes over to the new program, whatever a library opened
    // without close-on-exec; and it starts with no signal blocked. What the exec does not take
    // over is put back when it fails: this process goes on.
    const std::vector<int> inheritable = inheritable_descriptors();
    sigset_t none, kept;
    sigemptyset(&none);
    (void)::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
    pthread_sigmask(SIG_SETMASK, &none, &kept);
    ::execve(argv[0], argv.data(), envp.data());
    const int error = errno;
    pthread_sigmask(SIG_SETMASK, &kept, nullptr);
    for (int fd : inheritable) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0) ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    return std::strerror(error);
}

std::string restart_on_main_thread(const std::function<void()>& before_exit, const std::filesystem::path& executable) {
    auto restart = [before_exit, executable] {
        if (before_exit) before_exit();
        return exec_in_place(executable);
    };
    if (MainThread::is_current()) return restart();

    // Whoever comes first decides: the main loop starting the restart, or this thread giving up
    // on a loop that is closing.
    struct Handover {
        std::mutex lock;
        std::condition_variable changed;
        enum class Stage { Waiting, Running, Abandoned, Failed } stage = Stage::Waiting;
        std::string error;
    };
    auto handover = std::make_shared<Handover>();
    using Stage = Handover::Stage;
    const bool posted = MainThread::post([handover, restart] {
        {
            std::lock_guard lock(handover->lock);
            if (handover->stage != Stage::Waiting) return;
            handover->stage = Stage::Running;
        }
        std::string error = restart();  // back only when it failed
        std::lock_guard lock(handover->lock);
        handover->error = std::move(error);
        handover->stage = Stage::Failed;
        handover->changed.notify_all();
    });
    if (!posted) return kClosing;
    std::unique_lock lock(handover->lock);
    for (;;) {
        if (handover->stage == Stage::Failed) return handover->error;
        if (handover->stage == Stage::Waiting && MainThread::shutting_down()) {
            handover->stage = Stage::Abandoned;
            return kClosing;
        }
        handover->changed.wait_for(lock, std::chrono::milliseconds(100));
    }
}

}  // namespace vantorelle::framework
