#pragma once
#include <filesystem>
#include <optional>

namespace vantorelle {

// The local runtime executable next to the host's own, when it is installed there.
std::optional<std::filesystem::path> runtime_command();

}  // namespace vantorelle
