/*
 * Sniffs short byte strings, whole signatures as well as cut or misleading ones, and checks the
 * type found. For each recognized one it also confirms that image_bytes_match accepts that type
 * and refuses the others.
 */
#include "base/image_type.h"

#include <gtest/gtest.h>

#include <string>

namespace vantorelle {
namespace {

using namespace std::string_literals;

TEST(ImageType, IsTheFormatTheBytesBeginWith) {
    struct Case {
        const char* name;
        // The rows use the s suffix because it keeps embedded NUL bytes; built from a plain
        // literal, the WebP row would end before "WEBP".
        std::string bytes;
        const char* type;  // nullptr: none
    } cases[] = {
        {"png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
        {"png signature cut short", "\x89PNG\r\n"s, nullptr},
        {"png text, not the signature", "\x89PNG picture"s, nullptr},
        {"jpeg", "\xff\xd8\xff\xe0\0\x10JFIF"s, "image/jpeg"},
        {"gif 87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
        {"gif 89a", "GIF89a\x01\0\x01\0"s, "image/gif"},
        {"webp", "RIFF\x24\0\0\0WEBPVP8 "s, "image/webp"},
        {"another RIFF (a sound)", "RIFF\x24\0\0\0WAVEfmt "s, nullptr},
        {"RIFF cut short", "RIFF\x24\0\0\0WEB"s, nullptr},
        {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"s, nullptr},
        {"zeros", std::string(16, '\0'), nullptr},
        {"nothing", ""s, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto found = sniff_image_type(c.bytes);
        if (!c.type) {
            EXPECT_FALSE(found.has_value());
            continue;
        }
        // Fatal, because the next check dereferences the result.
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, c.type);
        EXPECT_TRUE(image_bytes_match(c.type, c.bytes));
        // The SVG type is in the list although sniffing never yields it, so it has to be refused
        // for every row.
        for (const char* other : {"image/png", "image/jpeg", "image/gif", "image/webp", "image/svg+xml"})
            if (std::string(other) != c.type) {
                EXPECT_FALSE(image_bytes_match(other, c.bytes)) << other;
            }
    }
}

TEST(ImageType, FormatNamesAreThoseUsersKnow) {
    EXPECT_EQ(image_format_name("image/png"), "PNG");
    EXPECT_EQ(image_format_name("image/jpeg"), "JPEG");
    EXPECT_EQ(image_format_name("image/gif"), "GIF");
    EXPECT_EQ(image_format_name("image/webp"), "WebP");
    // A type outside the four comes back unchanged.
    EXPECT_EQ(image_format_name("image/bmp"), "image/bmp");
}

}  // namespace
}  // namespace vantorelle
