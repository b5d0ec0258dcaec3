#pragma once
// The sign-in service of one environment: the sign-in state and its event, the OAuth
// authorization-code flow with PKCE through the browser and a loopback redirect, access tokens
// refreshed ahead of expiry, and sign-out with revocation. Tokens never leave this service except
// as bearer tokens for the fetch proxy and the local runtime; the page sees only the state.
//
// The long operations block their calling thread (sign-in waits for the browser up to five
// minutes); callers run them on threads of their own.

#include "app_settings.h"
#include "auth/form.h"
#include "auth/loopback.h"
#include "build_overrides.h"
#include "config.h"
#include "http_client.h"
#include "token_store.h"
#include "base/json.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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

// A one-shot cancellation, checked by the waits that honour it.
class CancellationToken {
public:
    void cancel() { m_cancelled.store(true); }
    bool cancelled() const { return m_cancelled.load(); }

private:
    std::atomic<bool> m_cancelled{false};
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
};

using OpenUrlCallback = std::function<Result<void, std::string>(const std::string& url)>;
using AuthStateListener = std::function<void(const AuthState&)>;

class AuthService {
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
    std::optional<std::string> valid_access_token();
    std::optional<TokenSet> refresh_tokens(const TokenSet& seen);
    // The stored tokens, read under the refresh lock (so never half-way through a refresh).
    std::optional<TokenSet> stored_tokens();
    void sign_out_after_rejection();
    // Cancels a waiting sign-in, forgets the tokens, publishes signed-out, then revokes.
    void sign_out();

    Result<OidcEndpoints, std::string> discover_endpoints();
    Result<TokenSet, AuthError> token_request(const std::string& endpoint, const auth::FormPairs& pairs);

private:
    Result<void, std::string> check_endpoint(const std::string& url) const;
    AuthState attempt(CancellationToken& cancel);

    AuthServiceOptions m_options;
    std::unique_ptr<TokenStore> m_tokens;
    OpenUrlCallback m_open_url;
    AuthStateListener m_on_state;

    mutable std::mutex m_state_lock;
    AuthState m_state;
    std::mutex m_endpoints_lock;
    std::optional<OidcEndpoints> m_endpoints;
    std::mutex m_sign_in_lock;  // held for a whole attempt
    std::mutex m_generation_lock;
    std::uint64_t m_sign_in_generation = 0;
    std::mutex m_pending_lock;
    std::shared_ptr<CancellationToken> m_pending_sign_in;
    // Held for a whole refresh, and around the token store's changes by sign-in and sign-out, so
    // that a refresh never writes over the tokens of a newer sign-in or a sign-out.
    std::mutex m_refresh_lock;
};

// The user named by the ID token's claims (the signature is not examined).
AuthUser user_from_id_token(const TokenSet& tokens);

enum class CallbackWaitError { TimedOut, Cancelled };
// Serves the loopback listener until one "/callback" request has been answered, the deadline
// passes or the token is cancelled.
Result<auth::CallbackParams, CallbackWaitError> wait_for_callback(const auth::LoopbackListener& listener,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  const CancellationToken& cancel);

// Splits a test browser command at white space and starts it with the URL as its last argument.
Result<void, std::string> run_browser_command(const std::string& command, const std::string& url);

// The service of the host: credential store, opener and the auth-changed event wired to the
// application.
std::shared_ptr<AuthService> build_auth_service(const std::filesystem::path& data_dir, const std::string& credential_service,
                                                Config config, OAuthClientSettings oauth, HttpClient client,
                                                const BuildOverrides& overrides);

}  // namespace vantorelle
