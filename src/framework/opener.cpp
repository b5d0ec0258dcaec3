#include "framework/opener.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/url.h"

extern char** environ;

namespace vantorelle::framework {

namespace {

struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attr);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

}  // namespace

Result<void, std::string> Opener::open_url(std::string_view url) const {
    auto parsed = parse_url(url);
    if (!parsed) return Err{std::string("only absolute http and https URLs can be opened")};
    if (parsed->scheme != "http" && parsed->scheme != "https")
        return Err{fmt::format("only http and https URLs can be opened, not \"{}:\"", parsed->scheme)};
    return spawn(parsed->normalized);
}

Result<void, std::string> Opener::open_path(const std::filesystem::path& path) const {
    if (path.empty()) return Err{std::string("cannot open an empty path")};
    std::error_code ec;
    // An absolute path starts with '/', so the handler can never read it as an option.
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return Err{fmt::format("cannot resolve {}: {}", path.string(), ec.message())};
    if (!std::filesystem::exists(absolute, ec)) return Err{fmt::format("{} does not exist", absolute.string())};
    return spawn(absolute.string());
}

Result<void, std::string> Opener::spawn(const std::string& argument) const {
    SpawnSetup setup;
    // The host ignores SIGPIPE and may block signals on this thread; the child starts clean.
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    posix_spawnattr_setflags(&setup.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);

    std::string program = m_program;
    std::string arg = argument;
    char* argv[] = {program.data(), arg.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argv, environ);
    if (rc != 0) return Err{fmt::format("cannot start {}: {}", m_program, std::strerror(rc))};

    try {
        std::thread([pid] {
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // No thread to spare: reap later without blocking. The child is already running, so
        // the open itself succeeded.
        waitpid(pid, nullptr, WNOHANG);
    }
    return {};
}

}  // namespace vantorelle::framework
