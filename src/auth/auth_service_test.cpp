/*
 * Checks how a sign-in's state, user and tokens are read and kept, from JSON text up to a whole
 * AuthService. The first three tests call plain functions with literal input. The fixture tests
 * save a TokenSet through a TokenStore in a temporary directory, hand that store to a new
 * AuthService and then watch the access token, the stored tokens and the snapshot. Saving comes
 * before construction, because the first snapshot has to follow from what is stored.
 */
#include "auth/auth_service.h"

#include "auth/pkce.h"
#include "base/base64.h"
#include "platform/credential_store.h"
#include "base/text.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

// Builds a three-part token around any payload text, JSON or not. "e30" is base64url for "{}", and
// "sig" is no real signature, so these tests pass only while reading the claims does not verify
// one.
std::string jwt_with_payload(const std::string& payload) {
    std::vector<std::uint8_t> bytes(payload.begin(), payload.end());
    return "e30." + base64url_encode(bytes) + ".sig";
}

// Comparing the dumped text, not parsed values, makes the member order part of the check. An
// absent name or email has to be left out, not written as null.
TEST(AuthStateJson, IsTaggedByStatusFirst) {
    EXPECT_EQ(dump_json(AuthState::signed_out().to_json()), R"({"status":"signed-out"})");
    EXPECT_EQ(dump_json(AuthState::signing_in().to_json()), R"({"status":"signing-in"})");
    EXPECT_EQ(dump_json(AuthState::error("nope").to_json()), R"({"status":"error","message":"nope"})");
    EXPECT_EQ(dump_json(AuthState::signed_in({"u1", std::nullopt, std::nullopt}, 42).to_json()),
              R"({"status":"signed-in","user":{"id":"u1"},"expiresAt":42})");
    EXPECT_EQ(dump_json(AuthState::signed_in({"u1", "Ann", "a@x"}, 42).to_json()),
              R"({"status":"signed-in","user":{"id":"u1","name":"Ann","email":"a@x"},"expiresAt":42})");
}

