/*
 * Parses minisign keys and signature files and checks data against them. The parsers split the
 * text into lines, decode the base64 ones and demand exact lengths before copying bytes out.
 * verify and verify_file differ in how they obtain the signed message, a hash or the data itself,
 * and both end in check_signatures, which makes the decision. A Signature that parsed proves
 * nothing until one of them succeeds.
 */
#include "updates/minisign.h"

#include "base/base64.h"
#include "base/unique_fd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <mutex>
#include <sodium.h>
#include <unistd.h>
#include <vector>

namespace vantorelle::updates {

namespace {

constexpr std::string_view kTrustedPrefix = "trusted comment: ";
// Legacy signatures cover the whole file, which must then be read into memory.
constexpr std::uint64_t kLegacyFileLimit = 256ull * 1024 * 1024;

void ensure_sodium() {
    static std::once_flag once;
    std::call_once(once, [] {
        // sodium_init returns 1 when the library is already set up, so only a negative result is a
        // failure.
        if (sodium_init() < 0) fatal("libsodium could not be initialised");
    });
}

// Splits into lines on "\n", dropping one "\r" before it; a last line without "\n" counts.
std::vector<std::string_view> split_lines(std::string_view text) {
    // The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b"; the final
    // line break adds no empty line.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return lines;
}

// Reads N bytes without looking at the length of bytes, so callers check the decoded size first.
template <std::size_t N>
void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view bytes) {
    std::memcpy(out.data(), bytes.data(), N);
}

Result<void, std::string> check_signatures(const PublicKey& key, const Signature& sig, const unsigned char* message,
                                           std::size_t length) {
    // The id is only a label that gives a clearer error; a wrong key with the right id still fails
    // below.
    if (sig.key_id != key.key_id)
        return Err{fmt::format("the signature was made with key {}, not with the updater's key {}", key_id_text(sig.key_id),
                               key_id_text(key.key_id))};
    ensure_sodium();
    if (crypto_sign_verify_detached(sig.signature.data(), message, length, key.key.data()) != 0)
        return Err{std::string("the package does not match its signature")};
    // The global signature covers the 64 signature bytes followed by the comment's text, with
    // nothing in between, which ties the comment to this very signature.
    std::string global(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    global += sig.trusted_comment;
    if (crypto_sign_verify_detached(sig.global_signature.data(), reinterpret_cast<const unsigned char*>(global.data()),
                                    global.size(), key.key.data()) != 0)
        return Err{std::string("the signature's trusted comment does not match its global signature")};
    return {};
}

}  // namespace

std::string key_id_text(const KeyId& id) {
    // Shown as the little-endian 64-bit number it is.
    std::string out;
    // The last byte comes first: the bytes 01 02 03 04 05 06 07 08 print as 0807060504030201.
    for (std::size_t i = id.size(); i > 0; --i) out += fmt::format("{:02X}", id[i - 1]);
    return out;
}

Result<PublicKey, std::string> parse_public_key_file(std::string_view text) {
    auto lines = split_lines(text);
    if (lines.size() < 2 || !lines[0].starts_with("untrusted comment: "))
        return Err{std::string("a minisign public key has an untrusted comment line and a key line")};
    auto bytes = base64_decode(lines[1]);
    if (!bytes || bytes->size() != 42) return Err{std::string("the public key line is not the base64 of a minisign key")};
    if (bytes->compare(0, 2, "Ed") != 0) return Err{std::string("the public key is not an Ed25519 minisign key")};
    PublicKey key;
    copy_bytes(key.key_id, std::string_view(*bytes).substr(2, 8));
    copy_bytes(key.key, std::string_view(*bytes).substr(10, 32));
    return key;
}

Result<PublicKey, std::string> parse_public_key(std::string_view manifest_text) {
    // Two layers of base64: this one yields the file's text, whose second line is base64 again.
    auto file = base64_decode(manifest_text);
    if (!file) return Err{std::string("the public key is not base64 text")};
    return parse_public_key_file(*file);
}

Result<Signature, std::string> parse_signature(std::string_view text) {
    auto lines = split_lines(text);
    if (lines.size() < 4) return Err{std::string("a minisign signature has four lines")};
    if (!lines[0].starts_with("untrusted comment: "))
        return Err{std::string("the signature's first line is not an untrusted comment")};
    auto sig = base64_decode(lines[1]);
    // 74 is 2 + 8 + 64, which the slices below rely on.
    if (!sig || sig->size() != 74) return Err{std::string("the signature line is not the base64 of a minisign signature")};
    Signature out;
    // The marks differ only in the case of the second letter, so the comparison must stay
    // case-sensitive.
    if (sig->compare(0, 2, "ED") == 0)
        out.prehashed = true;
    else if (sig->compare(0, 2, "Ed") == 0)
        out.prehashed = false;
    else
        return Err{std::string("the signature uses an unknown algorithm")};
    copy_bytes(out.key_id, std::string_view(*sig).substr(2, 8));
    copy_bytes(out.signature, std::string_view(*sig).substr(10, 64));
    if (!lines[2].starts_with(kTrustedPrefix)) return Err{std::string("the signature's third line is not a trusted comment")};
    out.trusted_comment = std::string(lines[2].substr(kTrustedPrefix.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return Err{std::string("the global signature is not the base64 of 64 bytes")};
    copy_bytes(out.global_signature, *global);
    // Blank lines at the end are accepted, other text is not.
    for (std::size_t i = 4; i < lines.size(); ++i)
        if (!lines[i].empty()) return Err{std::string("the signature has text after its fourth line")};
    return out;
}

Result<void, std::string> verify(const PublicKey& key, const Signature& signature, std::string_view data) {
    ensure_sodium();
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (!signature.prehashed) return check_signatures(key, signature, bytes, data.size());
    // The maximum is 64 bytes, the BLAKE2b-512 length that minisign signs; a shorter output length
    // would give a different hash, not a prefix of this one.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, bytes, data.size(), nullptr, 0);
    return check_signatures(key, signature, hash, sizeof hash);
}

Result<void, std::string> verify_file(const PublicKey& key, const Signature& signature, const std::filesystem::path& file) {
    ensure_sodium();
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link.
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) return Err{fmt::format("cannot open the package: {}", std::strerror(errno))};
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::string whole;
    std::vector<unsigned char> buffer(1 << 16);
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        // A signal can interrupt the read before data arrives; that is a retry, not an error.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err{fmt::format("cannot read the package: {}", std::strerror(errno))};
        if (n == 0) break;
        if (signature.prehashed) {
            crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
        } else {
            // Tested before appending, so whole stays within 256 MiB.
            if (whole.size() + static_cast<std::size_t>(n) > kLegacyFileLimit)
                return Err{std::string("the package is too large for a signature without a hash")};
            whole.append(reinterpret_cast<const char*>(buffer.data()), static_cast<std::size_t>(n));
        }
    }
    // Legacy signatures cover the bytes themselves; the hash state was never updated for them.
    if (!signature.prehashed) return verify(key, signature, whole);
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash_final(&state, hash, sizeof hash);
    return check_signatures(key, signature, hash, sizeof hash);
}

}  // namespace vantorelle::updates
