#pragma once
// Path helpers shared by the layers.

#include <filesystem>
#include <optional>

namespace vantorelle {

// The canonical form of a path (absolute, links resolved), or nothing when it cannot be formed
// (empty, missing, unreadable, or holding a NUL byte: the system would read only the part before
// it, and "/linked\0x" would stand for the folder "/linked").
inline std::optional<std::filesystem::path> canonical_path(const std::filesystem::path& path) {
    if (path.empty() || path.native().find('\0') != std::filesystem::path::string_type::npos) return std::nullopt;
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

}  // namespace vantorelle
