/*
 * Looks up the calling process's real uid in the passwd database and copies the name, home and
 * shell into strings, telling a failed lookup from a missing entry.
 */
#include "platform/user.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

namespace vantorelle::platform {

Result<UserEntry, std::string> current_user() {
    const long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size_hint > 0 ? static_cast<std::size_t>(size_hint) : 4096);
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = 0;
    // ERANGE means the buffer is too small. From 4096 it doubles up to 1 MiB; if that still fails,
    // ERANGE is reported as the error.
    while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20))
        buffer.resize(buffer.size() * 2);
    if (rc != 0) return Err{fmt::format("cannot read the passwd entry of uid {}: {}", ::getuid(), std::strerror(rc))};
    if (found == nullptr) return Err{fmt::format("uid {} has no passwd entry", ::getuid())};
    UserEntry user;
    if (found->pw_name) user.name = found->pw_name;
    if (found->pw_dir) user.home = found->pw_dir;
    if (found->pw_shell) user.shell = found->pw_shell;
    return user;
}

}  // namespace vantorelle::platform
