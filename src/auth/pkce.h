#pragma once
// The values that bind one authorization-code sign-in to its token request (RFC 7636, S256)
// and to its browser callback (the `state`). All of them are base64url text without padding.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantorelle::auth {

// `byte_count` bytes from the system random source as base64url; an error when the source
// failed (a guessable verifier or state would be worse than no sign-in).
Result<std::string, std::string> random_urlsafe(std::size_t byte_count);

// base64url(SHA-256(verifier)), the S256 code challenge.
std::string code_challenge_s256(std::string_view verifier);

struct PkceValues {
    std::string verifier;   // 32 random bytes, 43 characters
    std::string challenge;  // S256 of the verifier, 43 characters
    std::string state;      // 24 random bytes, 32 characters
};

// Fresh values for one sign-in attempt.
Result<PkceValues, std::string> make_pkce_values();

}  // namespace vantorelle::auth
