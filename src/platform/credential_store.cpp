/*
 * Stands between callers and a backend: get, set and remove each check their input and hand it to
 * the matching _impl method only when it passes, so a backend can rely on names and values being
 * within bounds. A refused call comes back as Invalid and never reaches the backend.
 */
#include "platform/credential_store.h"

#include <cstring>

#include <fmt/format.h>

namespace vantorelle::platform {

namespace {
constexpr std::size_t kMaxNameBytes = 256;

CredentialError invalid(std::string message) { return {CredentialErrorKind::Invalid, std::move(message)}; }
}  // namespace

void SecretBytes::wipe() noexcept {
    // explicit_bzero and not memset: bytes cleared just before their memory is freed count as a
    // dead store, which an optimiser may drop.
    if (!m_bytes.empty()) explicit_bzero(m_bytes.data(), m_bytes.size());
}

Result<void, CredentialError> CredentialStore::check_names(std::string_view account) const {
    auto check = [](std::string_view what, std::string_view name) -> Result<void, CredentialError> {
        if (name.empty()) return Err{invalid(fmt::format("the credential {} is empty", what))};
        if (name.size() > kMaxNameBytes)
            return Err{invalid(fmt::format("the credential {} is longer than {} bytes", what, kMaxNameBytes))};
        // Read as a C string, a name would end at its NUL, and two different names could then mean
        // one entry.
        if (name.find('\0') != std::string_view::npos)
            return Err{invalid(fmt::format("the credential {} holds a NUL character", what))};
        return {};
    };
    // The constructor takes the service unchecked, so a bad one shows up here, at each call.
    TRY_VOID(check("service", m_service));
    return check("account", account);
}

Result<SecretBytes, CredentialError> CredentialStore::get(std::string_view account) {
    TRY_VOID(check_names(account));
    return get_impl(std::string(account));
}

Result<void, CredentialError> CredentialStore::set(std::string_view account, std::span<const std::uint8_t> value) {
    TRY_VOID(check_names(account));
    if (value.empty()) return Err{invalid("a credential value cannot be empty")};
    if (value.size() > kMaxSecretBytes)
        return Err{invalid(fmt::format("a credential value is limited to {} bytes", kMaxSecretBytes))};
    return set_impl(std::string(account), value);
}

Result<void, CredentialError> CredentialStore::remove(std::string_view account) {
    TRY_VOID(check_names(account));
    return remove_impl(std::string(account));
}

}  // namespace vantorelle::platform
