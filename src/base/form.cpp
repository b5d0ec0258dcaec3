/*
 * Turns name and value pairs into form text and back. Encoding works byte by byte, so a character
 * of several bytes becomes several escapes. Decoding splits on the raw "&" and "=" first and
 * decodes each part afterwards, so an escaped separator stays data.
 */
#include "base/form.h"

#include "base/text.h"

namespace vantorelle {

namespace {

bool is_unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Plus signs go first: after the escapes are decoded, a "+" that came from "%2B" would wrongly
// become a space.
std::string decode_form_component(std::string_view text) {
    std::string spaced(text);
    for (char& c : spaced)
        if (c == '+') c = ' ';
    return lossy_utf8(percent_decode(spaced));
}

}  // namespace

std::string percent_decode(std::string_view text) {
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // In "%4" i + 2 equals the size, so the sign is copied and "4" follows on the next turn.
        if (c == '%' && i + 2 < text.size()) {
            const int hi = hex_value(text[i + 1]);
            const int lo = hex_value(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        bytes += c;
    }
    return bytes;
}

std::string form_encode_component(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        // Unsigned, so that a byte from 0x80 up gives a table index of 8 to 15 and not a negative
        // one.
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
    // A trailing "&" leaves start equal to the size, which yields one last empty piece; after that
    // start is past the size and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t eq = piece.find('=');
            const std::string_view name = piece.substr(0, eq);
            // Without the test, npos + 1 would wrap to 0 and a bare "flag" would become its own
            // value.
            const std::string_view value = eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
            pairs.emplace_back(decode_form_component(name), decode_form_component(value));
        }
        start = end + 1;
    }
    return pairs;
}

}  // namespace vantorelle
