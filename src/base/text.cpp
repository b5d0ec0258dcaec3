/*
 * Checks, repairs and splits UTF-8 text, and reads the wall clock. The text loops share
 * utf8_sequence, which gives the length of a valid sequence or 0. On 0, is_valid_utf8 stops, while
 * lossy_utf8 and split_at_white_space move on by `bad`, which is at least 1, so they always
 * advance.
 */
#include "base/text.h"

#include <chrono>

namespace vantorelle {

namespace {
// Length of the valid UTF-8 sequence starting at bytes[i], or 0 with `bad` set to the length of
// the maximal invalid part to replace (at least 1).
std::size_t utf8_sequence(std::string_view bytes, std::size_t i, std::size_t& bad) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    bad = 1;
    if (lead < 0x80) return 1;
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // 0x80 to 0xC1 fall through to the final return: they are continuation bytes or could only
    // begin overlong forms.
    if (lead >= 0xC2 && lead <= 0xDF) need = 1;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        // Narrower second-byte ranges bar overlong forms after 0xE0 and surrogates after 0xED.
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        if (lead == 0xF0) lo = 0x90;
        // Keeps the result at or below U+10FFFF.
        if (lead == 0xF4) hi = 0x8F;
    } else
        return 0;
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= bytes.size()) {
            // The text ends early: for a final E2 82, k is 2, so both bytes count as one invalid
            // part.
            bad = k;
            return 0;
        }
        const unsigned char c = at(i + k);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (c < l || c > h) {
            // Leaves out the offending byte, which may start a sequence itself: in E2 41, `bad` is
            // 1 and "A" is read next.
            bad = k;
            return 0;
        }
    }
    return need + 1;
}
}  // namespace

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
           c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::vector<std::string> split_at_white_space(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    std::size_t bad = 0;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = utf8_sequence(text, i, bad);
        bool space = false;
        if (n == 0) {
            n = bad;
        } else {
            auto lead = static_cast<unsigned char>(text[i]);
            // The mask keeps the lead byte's payload bits. For E2 80 83, n is 3 and the mask 0x0F,
            // giving 2, then 0x80, then 0x2003, a white space character.
            char32_t c = n == 1 ? lead : lead & (0x7F >> n);
            for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
            space = is_white_space(c);
        }
        if (!space) {
            word.append(text.substr(i, n));
        } else if (!word.empty()) {
            words.push_back(std::move(word));
            // A moved-from string has an unspecified value, so it is emptied before reuse.
            word.clear();
        }
        i += n;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = utf8_sequence(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += bad;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

std::string lossy_path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::uint64_t now_ms() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace vantorelle
