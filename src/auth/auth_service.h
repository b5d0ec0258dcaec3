#pragma once
// The sign-in service of one environment: the sign-in state and its event, the OAuth
// authorization-code flow with PKCE through the browser and a loopback redirect, access tokens
// refreshed ahead of expiry, and sign-out with revocation. Tokens never leave this service except
// as bearer tokens for the fetch proxy and the local runtime; the page sees only the state.
//
// The long operations block their calling thread (sign-in waits for the browser up to five
// minutes); callers run them on threads of their own.

#include "auth/sign_in_callback.h"
#include "auth/token_store.h"
#include "base/form.h"
#include "base/json.h"
#include "core/access_tokens.h"
#include "core/config.h"
#include "core/oauth_client.h"
#include "net/http_client.h"

#include <atomic>
#include <cstdint>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantorelle {

struct AuthUser {
    std::string id = "unknown";
    std::optional<std::string> name;
    std::optional<std::string> email;
    bool operator==(const AuthUser&) const = default;
};

struct AuthState {
    enum class Status { SignedOut, SigningIn, SignedIn, Error };
    Status status = Status::SignedOut;
    AuthUser user;               // signed-in
    std::uint64_t expires_at = 0;  // signed-in
    std::string message;         // error

    static AuthState signed_out() { return {}; }
    static AuthState signing_in() { return {Status::SigningIn, {}, 0, {}}; }
    static AuthState signed_in(AuthUser user, std::uint64_t expires_at) { return {Status::SignedIn, std::move(user), expires_at, {}}; }
    static AuthState error(std::string message) { return {Status::Error, {}, 0, std::move(message)}; }

    // Tagged by "status", which comes first.
    ordered_json to_json() const;
    bool operator==(const AuthState&) const = default;
};

struct AuthError {
    std::string code;     // "network", "http_{status}" or the identity service's own code
    std::string message;
};

struct OidcEndpoints {
    std::string authorization_endpoint;
    std::string token_endpoint;
    std::optional<std::string> revocation_endpoint;
};

struct AuthServiceOptions {
    Environment environment = Environment::Production;
    std::string identity_url;
    OAuthClientSettings oauth;
    HttpClient http_client;
    std::chrono::milliseconds sign_in_timeout{300000};
    std::uint64_t refresh_margin_ms = 60000;
    // Test builds may talk to an identity service on 127.0.0.1 over plain http.
    bool allow_loopback_http = false;
    // The loopback listener's limits for one browser connection.
    net::LoopbackReadLimits callback_limits{};
    // For tests of the sign-in's end: runs once an attempt's tokens have arrived, before they
    // are kept.
    std::function<void()> tokens_arrived;
    // For tests of a refresh's end: runs once the identity service has refused a refresh for
    // good, before the refused tokens are forgotten.
    std::function<void()> refresh_refused;
};

using OpenUrlCallback = std::function<Result<void, std::string>(const std::string& url)>;
// Called with every state that is set, in the order the states were set (a later state is never
// published before an earlier one). It must not call back into the service.
using AuthStateListener = std::function<void(const AuthState&)>;

class AuthService final : public AccessTokens {
public:
    AuthService(AuthServiceOptions options, std::unique_ptr<TokenStore> tokens, OpenUrlCallback open_url,
                AuthStateListener on_state);

    Environment environment() const { return m_options.environment; }

    AuthState snapshot() const;
    AuthState set_state(AuthState state);

    // The whole sign-in attempt; the final state. Concurrent calls wait for the running attempt
    // and answer with its outcome.
    AuthState sign_in();

    // The access token, refreshed first when it expires within the margin; none when there is
    // no usable token.
    std::optional<std::string> valid_access_token() override;
    std::optional<TokenSet> refresh_tokens(const TokenSet& seen);
    // The stored tokens, read under the refresh lock (so never half-way through a refresh).
    std::optional<TokenSet> stored_tokens();
    std::optional<StoredAccess> stored_access() override;
    std::optional<std::string> refresh_access_token(const std::string& seen) override;
    void sign_out_after_rejection(const std::string& rejected) override;
    // Cancels a waiting sign-in, forgets the tokens, publishes signed-out, then revokes.
    void sign_out();

    Result<OidcEndpoints, std::string> discover_endpoints();
    Result<TokenSet, AuthError> token_request(const std::string& endpoint, const FormPairs& pairs);

private:
    Result<void, std::string> check_endpoint(const std::string& url) const;
    AuthState attempt(CancellationToken& cancel);
    // Keeps an attempt's tokens and publishes signed-in, unless a sign-out came first: the check
    // and the save happen under the refresh lock that sign-out takes to clear the store.
    AuthState keep_signed_in(const TokenSet& tokens, const CancellationToken& cancel);
    // Sets and publishes `state` when the current state passes `when`; false (nothing set) when
    // it does not. The check, the set and the publication are one step for other setters.
    bool set_state_if(const std::function<bool(const AuthState&)>& when, AuthState state);
    // Forgets refused tokens and publishes signed-out; `m_refresh_lock` is held. Tokens other
    // than the refused ones were stored by a later sign-in and stay; a sign-in under way keeps
    // its signing-in state (its own outcome follows).
    void forget_refused(const std::string& rejected);

    AuthServiceOptions m_options;
    std::unique_ptr<TokenStore> m_tokens;
    OpenUrlCallback m_open_url;
    AuthStateListener m_on_state;

    // Held from setting a state until the listener has published it, so that states reach the
    // page in the order they were set.
    std::mutex m_publish_lock;
    mutable std::mutex m_state_lock;
    AuthState m_state;
    std::mutex m_endpoints_lock;
    std::optional<OidcEndpoints> m_endpoints;
    std::mutex m_sign_in_lock;  // held for a whole attempt
    std::mutex m_generation_lock;
    std::uint64_t m_sign_in_generation = 0;
    std::mutex m_pending_lock;
    std::shared_ptr<CancellationToken> m_pending_sign_in;
    // Sign-outs so far, under `m_pending_lock`: a sign-in called before one of them does not
    // start its attempt after it.
    std::uint64_t m_sign_outs = 0;
    // Held for a whole refresh, and around every change of the token store (by a refresh, a
    // sign-in keeping its tokens, a sign-out, a rejection) together with the state it publishes,
    // so that whichever of them comes last has the last word in the store and on the page. A
    // sign-in's other states go out only while its attempt is not cancelled, checked as one
    // step with their publication; sign-out cancels before it publishes.
    std::mutex m_refresh_lock;
};

// The user named by the ID token's claims (the signature is not examined).
AuthUser user_from_id_token(const TokenSet& tokens);

// The token endpoint's answer of HTTP `status` with `body`, received at `now` (milliseconds
// since the Unix epoch): the tokens, or the error it reports.
Result<TokenSet, AuthError> read_token_answer(long status, std::string_view body, std::uint64_t now);

}  // namespace vantorelle
