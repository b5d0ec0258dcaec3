/*
 * Checks icon loading from fixture files and from damaged copies of one of them, along with the
 * choice of an image by size. The helpers read a file into a string, view it as bytes and load a
 * list of such strings as one icon. The damaged copies change single header fields or pixel data,
 * so each reaches a different refusal.
 */
#include "framework/icon.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "framework/icon_check.h"

namespace vantorelle::framework {
namespace {

// A file that cannot be opened gives an empty string, not an error, so a test has to check for
// that itself.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(VANTORELLE_SOURCE_DIR) + "/tests/fixtures/icons/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Only a view: `text` must outlive the span.
std::span<const unsigned char> bytes_of(const std::string& text) {
    return {reinterpret_cast<const unsigned char*>(text.data()), text.size()};
}

Result<Icon, std::string> load(const std::vector<std::string>& files) {
    std::vector<std::span<const unsigned char>> pngs;
    for (const auto& file : files) pngs.push_back(bytes_of(file));
    return load_icon(pngs);
}

TEST(Icon, AMonochromeIconFailsWithItsText) {
    struct Case {
        const char* file;
        const char* what;
    };
    for (const Case& c : {Case{"grey.png", "8-bit grey"}, Case{"grey-alpha.png", "grey with alpha"}, Case{"one-bit.png", "1-bit colour"}}) {
        const std::string png = fixture(c.file);
        ASSERT_FALSE(png.empty()) << c.file;
        // The colour image comes first, so this also shows that one bad image refuses the whole
        // icon.
        const auto loaded = load({fixture("colour.png"), png});
        ASSERT_FALSE(loaded.ok()) << c.what;
        EXPECT_EQ(loaded.error(), "monochrome icons are not supported") << c.what;
        EXPECT_EQ(icon_problem(bytes_of(png)), std::optional<std::string>("monochrome icons are not supported")) << c.what;
    }
}

TEST(Icon, AColourIconDecodesIntoRgbaImagesSmallestFirst) {
    // The same file twice: both copies are kept, as equal sizes are not merged.
    const auto loaded = load({fixture("colour.png"), fixture("colour.png")});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    ASSERT_EQ(loaded.value().images.size(), 2u);
    const IconImage& image = loaded.value().images.front();
    EXPECT_EQ(image.width, 4);
    EXPECT_EQ(image.height, 4);
    ASSERT_EQ(image.rgba.size(), 4u * 4u * 4u);
    // #FF4800, opaque (the file has no alpha channel: every pixel gets 255).
    EXPECT_EQ(std::vector<unsigned char>(image.rgba.begin(), image.rgba.begin() + 4), (std::vector<unsigned char>{0xFF, 0x48, 0x00, 0xFF}));
}

TEST(Icon, WhatIsNotAPngHeaderIsRefused) {
    std::string png = fixture("colour.png");
    // An empty result means the bytes were accepted.
    const auto refused = [](const std::string& bytes) { return load({bytes}).ok() ? std::string() : load({bytes}).error(); };
    EXPECT_EQ(refused(""), "the icon is not a PNG image");
    // Cut inside the header: 20 bytes, where 29 are needed.
    EXPECT_EQ(refused(png.substr(0, 20)), "the icon is not a PNG image");
    std::string wrong_chunk = png;
    // Byte 12 is the first letter of the chunk's type, after the signature (8) and the length (4).
    wrong_chunk[12] = 'X';
    EXPECT_EQ(refused(wrong_chunk), "the icon is not a PNG image");
    std::string no_width = png;
    no_width[16] = no_width[17] = no_width[18] = no_width[19] = 0;
    EXPECT_EQ(refused(no_width), "the icon is not a PNG image");
    std::string bad_depth = png;
    bad_depth[24] = 3;  // RGB in 3 bits a sample does not exist
    EXPECT_EQ(refused(bad_depth), "the icon is not a PNG image");
    std::string damaged = png;
    // The signature (8) and the whole IHDR chunk (4 + 4 + 13 + 4) end at 33; the next chunk's
    // length takes 4, so its type is at 37 and its data begins at 41.
    ASSERT_EQ(damaged.substr(37, 4), "IDAT");
    damaged[41] = static_cast<char>(damaged[41] ^ 0xFF);  // the header holds, the pixels do not
    EXPECT_EQ(refused(damaged).rfind("cannot decode the icon: ", 0), 0u) << refused(damaged);
}

TEST(Icon, NearestIsTheSmallestImageAtLeastThatBigElseTheLargest) {
    Icon icon;
    // Added in ascending order, because nearest does not sort.
    for (int size : {32, 128, 256}) icon.images.push_back(IconImage{size, size, {}});
    EXPECT_EQ(icon.nearest(16)->width, 32);
    EXPECT_EQ(icon.nearest(128)->width, 128);
    EXPECT_EQ(icon.nearest(129)->width, 256);
    EXPECT_EQ(icon.nearest(512)->width, 256);
    EXPECT_EQ(Icon{}.nearest(16), nullptr);
}

}  // namespace
}  // namespace vantorelle::framework
