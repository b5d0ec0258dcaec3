#pragma once
// Small text and time helpers shared by the host.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

bool is_valid_utf8(std::string_view text);

// The text with every invalid UTF-8 sequence (each maximal invalid part) replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// The text of a path with invalid UTF-8 sequences replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

// Whether `c` has Unicode's White_Space property (the 25 characters of PropList.txt).
bool is_white_space(char32_t c);

// The words of `text` between runs of Unicode white space (leading and trailing white space
// ignored). Bytes that are not valid UTF-8 belong to the words around them, unchanged.
std::vector<std::string> split_at_white_space(std::string_view text);

// Milliseconds since the Unix epoch.
std::uint64_t now_ms();

}  // namespace vantorelle
