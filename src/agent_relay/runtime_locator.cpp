/*
 * Looks for the runtime executable in the host's own directory alone, without searching PATH, and
 * gives an empty result when it cannot be used.
 */
#include "agent_relay/runtime_locator.h"

#include "platform/paths.h"

#include <unistd.h>

namespace vantorelle {

std::optional<std::filesystem::path> runtime_command() {
    auto dir = platform::executable_dir();
    if (!dir) return std::nullopt;
    return runtime_command_in(dir.value());
}

std::optional<std::filesystem::path> runtime_command_in(const std::filesystem::path& dir) {
    std::filesystem::path candidate = dir / "vantorelle-runtime";
    std::error_code ec;
    // With the error code, a missing file or an unreadable directory gives false where the other
    // overload would throw. A link to a regular file is accepted.
    if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;
    if (access(candidate.c_str(), X_OK) != 0) return std::nullopt;
    return candidate;
}

}  // namespace vantorelle
