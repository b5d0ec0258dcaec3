#pragma once
// The values that bind one authorization-code sign-in to its token request (RFC 7636, S256)
// and to its browser callback (the `state`). All of them are base64url text without padding.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantorelle::auth {

// RFC 4648 section 5 alphabet ("-" and "_"), no "=" padding.
std::string base64url_encode(std::span<const std::uint8_t> bytes);
// Inverse of base64url_encode. nullopt for a character outside the alphabet (padding included),
// a length that no encoding has (4k + 1), or leftover bits that are not zero.
std::optional<std::string> base64url_decode(std::string_view text);

// `byte_count` bytes from the system random source as base64url. A failing source ends the
// process: a guessable verifier or state would be worse than no sign-in.
std::string random_urlsafe(std::size_t byte_count);

// base64url(SHA-256(verifier)), the S256 code challenge.
std::string code_challenge_s256(std::string_view verifier);

struct PkceValues {
    std::string verifier;   // 32 random bytes, 43 characters
    std::string challenge;  // S256 of the verifier, 43 characters
    std::string state;      // 24 random bytes, 32 characters
};

// Fresh values for one sign-in attempt.
PkceValues make_pkce_values();

}  // namespace vantorelle::auth
