/*
 * Checks the S256 challenge against a published example and the random values for length, alphabet
 * and repetition. The repetition checks are statistical, but a chance match is too unlikely to
 * matter.
 */
#include "auth/pkce.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace vantorelle::auth {
namespace {

TEST(PkceTest, ChallengeMatchesTheRfc7636Example) {
    EXPECT_EQ(code_challenge_s256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(PkceTest, FreshValuesHaveTheirLengthsAlphabetAndDiffer) {
    const PkceValues a = make_pkce_values().value();
    const PkceValues b = make_pkce_values().value();
    EXPECT_EQ(a.verifier.size(), 43u);
    EXPECT_EQ(a.challenge.size(), 43u);
    EXPECT_EQ(a.state.size(), 32u);
    // Ties the pair together: the challenge must come from the verifier in the same set.
    EXPECT_EQ(a.challenge, code_challenge_s256(a.verifier));
    // The alphabet has no "=", "+" or "/", so padding or ordinary base64 would fail here.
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
    for (int i = 0; i < 200; ++i) seen.insert(random_urlsafe(16).value());
    EXPECT_EQ(seen.size(), 200u);
    EXPECT_EQ(random_urlsafe(0).value(), "");
    // One byte is 8 bits and a character holds 6, so two characters are needed.
    EXPECT_EQ(random_urlsafe(1).value().size(), 2u);
}

}  // namespace
}  // namespace vantorelle::auth
