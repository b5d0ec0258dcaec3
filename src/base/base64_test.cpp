/*
 * Checks both variants in both directions against fixed texts, then by round trips over many
 * lengths. The refusal lists matter as much as the valid ones, since they pin down that each piece
 * of data has a single accepted text.
 */
#include "base/base64.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

// Yields a vector of unsigned bytes, so the call goes to the span overload of `base64url_encode`.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64Strict, AcceptsOnlyCanonicalStandardBase64) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    // "+/+/" covers the values 62 and 63, where the alphabets differ.
    const Case cases[] = {
        {"", std::string()},
        {"Zg==", std::string("f")},
        {"Zm8=", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"Zm9vYmFy", std::string("foobar")},
        {"+/+/", std::string("\xfb\xff\xbf")},
        {"Zg", std::nullopt},        // padding required
        {"Zg=", std::nullopt},
        {"Zh==", std::nullopt},      // stray bits
        {"Zm9=", std::nullopt},      // stray bits
        {"Z===", std::nullopt},
        {"=Zg=", std::nullopt},
        {"Zg==Zg==", std::nullopt},  // padding in the middle
        {"Zm9v\n", std::nullopt},
        {"Zm 9", std::nullopt},
        {"-_8=", std::nullopt},      // base64url alphabet
        {"Zm=v", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(base64_decode(c.text), c.decoded) << c.text;
}

TEST(Base64Strict, EncodesWithPaddingAndRoundTripsEveryLength) {
    EXPECT_EQ(base64_encode(""), "");
    EXPECT_EQ(base64_encode("f"), "Zg==");
    EXPECT_EQ(base64_encode("fo"), "Zm8=");
    EXPECT_EQ(base64_encode("foobar"), "Zm9vYmFy");
    std::string bytes;
    // Lengths 0 to 299 cover each remainder modulo three. As 37 is odd, `n * 37` passes through
    // all 256 byte values.
    for (int n = 0; n < 300; ++n) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)), bytes) << n;
        EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << n;
        bytes.push_back(static_cast<char>(n * 37));
    }
}

TEST(Base64UrlTest, EncodesAndDecodesTheRfc4648VectorsWithoutPadding) {
    struct Case {
        std::string bytes;
        std::string text;
    };
    // The zero bytes need an explicit length, since a plain literal would end at the first one.
    const Case cases[] = {
        {"", ""},          {"f", "Zg"},           {"fo", "Zm8"},       {"foo", "Zm9v"},
        {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"}, {"foobar", "Zm9vYmFy"},
        {"\xfb\xff", "-_8"}, {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base64url_encode(bytes_of(c.bytes)), c.text);
        EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
    }
}

TEST(Base64UrlTest, DecodingRejectsWhatNoEncodingProduces) {
    // "Z" and "Zm9vY" fail on length; "Zh" and "Zm9" fail on leftover bits, 0001 and 01.
    for (const char* text : {"Zg==", "Zm9v+A", "Zm9v/A", "Z", "Zm9vY", "Zh", "Zm9", "Zm#v", "Zm 9v"})
        EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace vantorelle
