/*
 * Checks form encoding and decoding against tables, then feeds one into the other to show that
 * nothing is lost on the way. The last test covers the UTF-8 check and repair from base/text.h,
 * the repair being the final step of decoding a form component.
 */
#include "base/form.h"
#include "base/text.h"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

TEST(FormTest, EncodesComponentsAsBrowsersDo) {
    struct Case {
        const char* text;
        const char* encoded;
    };
    // "+" and "%" must be escaped themselves, or decoding would read them as a space and the start
    // of an escape.
    const Case cases[] = {
        {"", ""},
        {"AZaz09*-._", "AZaz09*-._"},
        {"openid profile offline_access", "openid+profile+offline_access"},
        {"http://127.0.0.1:49152/callback", "http%3A%2F%2F127.0.0.1%3A49152%2Fcallback"},
        {"~!'()", "%7E%21%27%28%29"},
        {"a+b&c=d%", "a%2Bb%26c%3Dd%25"},
        {"\xc3\xa9", "%C3%A9"},
        {"\n\t", "%0A%09"},
    };
    for (const Case& c : cases) EXPECT_EQ(form_encode_component(c.text), c.encoded) << c.text;
}

TEST(FormTest, EncodesPairsInTheirGivenOrder) {
    // The repeated grant_type shows that pairs are neither merged nor sorted.
    const FormPairs pairs = {{"grant_type", "authorization_code"}, {"code", "a b"}, {"a", ""}, {"grant_type", "x"}};
    EXPECT_EQ(form_encode(pairs), "grant_type=authorization_code&code=a+b&a=&grant_type=x");
    EXPECT_EQ(form_encode({}), "");
}

TEST(FormTest, DecodesQueries) {
    struct Case {
        const char* text;
        FormPairs pairs;
    };
    // In "%2B%20%41" the escaped plus survives as "+", while the bare one in "User+denied" is a
    // space. "%FF" is no UTF-8 and comes back as the three bytes of U+FFFD.
    const Case cases[] = {
        {"", {}},
        {"code=abc&state=xyz", {{"code", "abc"}, {"state", "xyz"}}},
        {"&&a=1&&", {{"a", "1"}}},
        {"flag", {{"flag", ""}}},
        {"=v", {{"", "v"}}},
        {"a=b=c", {{"a", "b=c"}}},
        {"error_description=User+denied", {{"error_description", "User denied"}}},
        {"x=%2B%20%41", {{"x", "+ A"}}},
        {"x=%zz&y=%4&z=%", {{"x", "%zz"}, {"y", "%4"}, {"z", "%"}}},
        {"x=%c3%A9", {{"x", "\xc3\xa9"}}},
        {"x=%FF", {{"x", "\xef\xbf\xbd"}}},
        {"code=a&code=b", {{"code", "a"}, {"code", "b"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(form_decode(c.text), c.pairs) << c.text;
}

TEST(FormTest, PercentDecodingKeepsBytesAndLoneSigns) {
    struct Case {
        const char* text;
        // A std::string, because "%00" decodes to a NUL byte, at which a C string would end.
        std::string decoded;
    };
    const Case cases[] = {
        {"%2Fw%2fa", "/w/a"}, {"a+b", "a+b"}, {"%", "%"}, {"%4", "%4"}, {"%zz", "%zz"}, {"%41%", "A%"}, {"%ff", "\xff"},
        {"%00", std::string(1, '\0')},
    };
    for (const Case& c : cases) EXPECT_EQ(percent_decode(c.text), c.decoded) << c.text;
}

TEST(FormTest, DecodingUndoesEncoding) {
    std::string all;
    // Takes in every ASCII byte except NUL, so the separators, "+" and "%" all occur inside a name
    // and a value.
    for (int c = 1; c < 128; ++c) all += static_cast<char>(c);
    all += "\xc3\xa9\xf0\x9f\x94\x91";
    // The pair of empty strings survives because it is written as "=", which is not an empty piece
    // and so is not skipped.
    const FormPairs pairs = {{all, all}, {"", ""}, {"k", " leading and trailing "}};
    EXPECT_EQ(form_decode(form_encode(pairs)), (FormPairs{{all, all}, {"", ""}, {"k", " leading and trailing "}}));
}

TEST(Utf8Test, ValidatesAndRepairs) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const std::string r = "\xef\xbf\xbd";
    // A cut-off but so far valid start, such as E2 82, gives one replacement. In ED A0 80 the
    // second byte may not follow the first, so each of the three bytes is replaced by itself.
    const Case cases[] = {
        {"plain", true, "plain"},
        {std::string("a\0b", 3), true, std::string("a\0b", 3)},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x94\x91"},
        {"\xc0\x80", false, r + r},          // overlong NUL
        {"\xed\xa0\x80", false, r + r + r},  // a surrogate
        {"\xf4\x90\x80\x80", false, r + r + r + r},  // past U+10FFFF
        {"a\xe2\x82", false, "a" + r},       // cut inside a character: one replacement
        {"\xe2\x82z", false, r + "z"},
        {"\x80", false, r},
        {"\xff", false, r},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
        EXPECT_EQ(lossy_utf8(c.bytes), c.lossy) << testing::PrintToString(c.bytes);
    }
}

}  // namespace
}  // namespace vantorelle
