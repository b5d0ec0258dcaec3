#include "auth/pkce.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vantorelle::auth {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

TEST(PkceTest, ChallengeMatchesTheRfc7636Example) {
    EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, FreshValuesHaveTheirLengthsAlphabetAndDiffer) {
    const PkceValues a = make_pkce_values();
    const PkceValues b = make_pkce_values();
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_EQ(a.state.size(), 32u);
    EXPECT_EQ(a.challenge, code_challenge_s256(a.verifier));
    for (const std::string& value : {a.verifier, a.challenge, a.state})
        EXPECT_EQ(value.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos)
            << value;
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_NE(a.state, b.state);
    EXPECT_NE(a.verifier, a.state.substr(0, 43));
}

TEST(PkceTest, RandomValuesDoNotRepeat) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) seen.insert(random_urlsafe(16));
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(random_urlsafe(0), "");
    EXPECT_EQ(random_urlsafe(1).size(), 2u);
}

TEST(Base64UrlTest, EncodesAndDecodesTheRfc4648VectorsWithoutPadding) {
    struct Case {
        std::string bytes;
        std::string text;
    };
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
    for (const char* text : {"Zg==", "Zm9v+A", "Zm9v/A", "Z", "Zm9vY", "Zh", "Zm9", "Zm#v", "Zm 9v"})
        EXPECT_EQ(base64url_decode(text), std::nullopt) << text;
}

}  // namespace
}  // namespace vantorelle::auth
