#pragma once
// Which image format bytes hold, by the signature they begin with: the formats models take
// (PNG, JPEG, GIF, WebP). A declared type is only as good as the bytes behind it.

#include <optional>
#include <string_view>

namespace vantorelle {

// "image/png", "image/jpeg", "image/gif" or "image/webp" when the bytes begin as that format
// does; none otherwise.
std::optional<std::string_view> sniff_image_type(std::string_view bytes);

// Whether `bytes` hold an image of the declared type `mime` (one of the four above).
bool image_bytes_match(std::string_view mime, std::string_view bytes);

// "PNG", "JPEG", "GIF" or "WebP" for one of the four types; the type itself for any other.
std::string_view image_format_name(std::string_view mime);

}  // namespace vantorelle
