#pragma once
// Minisign signatures: Ed25519 through libsodium.
//
// A public key file has an untrusted comment line and the key line, the base64 of "Ed", the
// 8-byte key id and the 32-byte public key. A signature file has four lines: an untrusted
// comment, the base64 of the algorithm ("ED": the signature covers the BLAKE2b-512 hash of the
// file; "Ed": the file itself), the key id and the 64-byte signature, then "trusted comment: "
// with its text, then the base64 of the global signature, which covers the file signature
// followed by the trusted comment's text. Both signatures must verify: the trusted comment is
// signed too, so it cannot be changed without the secret key.

#include "base/result.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace vantorelle::updates {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
    KeyId key_id{};
    std::array<std::uint8_t, 32> key{};
};

struct Signature {
    bool prehashed = true;  // "ED"; false for the legacy "Ed"
    KeyId key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign shows it: 16 upper-case hexadecimal digits.
std::string key_id_text(const KeyId& id);

// The text of a public key file.
Result<PublicKey, std::string> parse_public_key_file(std::string_view text);
// The form the hosting manifest keeps: the base64 of the whole public key file.
Result<PublicKey, std::string> parse_public_key(std::string_view manifest_text);

// The text of a signature file.
Result<Signature, std::string> parse_signature(std::string_view text);

// Checks data held in memory against a signature.
Result<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data);
// Checks a file, read piece by piece when the signature covers its hash.
Result<void, std::string> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file);

}  // namespace vantorelle::updates
