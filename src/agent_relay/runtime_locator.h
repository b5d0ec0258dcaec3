#pragma once
#include <filesystem>
#include <optional>

namespace vantorelle {

// The local runtime executable next to the host's own, when it is installed there.
std::optional<std::filesystem::path> runtime_command();
// The runtime executable in `dir`, when there is an executable file of that name.
std::optional<std::filesystem::path> runtime_command_in(const std::filesystem::path& dir);

}  // namespace vantorelle
