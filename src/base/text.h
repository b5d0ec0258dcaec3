#pragma once
// Small text and time helpers shared by the host.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantorelle {

bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence (each maximal invalid part) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text of a path with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

// Milliseconds since the Unix epoch.
std::uint64_t now_ms();

}  // namespace vantorelle
