#pragma once
#include <optional>
#include <string>

namespace vantorelle::runtime {
std::string base64_encode(const std::string& bytes);
// Standard alphabet with padding optional; anything else is refused.
std::optional<std::string> base64_decode(const std::string& text);
}  // namespace vantorelle::runtime
