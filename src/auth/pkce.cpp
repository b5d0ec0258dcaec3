/*
 * Makes the random and derived values of one sign-in attempt. A failing random source ends
 * make_pkce_values early through TRY, so no partly filled set is returned.
 */
#include "auth/pkce.h"

#include <array>
#include <cstdint>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/base64.h"
#include "base/random.h"

namespace vantorelle::auth {

Result<std::string, std::string> random_urlsafe(std::size_t byte_count) {
    std::string bytes = TRY(random_bytes(byte_count));
    std::string text = base64url_encode(bytes);
    // Wipes the raw bytes once they are encoded; a plain memset on a dying buffer could be
    // optimised away.
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return text;
}

std::string code_challenge_s256(std::string_view verifier) {
    std::array<std::uint8_t, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return base64url_encode(digest);
}

Result<PkceValues, std::string> make_pkce_values() {
    PkceValues values;
    values.verifier = TRY(random_urlsafe(32));
    // Hashes the verifier's 43 characters of text, not the 32 bytes behind them.
    values.challenge = code_challenge_s256(values.verifier);
    values.state = TRY(random_urlsafe(24));
    return values;
}

}  // namespace vantorelle::auth
