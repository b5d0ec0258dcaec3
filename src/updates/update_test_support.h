#pragma once
// Test support for the updater's tests: a minisign signer (libsodium) and a tar.gz writer
// (libarchive), so the cases need no tool and can make malformed input on purpose.

#include "base/base64.h"
#include "updates/minisign.h"

#include <archive.h>
#include <archive_entry.h>
#include <cstdlib>
#include <filesystem>
#include <sodium.h>
#include <string>
#include <vector>

namespace vantorelle::updates::test {

struct TestKey {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    std::string id = std::string("\x0f\x4b\x96\xe2\xc7\x51\x8a\x3d", 8);

    TestKey() {
        if (sodium_init() < 0) std::abort();
        crypto_sign_keypair(pk, sk);
    }

    std::string public_key_file() const {
        std::string raw = "Ed" + id + std::string(reinterpret_cast<const char*>(pk), sizeof pk);
        return "untrusted comment: minisign public key " + key_id_text(key_id()) + "\n" + base64_encode(raw) + "\n";
    }
    // The form the hosting manifest keeps.
    std::string manifest_key() const { return base64_encode(public_key_file()); }
    KeyId key_id() const {
        KeyId out;
        std::copy(id.begin(), id.end(), out.begin());
        return out;
    }
    std::string sign_raw(std::string_view message) const {
        unsigned char sig[crypto_sign_BYTES];
        crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
        return std::string(reinterpret_cast<const char*>(sig), sizeof sig);
    }
    // The text of a signature file for `data`, as minisign -S writes it (-l: not prehashed).
    std::string signature_file(std::string_view data, const std::string& trusted, bool prehashed = true) const {
        std::string covered(data);
        if (prehashed) {
            unsigned char hash[crypto_generichash_BYTES_MAX];
            crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
            covered.assign(reinterpret_cast<const char*>(hash), sizeof hash);
        }
        std::string sig = sign_raw(covered);
        std::string global = sign_raw(sig + trusted);
        return "untrusted comment: signature from minisign secret key\n" + base64_encode((prehashed ? "ED" : "Ed") + id + sig) +
               "\ntrusted comment: " + trusted + "\n" + base64_encode(global) + "\n";
    }
};

struct ArchiveEntry {
    std::string path;
    std::string content;  // files
    mode_t type = AE_IFREG;  // 0 for a hard link to `link`
    mode_t perm = 0644;
    std::string link;     // a link's target
};

// Writes a gzip-compressed tar archive; false when it cannot be written.
inline bool write_archive(const std::filesystem::path& file, const std::vector<ArchiveEntry>& entries) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    bool ok = archive_write_open_filename(a, file.c_str()) == ARCHIVE_OK;
    for (const auto& e : entries) {
        if (!ok) break;
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, e.path.c_str());
        archive_entry_set_filetype(entry, e.type == 0 ? AE_IFREG : e.type);
        if (e.type == 0) archive_entry_set_hardlink(entry, e.link.c_str());
        archive_entry_set_perm(entry, e.perm);
        if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
        if (e.type == AE_IFREG) archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
        archive_write_header(a, entry);
        if (e.type == AE_IFREG && !e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
        archive_entry_free(entry);
    }
    archive_write_close(a);
    archive_write_free(a);
    return ok;
}

inline std::string installation_marker(const std::string& version, const std::string& id = "com.merrowfeld.vantorelle") {
    return R"({"identifier": ")" + id + R"(", "version": ")" + version + R"("})";
}

}  // namespace vantorelle::updates::test
