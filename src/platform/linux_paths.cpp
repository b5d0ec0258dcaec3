/*
 * Resolves the per-user folders of an application and the folder of the running executable, and
 * creates folders on request. The XDG lookups share one helper, which prefers the environment
 * variable and otherwise builds on the home folder. They only compute a path, so a caller that
 * wants to write there has to create it first. Failures come back as error text.
 */
#include "platform/paths.h"

#include "platform/user.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

namespace vantorelle::platform {
namespace fs = std::filesystem;

namespace {

// An environment value counts only when it is set, non-empty and absolute.
const char* absolute_env(const char* name) {
    const char* value = std::getenv(name);
    // The first-character test also rejects an empty value, whose first character is the
    // terminator.
    if (value == nullptr || value[0] != '/') return nullptr;
    return value;
}

PathResult xdg_dir(const char* variable, const char* fallback_below_home, std::string_view identifier) {
    if (identifier.empty()) return Err{std::string("the application identifier is empty")};
    // Joining an absolute identifier would replace the base, and ".." would climb out of it.
    if (identifier.find('/') != std::string_view::npos || identifier == "." || identifier == "..")
        return Err{fmt::format("the application identifier \"{}\" is not a single folder name", identifier)};
    if (const char* base = absolute_env(variable)) return fs::path(base) / fs::path(identifier);
    auto home = home_dir();
    if (!home.ok())
        return Err{fmt::format("cannot determine ${} or its default: {}", variable, home.error())};
    // With XDG_CONFIG_HOME unset and HOME=/home/u, config_dir("app") gives /home/u/.config/app.
    return home.value() / fallback_below_home / fs::path(identifier);
}

}  // namespace

PathResult home_dir() {
    if (const char* home = absolute_env("HOME")) return fs::path(home);

    auto user = current_user();
    if (!user) return Err{"$HOME is not set and " + user.error()};
    if (!user->home.starts_with('/'))
        return Err{fmt::format("$HOME is not set and the passwd entry of uid {} has no absolute home", getuid())};
    return fs::path(user->home);
}

PathResult data_dir(std::string_view identifier) { return xdg_dir("XDG_DATA_HOME", ".local/share", identifier); }
PathResult config_dir(std::string_view identifier) { return xdg_dir("XDG_CONFIG_HOME", ".config", identifier); }
PathResult state_dir(std::string_view identifier) { return xdg_dir("XDG_STATE_HOME", ".local/state", identifier); }

PathResult executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Err{fmt::format("cannot read /proc/self/exe: {}", ec.message())};
    if (!exe.is_absolute() || !exe.has_parent_path())
        return Err{fmt::format("/proc/self/exe points at \"{}\", not an absolute file path", exe.string())};
    return exe.parent_path();
}

// Creates missing parents too. Folders that already exist keep their mode, and a failure leaves
// those made so far in place.
Result<void, std::string> ensure_private_dir(const fs::path& path) {
    if (path.empty()) return Err{std::string("cannot create a folder with an empty path")};
    fs::path current;
    // Normalizing first keeps "/a/x/../b" from creating x. The steps are then "/", "/a" and
    // "/a/b".
    for (const auto& component : path.lexically_normal()) {
        if (component.empty()) continue;  // trailing separator
        current /= component;
        // Trying mkdir before looking leaves no gap in which another process could create the
        // folder and make this fail.
        if (mkdir(current.c_str(), 0700) == 0) {
            // mkdir applies the umask; a private folder must not depend on it.
            if (chmod(current.c_str(), 0700) != 0)
                return Err{fmt::format("cannot set the mode of {}: {}", current.string(), std::strerror(errno))};
            continue;
        }
        // Saved at once, since later calls may overwrite errno.
        int err = errno;
        if (err != EEXIST) return Err{fmt::format("cannot create {}: {}", current.string(), std::strerror(err))};
        struct stat st {};
        // stat follows symbolic links, so a link to a folder is accepted.
        if (stat(current.c_str(), &st) != 0)
            return Err{fmt::format("cannot inspect {}: {}", current.string(), std::strerror(errno))};
        if (!S_ISDIR(st.st_mode)) return Err{fmt::format("{} exists and is not a folder", current.string())};
    }
    return {};
}

}  // namespace vantorelle::platform
