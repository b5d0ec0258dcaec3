/*
 * Keeps credentials in a map inside the process, so they vanish with the store object. Each
 * operation holds one mutex for its whole length, which lets threads share a store, and a missing
 * account is an error for reading but not for removal.
 */
#include <map>
#include <mutex>

#include "platform/credential_store.h"

namespace vantorelle::platform {

namespace {

class MemoryCredentialStore final : public CredentialStore {
public:
    using CredentialStore::CredentialStore;

protected:
    Result<SecretBytes, CredentialError> get_impl(const std::string& account) override {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(account);
        if (it == m_entries.end())
            return Err{CredentialError{CredentialErrorKind::NoEntry, "no credential is stored for " + account}};
        // The result is built from the entry while the lock is still held, so a concurrent set or
        // remove cannot change it midway.
        return it->second;
    }
    Result<void, CredentialError> set_impl(const std::string& account, std::span<const std::uint8_t> value) override {
        std::lock_guard lock(m_mutex);
        m_entries.insert_or_assign(account, SecretBytes(value));
        return {};
    }
    Result<void, CredentialError> remove_impl(const std::string& account) override {
        std::lock_guard lock(m_mutex);
        m_entries.erase(account);
        return {};
    }

private:
    std::mutex m_mutex;
    std::map<std::string, SecretBytes, std::less<>> m_entries;
};

}  // namespace

std::unique_ptr<CredentialStore> make_memory_credential_store(std::string service) {
    return std::make_unique<MemoryCredentialStore>(std::move(service));
}

}  // namespace vantorelle::platform
