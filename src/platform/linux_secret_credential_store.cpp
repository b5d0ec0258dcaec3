// Credential store backend on the freedesktop Secret Service, through libsecret.
//
// An entry is one item in the default collection, found by the attributes "service" and
// "account" under our own schema name. Its secret is the raw bytes with the content type
// "application/octet-stream"; nothing is converted to text on the way.

#include <libsecret/secret.h>

#include <fmt/format.h>

#include "platform/credential_store.h"

namespace vantorelle::platform {

namespace {

// Static, so the pointer stays valid for the life of the process. The null name ends the attribute
// list, and SECRET_SCHEMA_NONE makes lookups match the schema name as well as the attributes.
const SecretSchema* credential_schema() {
    static const SecretSchema schema = {
        "com.merrowfeld.vantorelle.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &schema;
}

// Owns the error of one libsecret call. GLib wants the pointer null on entry, so each call gets a
// fresh holder.
struct GErrorHolder {
    GError* error = nullptr;
    ~GErrorHolder() {
        if (error) g_error_free(error);
    }
    std::string text() const { return error && error->message ? error->message : "unknown error"; }
};

CredentialError unavailable(std::string_view what, const GErrorHolder& err) {
    return {CredentialErrorKind::Unavailable, fmt::format("the Secret Service could not {}: {}", what, err.text())};
}

// The overrides find an entry by the same two attributes, service and account, passed as
// name-value pairs that a null must end. The calls are synchronous and block the calling thread
// until the service answers.
class SecretServiceCredentialStore final : public CredentialStore {
public:
    using CredentialStore::CredentialStore;

protected:
    Result<SecretBytes, CredentialError> get_impl(const std::string& account) override {
        GErrorHolder err;
        SecretValue* value = secret_password_lookup_binary_sync(credential_schema(), nullptr, &err.error, "service",
                                                                service().c_str(), "account", account.c_str(), nullptr);
        // Checked before the null test: a null value with an error is a failed service, a null
        // value without one is a missing entry, and callers are told these apart.
        if (err.error) {
            if (value) secret_value_unref(value);
            return Err{unavailable("read the credential", err)};
        }
        if (!value)
            return Err{CredentialError{CredentialErrorKind::NoEntry, "no credential is stored for " + account}};
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Built before the unref, because `bytes` points into memory that `value` owns. The
        // explicit length keeps embedded NULs.
        SecretBytes result(std::span(reinterpret_cast<const std::uint8_t*>(bytes), bytes ? length : 0));
        secret_value_unref(value);  // libsecret wipes its copy
        return result;
    }

    Result<void, CredentialError> set_impl(const std::string& account, std::span<const std::uint8_t> value) override {
        // The size is passed explicitly because a length of -1 would make libsecret stop at the
        // first NUL.
        SecretValue* secret = secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                               static_cast<gssize>(value.size()), "application/octet-stream");
        // The label is for people browsing their keyring; lookups go by the attributes.
        const std::string label = fmt::format("Vantorelle {}", account);
        GErrorHolder err;
        // An item with the same attributes is replaced, so setting an account twice leaves one
        // entry.
        gboolean stored =
            secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret,
                                              nullptr, &err.error, "service", service().c_str(), "account",
                                              account.c_str(), nullptr);
        secret_value_unref(secret);
        // A FALSE return without an error also counts as failure, and the message then says
        // "unknown error".
        if (!stored || err.error) return Err{unavailable("store the credential", err)};
        return {};
    }

    Result<void, CredentialError> remove_impl(const std::string& account) override {
        GErrorHolder err;
        // FALSE without an error means that there was nothing to remove.
        secret_password_clear_sync(credential_schema(), nullptr, &err.error, "service", service().c_str(), "account",
                                   account.c_str(), nullptr);
        if (err.error) return Err{unavailable("remove the credential", err)};
        return {};
    }
};

}  // namespace

std::unique_ptr<CredentialStore> make_secret_service_credential_store(std::string service) {
    return std::make_unique<SecretServiceCredentialStore>(std::move(service));
}

}  // namespace vantorelle::platform
