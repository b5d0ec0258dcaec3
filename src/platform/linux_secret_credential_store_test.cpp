// The credential store backends against one contract. The in-memory store always runs; the
// Secret Service store touches a real keyring, so it runs only when VANTORELLE_KEYRING_TESTS is
// set (tests/integration/keyring.sh sets it inside a private D-Bus session with its own
// gnome-keyring) and then fails, rather than skips, when no Secret Service answers. Without the
// variable it is skipped, so a unit run never writes into a developer's own keyring.

#include "platform/credential_store.h"

#include <array>
#include <cstdlib>
#include <functional>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

namespace vantorelle::platform {
namespace {

std::string keyring_mode() {
    const char* value = std::getenv("VANTORELLE_KEYRING_TESTS");
    return value ? value : "";
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

struct Backend {
    const char* name;
    std::function<std::unique_ptr<CredentialStore>(std::string)> make;
    bool needs_keyring;
};

class CredentialStoreContract : public testing::TestWithParam<Backend> {
protected:
    void SetUp() override {
        if (GetParam().needs_keyring) {
            if (keyring_mode() != "1") GTEST_SKIP() << "set VANTORELLE_KEYRING_TESTS=1 to use the Secret Service";
            // One service per process, so parallel runs and leftovers never meet.
            auto probe = GetParam().make(m_service)->get("probe");
            ASSERT_TRUE(probe.ok() || probe.error().kind == CredentialErrorKind::NoEntry)
                << "no usable Secret Service: " << probe.error().message;
        }
        m_store = GetParam().make(m_service);
    }
    void TearDown() override {
        if (!m_store) return;
        for (const char* account : {"session-key-production", "session-key-staging", "replaced"})
            (void)m_store->remove(account);
    }

    std::string m_service = "com.merrowfeld.vantorelle.test-" + std::to_string(::getpid());
    std::unique_ptr<CredentialStore> m_store;
};

TEST_P(CredentialStoreContract, StoresBinaryValuesPerAccount) {
    std::array<std::uint8_t, 32> key{};
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 37 + 0x80);  // NULs, not UTF-8
    key[5] = 0;

    auto missing = m_store->get("session-key-production");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind, CredentialErrorKind::NoEntry);

    ASSERT_TRUE(m_store->set("session-key-production", key).ok());
    auto stored = m_store->get("session-key-production");
    ASSERT_TRUE(stored.ok()) << stored.error().message;
    EXPECT_EQ(*stored, SecretBytes(key));

    // Another account, and the same account of another service, are other entries.
    EXPECT_EQ(m_store->get("session-key-staging").error().kind, CredentialErrorKind::NoEntry);
    auto other_service = GetParam().make(m_service + ".other");
    EXPECT_EQ(other_service->get("session-key-production").error().kind, CredentialErrorKind::NoEntry);
}

TEST_P(CredentialStoreContract, SetReplacesAndRemoveIsIdempotent) {
    ASSERT_TRUE(m_store->set("replaced", bytes_of("first value")).ok());
    ASSERT_TRUE(m_store->set("replaced", bytes_of("second")).ok());
    EXPECT_EQ(*m_store->get("replaced"), SecretBytes(bytes_of("second")));

    EXPECT_TRUE(m_store->remove("replaced").ok());
    EXPECT_EQ(m_store->get("replaced").error().kind, CredentialErrorKind::NoEntry);
    EXPECT_TRUE(m_store->remove("replaced").ok());
}

TEST_P(CredentialStoreContract, RefusesUnusableRequests) {
    const std::string too_long(300, 'a');
    const std::string with_nul("a\0b", 3);
    const std::string huge(kMaxSecretBytes + 1, 'x');
    for (const std::string& account : {std::string(), too_long, with_nul}) {
        EXPECT_EQ(m_store->get(account).error().kind, CredentialErrorKind::Invalid);
        EXPECT_EQ(m_store->set(account, bytes_of("v")).error().kind, CredentialErrorKind::Invalid);
        EXPECT_EQ(m_store->remove(account).error().kind, CredentialErrorKind::Invalid);
    }
    EXPECT_EQ(m_store->set("replaced", bytes_of("")).error().kind, CredentialErrorKind::Invalid);
    EXPECT_EQ(m_store->set("replaced", bytes_of(huge)).error().kind, CredentialErrorKind::Invalid);
    EXPECT_EQ(GetParam().make("")->get("replaced").error().kind, CredentialErrorKind::Invalid);
}

INSTANTIATE_TEST_SUITE_P(MemoryCredentialStore, CredentialStoreContract,
                         testing::Values(Backend{"memory", make_memory_credential_store, false}),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(SecretCredentialStore, CredentialStoreContract,
                         testing::Values(Backend{"secret_service", make_secret_service_credential_store, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Run by keyring.sh with a session bus address that leads nowhere.
TEST(SecretCredentialStoreWithoutService, ReportsUnavailableNotMissing) {
    if (keyring_mode() != "unreachable") GTEST_SKIP() << "run by the keyring integration script";
    auto store = make_secret_service_credential_store("com.merrowfeld.vantorelle.test");
    auto got = store->get("session-key-production");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind, CredentialErrorKind::Unavailable);
    EXPECT_FALSE(got.error().message.empty());
    EXPECT_EQ(store->set("session-key-production", bytes_of("v")).error().kind, CredentialErrorKind::Unavailable);
    EXPECT_EQ(store->remove("session-key-production").error().kind, CredentialErrorKind::Unavailable);
}

}  // namespace
}  // namespace vantorelle::platform
