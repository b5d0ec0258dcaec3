#pragma once
// Small binary secrets (keys) kept by the desktop's credential store, one entry per
// (service, account) pair. The service is fixed when a store is made; each call names the account.
//
//   auto store = make_secret_service_credential_store("com.merrowfeld.vantorelle");
//   auto key = store->get("session-key-production");
//   if (!key && key.error().kind == CredentialErrorKind::NoEntry) { ... make a new key ... }
//
// Backends: the Secret Service through libsecret (linux_secret_credential_store.cpp) and an
// in-memory map for test builds (memory_credential_store.cpp). Secret bytes never reach a log
// or an error text.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantorelle::platform {

// Bytes that are wiped from memory when they are released.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : m_bytes(bytes.begin(), bytes.end()) {}
    SecretBytes(const SecretBytes& other) : m_bytes(other.m_bytes) {}
    SecretBytes(SecretBytes&& other) noexcept : m_bytes(std::move(other.m_bytes)) {}
    SecretBytes& operator=(SecretBytes other) noexcept {
        wipe();
        m_bytes = std::move(other.m_bytes);
        return *this;
    }
    ~SecretBytes() { wipe(); }

    const std::uint8_t* data() const { return m_bytes.data(); }
    std::size_t size() const { return m_bytes.size(); }
    bool empty() const { return m_bytes.empty(); }
    std::span<const std::uint8_t> bytes() const { return m_bytes; }
    friend bool operator==(const SecretBytes& a, const SecretBytes& b) { return a.m_bytes == b.m_bytes; }

private:
    void wipe() noexcept;
    std::vector<std::uint8_t> m_bytes;
};

enum class CredentialErrorKind {
    NoEntry,      // the store works and holds nothing under that account
    Unavailable,  // the store cannot be reached or refused the call (no keyring, locked, D-Bus error)
    Invalid,      // the request itself is unusable (empty account, embedded NUL, oversized value)
};

struct CredentialError {
    CredentialErrorKind kind;
    std::string message;  // says what failed; never holds secret bytes
};

// Largest value a store accepts; keys are 32 bytes, this only guards against misuse.
inline constexpr std::size_t kMaxSecretBytes = 4096;

class CredentialStore {
public:
    explicit CredentialStore(std::string service) : m_service(std::move(service)) {}
    virtual ~CredentialStore() = default;
    CredentialStore(const CredentialStore&) = delete;
    CredentialStore& operator=(const CredentialStore&) = delete;

    const std::string& service() const { return m_service; }

    // The stored bytes; NoEntry when nothing is stored under the account.
    Result<SecretBytes, CredentialError> get(std::string_view account);
    // Stores the bytes, replacing an existing entry.
    Result<void, CredentialError> set(std::string_view account, std::span<const std::uint8_t> value);
    // Removes the entry. A missing entry is success: afterwards nothing is stored either way.
    Result<void, CredentialError> remove(std::string_view account);

protected:
    // Called only with a checked account (non-empty, no NUL, at most 256 bytes) and value.
    virtual Result<SecretBytes, CredentialError> get_impl(const std::string& account) = 0;
    virtual Result<void, CredentialError> set_impl(const std::string& account, std::span<const std::uint8_t> value) = 0;
    virtual Result<void, CredentialError> remove_impl(const std::string& account) = 0;

private:
    Result<void, CredentialError> check_names(std::string_view account) const;
    std::string m_service;
};

// The Secret Service (GNOME Keyring, KWallet, KeePassXC) over the session D-Bus, entries in the
// default collection with the attributes "service" and "account". Calls block on D-Bus; keep them
// off the GTK main thread.
std::unique_ptr<CredentialStore> make_secret_service_credential_store(std::string service);

// A mutex-guarded map, empty at start and lost at exit; it never fails. For test builds.
std::unique_ptr<CredentialStore> make_memory_credential_store(std::string service);

}  // namespace vantorelle::platform
