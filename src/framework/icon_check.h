#pragma once
// What an icon file must be before it is bundled or loaded: a PNG image in colour. The build
// (manifest-gen) and the record's loading at start-up run this same check, so an icon the host
// would refuse never ships.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorelle::framework {

inline constexpr std::string_view kMonochromeIconError = "monochrome icons are not supported";

// The PNG header (its signature and IHDR chunk): size, bit depth and colour type.
struct PngHeader {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t bit_depth = 0;
    std::uint8_t colour_type = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
};

// Null when the bytes do not begin with a well-formed PNG header.
std::optional<PngHeader> read_png_header(std::span<const unsigned char> bytes);

// Monochrome here: grey (with or without alpha) or 1-bit colour.
bool is_monochrome(const PngHeader& header);

// What is wrong with an icon's bytes: not a PNG image, or a monochrome one
// (kMonochromeIconError). Null when it may be used.
std::optional<std::string> icon_problem(std::span<const unsigned char> bytes);

}  // namespace vantorelle::framework
