#pragma once
// Base64 (RFC 4648 section 4, "+/" with "=" padding) and base64url (section 5, "-_" without
// padding). The decoders are strict: they accept exactly what the matching encoder writes, so
// one piece of data has one text form (no white space, no misplaced or missing padding, no
// leftover bits that are not zero).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorelle {

std::string base64_encode(std::string_view bytes);
std::optional<std::string> base64_decode(std::string_view text);

std::string base64url_encode(std::string_view bytes);
inline std::string base64url_encode(std::span<const std::uint8_t> bytes) {
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace vantorelle
