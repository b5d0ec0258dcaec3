#pragma once
// A credential store that outlives the sign-in services using it, as the system keyring does:
// tests and benchmarks hand each new service a view of one shared in-memory store.

#include "platform/credential_store.h"

#include <memory>

namespace vantorelle::testing {

class SharedStore : public platform::CredentialStore {
public:
    explicit SharedStore(std::shared_ptr<platform::CredentialStore> inner) : CredentialStore("test"), m_inner(std::move(inner)) {}

protected:
    Result<platform::SecretBytes, platform::CredentialError> get_impl(const std::string& a) override { return m_inner->get(a); }
    Result<void, platform::CredentialError> set_impl(const std::string& a, std::span<const std::uint8_t> v) override {
        return m_inner->set(a, v);
    }
    Result<void, platform::CredentialError> remove_impl(const std::string& a) override { return m_inner->remove(a); }

private:
    std::shared_ptr<platform::CredentialStore> m_inner;
};

}  // namespace vantorelle::testing
