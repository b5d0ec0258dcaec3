/*
 * Recognizes an image by its leading bytes alone and compares a declared type with the result; the
 * rest of the data is not looked at.
 */
#include "base/image_type.h"

namespace vantorelle {

std::optional<std::string_view> sniff_image_type(std::string_view b) {
    using namespace std::string_view_literals;
    if (b.starts_with("\x89PNG\r\n\x1a\n"sv)) return "image/png"sv;
    if (b.starts_with("\xff\xd8\xff"sv)) return "image/jpeg"sv;
    if (b.starts_with("GIF87a"sv) || b.starts_with("GIF89a"sv)) return "image/gif"sv;
    // RIFF also holds other kinds of media, so the tag at offset 8 decides, and the four size
    // bytes between are ignored.
    if (b.size() >= 12 && b.starts_with("RIFF"sv) && b.substr(8, 4) == "WEBP"sv) return "image/webp"sv;
    return std::nullopt;
}

bool image_bytes_match(std::string_view mime, std::string_view bytes) {
    auto found = sniff_image_type(bytes);
    return found && *found == mime;
}

std::string_view image_format_name(std::string_view mime) {
    if (mime == "image/png") return "PNG";
    if (mime == "image/jpeg") return "JPEG";
    if (mime == "image/gif") return "GIF";
    if (mime == "image/webp") return "WebP";
    return mime;
}

}  // namespace vantorelle
