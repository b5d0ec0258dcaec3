/*
 * Turns name and value pairs into form-encoded text and back, and checks or repairs UTF-8.
 * Encoding works byte by byte and accepts any bytes. Decoding splits the text first, then undoes
 * the escapes of a name or value, and repairs the resulting bytes last. The UTF-8 check and the
 * repair share one scanner, sequence_length, so they agree on what is well-formed.
 */
#include "auth/form.h"

#include <cstdint>

namespace vantorelle::auth {

namespace {

// Spelled-out ranges keep the answer independent of the C locale, unlike isalnum. "~" is not in
// the set and is written as "%7E".
bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

// Gives -1 for anything but a hex digit, which decode_component uses to leave a malformed escape
// alone.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Length of the well-formed sequence starting at `i`, or 0 with `bad` set to the length of the
// maximal ill-formed prefix there (at least 1), as the Unicode replacement practice counts it.
std::size_t sequence_length(std::string_view s, std::size_t i, std::size_t& bad) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    bad = 1;
    if (b0 < 0x80) return 1;
    std::size_t need;
    // Only the second byte has a narrower range for some lead bytes: after E0 and F0 it excludes
    // overlong forms, after ED surrogates, after F4 values past U+10FFFF. C0, C1 and F5 upwards
    // start nothing.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) need = 2;
    else if (b0 == 0xE0) need = 3, lo = 0xA0;
    else if (b0 == 0xED) need = 3, hi = 0x9F;
    else if (b0 >= 0xE1 && b0 <= 0xEF) need = 3;
    else if (b0 == 0xF0) need = 4, lo = 0x90;
    else if (b0 >= 0xF1 && b0 <= 0xF3) need = 4;
    else if (b0 == 0xF4) need = 4, hi = 0x8F;
    else return 0;
    for (std::size_t k = 1; k < need; ++k) {
        if (i + k >= s.size()) {
            // The k bytes before this point were fine and count as one bad prefix. A text ending
            // in E2 82 stops at k = 2 and yields one replacement, while ED A0 80 fails at k = 1
            // and yields three.
            bad = k;
            return 0;
        }
        const auto b = static_cast<unsigned char>(s[i + k]);
        const unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
    }
    return need;
}

// Escapes are collected as raw bytes and repaired only at the end, because one character may span
// several: "%E2%82%AC" is a single euro sign.
std::string decode_component(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+') {
            bytes += ' ';
            continue;
        }
        // The bound needs two characters after the "%", so "%4" at the end stays literal.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                // Skips the two digits; the loop's own step passes the "%".
                i += 2;
                continue;
            }
        }
        bytes += c;
    }
    return utf8_lossy(bytes);
}

}  // namespace

std::string form_encode_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Without the unsigned cast a byte such as 0xC3 could be negative and index outside kHex;
        // with it, 0xC3 gives digits 12 and 3, "%C3".
        const auto c = static_cast<unsigned char>(ch);
        if (is_unreserved(c)) {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string form_encode(const FormPairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Testing the output is enough to find the first pair, since even an empty name and value
        // leave a "=" behind.
        if (!out.empty()) out += '&';
        out += form_encode_component(name);
        out += '=';
        out += form_encode_component(value);
    }
    return out;
}

FormPairs form_decode(std::string_view text) {
    FormPairs pairs;
    std::size_t start = 0;
    // The loop also runs with start at the very end, where the piece is empty and skipped; end + 1
    // then passes the size and stops it.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            // Splitting at the first "=" makes "a=b=c" the value "b=c". It happens before
            // decoding, so an escaped "%26" or "%3D" cannot act as a separator.
            const std::size_t eq = piece.find('=');
            const std::string_view name = piece.substr(0, eq);
            const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            pairs.emplace_back(decode_component(name), decode_component(value));
        }
        start = end + 1;
    }
    return pairs;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < bytes.size();) {
        const std::size_t n = sequence_length(bytes, i, bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // The bad length is at least 1, so the scan moves forward on any input.
            i += bad;
            continue;
        }
        out.append(bytes.substr(i, n));
        i += n;
    }
    return out;
}

}  // namespace vantorelle::auth
