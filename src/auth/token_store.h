#pragma once
// The tokens of one signed-in user for one environment, kept across restarts.
//
// In memory they sit in a cache; on disk in "session-{id}.bin" in the data folder, encrypted
// with AES-256-GCM: a 12-byte nonce, the ciphertext of the JSON, the 16-byte tag, nothing else.
// The 32-byte key lives in the credential store under "session-key-{id}". When the credential
// store or the disk fails, tokens stay in memory only and a warning is logged; the key is never
// written anywhere else. Token values never reach a log.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/credential_store.h"

namespace vantorelle {

struct TokenSet {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
    std::uint64_t expires_at = 0;  // milliseconds since the Unix epoch
    std::optional<std::string> scope;
    friend bool operator==(const TokenSet&, const TokenSet&) = default;
};

// Compact JSON, keys in the order accessToken, refreshToken, idToken, expiresAt, scope; absent
// optional fields are left out.
std::string token_set_to_json(const TokenSet& tokens);
// nullopt unless "accessToken" is text and "expiresAt" a non-negative integer; optional keys may
// be absent or null but not of another type; unknown keys are ignored.
std::optional<TokenSet> token_set_from_json(std::string_view text);

class TokenStore {
public:
    // `id` is the environment's name; it names the file and the key entry.
    TokenStore(std::filesystem::path folder, std::string id, std::unique_ptr<platform::CredentialStore> credentials);
    TokenStore(const TokenStore&) = delete;
    TokenStore& operator=(const TokenStore&) = delete;

    // The current tokens: the cached ones, else the token file decrypted. A file that cannot be
    // decrypted or parsed (wrong key length, short, tampered, bad JSON) is deleted; a file whose
    // key is missing is kept (the next save replaces it).
    std::optional<TokenSet> load();
    // Makes `tokens` current at once, then writes them to disk; failures only log.
    void save(const TokenSet& tokens);
    // Forgets the tokens in memory, on disk and in the credential store; failures are ignored.
    void clear();

    std::filesystem::path session_file_path() const;
    std::string key_account() const;

private:
    Result<void, std::string> persist(const TokenSet& tokens);
    std::optional<TokenSet> load_from_disk();

    std::filesystem::path m_folder;
    std::string m_id;
    std::unique_ptr<platform::CredentialStore> m_credentials;

    // Lock order: m_disk_mutex, then m_cache_mutex. m_cache_mutex is only ever held briefly.
    std::mutex m_disk_mutex;  // one writer of the file, the temp file and the key at a time
    std::mutex m_cache_mutex;
    std::optional<TokenSet> m_cache;
    // Every save and clear takes the next number; m_settled is the last one whose disk work is
    // done. An older save never writes over a newer save or clear.
    std::uint64_t m_generation = 0;
    std::uint64_t m_settled = 0;
};

}  // namespace vantorelle
