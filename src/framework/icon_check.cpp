/*
 * Reads just enough of a PNG file to tell whether it can serve as an icon. The header is parsed
 * first, and the colour rule is applied only to a header that parsed. Nothing past the header's
 * fields is examined, so damaged pixels pass here and show up only on decoding.
 */
#include "framework/icon_check.h"

#include <algorithm>
#include <array>

namespace vantorelle::framework {

namespace {

constexpr std::array<unsigned char, 8> kSignature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// The caller makes sure that `at + 3` is inside the span. Bytes are widened before shifting, since
// 0x89 << 24 would not fit a signed int. The bytes 00 00 00 0D give 13.
std::uint32_t big_endian(std::span<const unsigned char> bytes, std::size_t at) {
    return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
           std::uint32_t{bytes[at + 3]};
}

// The bit depths PNG allows for each colour type.
bool valid_depth(std::uint8_t colour_type, std::uint8_t depth) {
    switch (colour_type) {
        case 0: return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
        case 3: return depth == 1 || depth == 2 || depth == 4 || depth == 8;
        case 2:
        case 4:
        case 6: return depth == 8 || depth == 16;
        default: return false;
    }
}

}  // namespace

std::optional<PngHeader> read_png_header(std::span<const unsigned char> bytes) {
    // Signature (8), then the first chunk: length 13, "IHDR", width, height, depth, colour type...
    if (bytes.size() < 8 + 8 + 13) return std::nullopt;
    if (!std::equal(kSignature.begin(), kSignature.end(), bytes.begin())) return std::nullopt;
    if (big_endian(bytes, 8) != 13) return std::nullopt;
    if (!std::equal(bytes.begin() + 12, bytes.begin() + 16, "IHDR")) return std::nullopt;
    PngHeader header;
    header.width = big_endian(bytes, 16);
    header.height = big_endian(bytes, 20);
    header.bit_depth = bytes[24];
    header.colour_type = bytes[25];
    // PNG limits both sizes to 2^31 - 1 and forbids zero; within that limit they also fit an int.
    if (header.width == 0 || header.height == 0 || header.width > 0x7FFFFFFF || header.height > 0x7FFFFFFF) return std::nullopt;
    if (!valid_depth(header.colour_type, header.bit_depth)) return std::nullopt;
    return header;
}

bool is_monochrome(const PngHeader& header) {
    // The depth test adds 1-bit palette images; a 2-bit palette still counts as colour.
    return header.colour_type == 0 || header.colour_type == 4 || header.bit_depth == 1;
}

std::optional<std::string> icon_problem(std::span<const unsigned char> bytes) {
    const auto header = read_png_header(bytes);
    if (!header) return std::string("the icon is not a PNG image");
    if (is_monochrome(*header)) return std::string(kMonochromeIconError);
    return std::nullopt;
}

}  // namespace vantorelle::framework