// Unusable tokens must give a default AuthUser and not an error. Claims are judged one by one: a
// numeric "sub" becomes "unknown" and an array "name" becomes absent. In the last case the "=="
// lands behind the third segment, so it is the signature part that carries padding.
TEST(UserFromIdToken, ReadsTheClaimsOrFallsBackToUnknown) {
    struct Case {
        std::optional<std::string> token;
        AuthUser user;
    };
    const Case cases[] = {
        {std::nullopt, {}},
        {"no-dots", {}},
        {"a.b", {}},
        {jwt_with_payload("not json"), {}},
        {jwt_with_payload("[1,2]"), {}},
        {jwt_with_payload(R"({"sub":"u7","name":"N","email":"e@x"})"), {"u7", "N", "e@x"}},
        {jwt_with_payload(R"({"sub":7,"name":["x"]})"), {"unknown", std::nullopt, std::nullopt}},
        {jwt_with_payload(R"({"sub":"u8"})") + "==", {"u8", std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        TokenSet t;
        t.id_token = c.token;
        EXPECT_EQ(user_from_id_token(t), c.user) << c.token.value_or("(none)");
    }
}

// What a token endpoint says of a token's lifetime, against the clock: never an expiry before the
// answer or past the largest stored time, however large the lifetime or late the clock.
TEST(TokenAnswer, TheExpiryIsClampedWhateverTheLifetime) {
    // Times are in milliseconds while expires_in is in seconds, hence 3600 adding 3'600'000.
    constexpr std::uint64_t now = 1'700'000'000'000;
    constexpr std::uint64_t latest = 9'223'372'036'854'775'807;  // the largest signed 64-bit count
    struct Case {
        std::string name;
        std::string expires_in;  // the member's JSON text; empty: absent
        std::uint64_t now;
        std::optional<std::uint64_t> expires_at;  // nullopt: the answer cannot be read
    };
    // The limits follow from the factor 1000. 9223372036854775 s gives 9'223'372'036'854'775'000
    // ms, 807 below the latest time, and one second more passes it. 18446744073709552 s gives
    // 18446744073709552000 ms, which is 384 above 2^64, so an unchecked 64-bit product would look
    // like a tiny lifetime. Multiplication and addition both need the clamp: the "fits, but not
    // after now" case overflows only when the clock is added.
    const Case cases[] = {
        {"absent: one hour", "", now, now + 3'600'000},
        {"null: one hour", "null", now, now + 3'600'000},
        {"an hour", "3600", now, now + 3'600'000},
        {"zero", "0", now, now},
        {"negative", "-1", now, std::nullopt},
        {"a fraction", "1.5", now, std::nullopt},
        {"as many seconds as fit", "9223372036854775", 0, 9'223'372'036'854'775'000},
        {"a second more than fit", "9223372036854776", 0, latest},
        {"wraps to 384 ms when multiplied", "18446744073709552", now, latest},
        {"the largest unsigned", "18446744073709551615", now, latest},
        {"fits, but not after now", "9223372036854775", now, latest},
        {"a clock just short of the end", "1", latest - 1, latest},
        {"a clock at the end", "0", latest, latest},
        {"a clock past the end", "3600", latest + 5, latest},
    };
    for (const auto& c : cases) {
        // The number is pasted in as raw JSON text, so values beyond the signed range, fractions
        // and null reach the parser unchanged.
        const std::string body = c.expires_in.empty() ? R"({"access_token":"a"})"
                                                      : R"({"access_token":"a","expires_in":)" + c.expires_in + "}";
        auto tokens = read_token_answer(200, body, c.now);
        if (!c.expires_at) {
            // A 200 answer with an unusable lifetime is a failure as a whole, and the message
            // still carries the HTTP status.
            ASSERT_FALSE(tokens.ok()) << c.name;
            EXPECT_EQ(tokens.error().message, "Token request failed (200)") << c.name;
            continue;
        }
        ASSERT_TRUE(tokens.ok()) << c.name << ": " << tokens.error().message;
        EXPECT_EQ(tokens->expires_at, *c.expires_at) << c.name;
    }
}

// Gives the token tests a directory of their own and a way to start a service from chosen tokens.
class AccessTokenEdges : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side out of each other's files; the
        // removal below clears what an earlier run with the same id left behind.
        dir = fs::temp_directory_path() / ("vantorelle-token-edges-" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        keyring = platform::make_memory_credential_store("test");
    }
    void TearDown() override { fs::remove_all(dir); }
    // A service whose identity service cannot be reached: any refresh fails for a passing reason.
    std::unique_ptr<AuthService> service_with(TokenSet tokens) {
        auto store = std::make_unique<TokenStore>(dir, "production", platform::make_memory_credential_store("test"));
        // The save must precede the construction of the service, which takes over the store and
        // reports its first state from it.
        store->save(tokens);
        AuthServiceOptions o;
        o.identity_url = "http://127.0.0.1:1";
        o.allow_loopback_http = true;
        HttpClientSettings s = auth_client_settings();
        // Bounds how long a refresh attempt can hold up a test if the connection is not refused at
        // once.
        s.connect_timeout = std::chrono::milliseconds(500);
        o.http_client = HttpClient::build(s).value();
        return std::make_unique<AuthService>(o, std::move(store), nullptr, nullptr);
    }
    fs::path dir;
    std::unique_ptr<platform::CredentialStore> keyring;
};

// Walks one token through the expiry rules. 120 s left is outside the refresh margin and 59 s is
// inside it, so the test holds for a margin between the two.
TEST_F(AccessTokenEdges, TheMarginDecidesBetweenTheStoredTokenAndARefresh) {
    TokenSet t{"access", "refresh", std::nullopt, 0, std::nullopt};
    t.expires_at = now_ms() + 120000;
    EXPECT_EQ(service_with(t)->valid_access_token(), "access");  // well outside the margin
    t.expires_at = now_ms() + 59000;
    // The service is kept in a variable because the snapshot has to be taken after the failed
    // refresh, from the same object.
    auto inside = service_with(t);
    EXPECT_EQ(inside->valid_access_token(), std::nullopt);  // refresh attempted, network failed
    EXPECT_EQ(inside->snapshot().status, AuthState::Status::SignedIn);  // a passing failure keeps all
    t.refresh_token.reset();
    EXPECT_EQ(service_with(t)->valid_access_token(), "access");  // no refresh token: used to the end
    t.expires_at = now_ms() - 1;
    EXPECT_EQ(service_with(t)->valid_access_token(), std::nullopt);
    // With unsigned times, subtracting a margin larger than 30000 would wrap to a huge number and
    // make this long expired token look fresh.
    t.expires_at = 30000;  // below the margin itself: counts from 0
    t.refresh_token = "refresh";
    EXPECT_EQ(service_with(t)->valid_access_token(), std::nullopt);
}

// The caller names the access token that was refused, and the stored set is dropped only when it
// still holds that token. Otherwise a late 401 would end a newer session.
TEST_F(AccessTokenEdges, ARejectionForgetsOnlyTheTokensItRejected) {
    TokenSet current{"current", "refresh", std::nullopt, now_ms() + 3600000, std::nullopt};
    auto auth = service_with(current);
    // A 401 to a request sent with tokens that a newer sign-in has replaced since.
    auth->sign_out_after_rejection("older");
    // The whole set is compared, so a change to the refresh token or the expiry would show as
    // well.
    EXPECT_EQ(auth->stored_tokens(), current);
    EXPECT_EQ(auth->snapshot().status, AuthState::Status::SignedIn);
    auth->sign_out_after_rejection("current");
    EXPECT_EQ(auth->stored_tokens(), std::nullopt);
    EXPECT_EQ(auth->snapshot().status, AuthState::Status::SignedOut);
}

TEST_F(AccessTokenEdges, InitialStateFollowsTheStoredTokens) {
    // The access token expired an hour ago, but a refresh token makes the session renewable, so it
    // still counts as signed in.
    TokenSet t{"access", "refresh", std::nullopt, now_ms() - 3600000, std::nullopt};
    auto refreshable = service_with(t);
    EXPECT_EQ(refreshable->snapshot().status, AuthState::Status::SignedIn);
    EXPECT_EQ(refreshable->snapshot().expires_at, t.expires_at);
    t.refresh_token.reset();
    // Without a refresh token the same expired set counts as signed out, though its file is not
    // deleted.
    EXPECT_EQ(service_with(t)->snapshot().status, AuthState::Status::SignedOut);
    EXPECT_TRUE(fs::exists(dir / "session-production.bin"));  // left in place
}

}  // namespace
}  // namespace vantorelle
