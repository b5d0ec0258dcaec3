/*
 * Checks and repairs UTF-8 text and reads the wall clock. Validation and repair step through their
 * input with the same sequence decoder, so they agree on which bytes are valid; the first stops at
 * a bad sequence, while the second replaces it and goes on.
 */
#include "util/text.h"

#include <chrono>

namespace vantorelle {

namespace {
// Length of the UTF-8 sequence at text[i], or 0 when it is not a valid one.
std::size_t sequence_length(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t n;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) n = 2, cp = c & 0x1F;
    else if ((c & 0xF0) == 0xE0) n = 3, cp = c & 0x0F;
    else if ((c & 0xF8) == 0xF0) n = 4, cp = c & 0x07;
    else return 0;
    // Tested before the continuation bytes are read, so a sequence cut off by the end of the text
    // is invalid and never indexed past it.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (byte(i + k) & 0x3F);
    }
    // No overlong forms, no surrogates, nothing past U+10FFFF.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
    if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) return 0;
    return n;
}
}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = sequence_length(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_path_text(const std::filesystem::path& path) {
    const std::string& raw = path.native();
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        std::size_t n = sequence_length(raw, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skipping a single byte keeps valid text right after a bad one: the bytes E2 41
            // become U+FFFD and "A".
            ++i;
        } else {
            out.append(raw, i, n);
            i += n;
        }
    }
    return out;
}

std::uint64_t now_ms() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0, where the cast would wrap to a huge value.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vantorelle
