/*
 * Signs the user in through the browser, keeps and renews the tokens, and publishes the sign-in
 * state. sign_in() lets one caller at a time run attempt(), which goes from discovery through the
 * browser's answer to the code exchange and ends in keep_signed_in(). After construction, states
 * are set through set_state_if(), which pairs each change with its publication. Locks nest in the
 * order sign-in, refresh, publish, state; taking them the other way round can deadlock. A refresh
 * keeps its lock across network requests, so sign-out and rejections may wait for it.
 */
#include "auth/auth_service.h"

#include "auth/pkce.h"
#include "base/base64.h"
#include "base/expiry.h"
#include "base/text.h"
#include "base/url.h"

namespace vantorelle {

namespace {

// A token answer that does not say how long its access token lasts: one hour.
constexpr std::uint64_t kDefaultTokenLifetimeSeconds = 3600;

// A missing member, a null and a value of another type all read as absent, so callers have one
// case to handle.
std::optional<std::string> string_member(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

}  // namespace

// Absent names and emails are left out rather than written as null, and the user and expiry appear
// for signed-in alone.
ordered_json AuthState::to_json() const {
    ordered_json j;
    switch (status) {
        case Status::SignedOut: j["status"] = "signed-out"; break;
        case Status::SigningIn: j["status"] = "signing-in"; break;
        case Status::SignedIn: {
            j["status"] = "signed-in";
            ordered_json u;
            u["id"] = user.id;
            if (user.name) u["name"] = *user.name;
            if (user.email) u["email"] = *user.email;
            j["user"] = u;
            j["expiresAt"] = expires_at;
            break;
        }
        case Status::Error:
            j["status"] = "error";
            j["message"] = message;
            break;
    }
    return j;
}

// Reads the middle part of a header.payload.signature token. Anything that cannot be read on the
// way gives the default user, whose id is "unknown", so a bad ID token does not fail a sign-in.
AuthUser user_from_id_token(const TokenSet& tokens) {
    if (!tokens.id_token) return {};
    const std::string& jwt = *tokens.id_token;
    auto first = jwt.find('.');
    if (first == std::string::npos) return {};
    auto second = jwt.find('.', first + 1);
    if (second == std::string::npos) return {};
    // For "aaa.bbb.ccc" the dots are at 3 and 7, so this takes 3 characters from position 4:
    // "bbb". Trailing padding is then dropped, so padded and unpadded payloads decode alike.
    std::string payload = jwt.substr(first + 1, second - first - 1);
    while (!payload.empty() && payload.back() == '=') payload.pop_back();
    auto decoded = base64url_decode(payload);
    if (!decoded) return {};
    json claims = parse_json(*decoded);
    if (!claims.is_object()) return {};
    AuthUser user;
    user.id = string_member(claims, "sub").value_or("unknown");
    user.name = string_member(claims, "name");
    user.email = string_member(claims, "email");
    return user;
}

// ---------------------------------------------------------------------------------------------

AuthService::AuthService(AuthServiceOptions options, std::unique_ptr<TokenStore> tokens, OpenUrlCallback open_url,
                         AuthStateListener on_state)
    : m_options(std::move(options)), m_tokens(std::move(tokens)), m_open_url(std::move(open_url)), m_on_state(std::move(on_state)) {
    // The initial state comes from the stored tokens; no event is published for it.
    if (auto stored = m_tokens->load()) {
        // An expired access token still counts as signed in when a refresh token is stored,
        // because valid_access_token() can renew it on first use.
        if (stored->refresh_token || stored->expires_at > now_ms())
            m_state = AuthState::signed_in(user_from_id_token(*stored), stored->expires_at);
    }
}

AuthState AuthService::snapshot() const {
    std::lock_guard lock(m_state_lock);
    return m_state;
}

AuthState AuthService::set_state(AuthState state) {
    set_state_if([](const AuthState&) { return true; }, state);
    return state;
}

// `when` runs with both locks held, so it must not call snapshot() or set a state. The state lock
// is released before the listener runs, so a slow listener holds up other setters but not readers.
bool AuthService::set_state_if(const std::function<bool(const AuthState&)>& when, AuthState state) {
    std::lock_guard publish(m_publish_lock);
    {
        std::lock_guard lock(m_state_lock);
        if (!when(m_state)) return false;
        m_state = state;
    }
    if (m_on_state) m_on_state(state);
    return true;
}

Result<void, std::string> AuthService::check_endpoint(const std::string& url) const {
    auto parsed = parse_url(url);
    if (parsed && parsed->scheme == "https") return {};
    if (parsed && parsed->scheme == "http" && parsed->host == "127.0.0.1" && m_options.allow_loopback_http) return {};
    return Err{"Identity provider endpoint must use https: " + url};
}

// The lock is not held during the request, so two first callers may both fetch the document, and
// the later one's result stays. Failures are not remembered: the next call tries again, while a
// success is kept for the life of the service.
Result<OidcEndpoints, std::string> AuthService::discover_endpoints() {
    {
        std::lock_guard lock(m_endpoints_lock);
        if (m_endpoints) return *m_endpoints;
    }
    std::string base = m_options.identity_url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto response = m_options.http_client.request(base + "/.well-known/openid-configuration", {"accept: application/json"});
    if (!response) return Err{"Identity provider discovery failed: " + response.error()};
    if (response->status < 200 || response->status > 299)
        return Err{"Identity provider discovery failed (" + std::to_string(response->status) + ")"};
    json doc = parse_json(response->body);
    const char* missing = "Identity provider discovery document is missing endpoints";
    if (!doc.is_object()) return Err{std::string(missing)};
    auto authorization = string_member(doc, "authorization_endpoint");
    auto token = string_member(doc, "token_endpoint");
    if (!authorization || !token) return Err{std::string(missing)};
    OidcEndpoints endpoints{*authorization, *token, string_member(doc, "revocation_endpoint")};
    // Codes, verifiers and tokens go only to endpoints reached over https.
    TRY_VOID(check_endpoint(endpoints.authorization_endpoint));
    TRY_VOID(check_endpoint(endpoints.token_endpoint));
    // Revocation is optional: an endpoint that fails the check is dropped instead of failing
    // discovery, and sign_out() then skips the revocation request.
    if (endpoints.revocation_endpoint && !check_endpoint(*endpoints.revocation_endpoint)) endpoints.revocation_endpoint.reset();
    std::lock_guard lock(m_endpoints_lock);
    m_endpoints = endpoints;
    return endpoints;
}

// Success takes both a 2xx status and an access token; a 200 without one is reported as an error
// with code "http_200".
Result<TokenSet, AuthError> read_token_answer(long status, std::string_view text, std::uint64_t now) {
    json body = parse_json(text);
    // A body that does not parse as a whole counts as one with every field absent.
    bool usable = body.is_object();
    // Null counts as absent, but one field of the wrong type discards the whole body. With status
    // 200, a valid access_token and expires_in given as the string "3600", or as -1 or 3600.5, the
    // answer becomes the failure "http_200".
    if (usable) {
        for (const char* key : {"access_token", "refresh_token", "id_token", "scope", "error", "error_description"}) {
            auto it = body.find(key);
            if (it != body.end() && !it->is_null() && !it->is_string()) usable = false;
        }
        auto expires = body.find("expires_in");
        if (expires != body.end() && !expires->is_null() && !expires->is_number_unsigned()) usable = false;
    }
    if (!usable) body = json::object();
    auto access = string_member(body, "access_token");
    if (status >= 200 && status <= 299 && access) {
        TokenSet tokens;
        tokens.access_token = *access;
        tokens.refresh_token = string_member(body, "refresh_token");
        tokens.id_token = string_member(body, "id_token");
        tokens.scope = string_member(body, "scope");
        auto expires = body.find("expires_in");
        const bool given = expires != body.end() && expires->is_number_unsigned();
        tokens.expires_at = expiry_after(now, given ? expires->get<std::uint64_t>() : kDefaultTokenLifetimeSeconds);
        return tokens;
    }
    auto error = string_member(body, "error");
    auto description = string_member(body, "error_description");
    AuthError failure;
    // The code drives decisions in refresh_tokens(), the message is for people. Status 400 with
    // error "invalid_grant" and no description gives "invalid_grant" for both; a 503 with an HTML
    // body gives code "http_503" and "Token request failed (503)".
    failure.code = error.value_or("http_" + std::to_string(status));
    failure.message = description ? *description : error ? *error : "Token request failed (" + std::to_string(status) + ")";
    return Err{failure};
}

// A transport failure gets the code "network", which refresh_tokens() does not take for a refusal.
// The clock is read after the answer arrives, so the token's lifetime counts from then.
Result<TokenSet, AuthError> AuthService::token_request(const std::string& endpoint, const FormPairs& pairs) {
    auto response = m_options.http_client.request(endpoint, {"accept: application/json"},
                                                  std::pair{std::string("application/x-www-form-urlencoded"), form_encode(pairs)});
    if (!response) return Err{AuthError{"network", "Token request failed: " + response.error()}};
    return read_token_answer(response->status, response->body, now_ms());
}

// Both counters are read before queueing for the sign-in lock, because a value read afterwards
// could not show what happened during the wait. If calls A and B both read generation 4 and A
// finishes first, B gets the lock, finds 5 and returns the current state without opening the
// browser again.
AuthState AuthService::sign_in() {
    std::uint64_t before;
    {
        std::lock_guard lock(m_generation_lock);
        before = m_sign_in_generation;
    }
    std::uint64_t sign_outs;
    {
        std::lock_guard lock(m_pending_lock);
        sign_outs = m_sign_outs;
    }
    std::lock_guard attempt_lock(m_sign_in_lock);
    {
        std::lock_guard lock(m_generation_lock);
        // Another attempt ended while this call waited: its outcome is the answer.
        if (m_sign_in_generation != before) return snapshot();
    }
    auto cancel = std::make_shared<CancellationToken>();
    {
        // A sign-out either came since this call began (the attempt does not start) or comes
        // later and finds the attempt's token to cancel.
        std::lock_guard lock(m_pending_lock);
        if (m_sign_outs != sign_outs) return snapshot();
        m_pending_sign_in = cancel;
    }
    // Sign-out cancels before it publishes, and the check here is one step with the
    // publication: signing-in goes out before a sign-out's signed-out, or not at all.
    const auto not_cancelled = [&cancel](const AuthState&) { return !cancel->cancelled(); };
    set_state_if(not_cancelled, AuthState::signing_in());
    AuthState outcome = attempt(*cancel);
    {
        std::lock_guard lock(m_pending_lock);
        m_pending_sign_in.reset();
    }
    // A signed-in outcome was published by keep_signed_in; a sign-out may have followed it.
    // Any other outcome goes out the same way as signing-in: after a sign-out the user's last
    // word was to be signed out, and that is what stays.
    if (outcome.status != AuthState::Status::SignedIn && !set_state_if(not_cancelled, outcome))
        outcome = set_state(AuthState::signed_out());
    {
        // Raised after the outcome is published and while the sign-in lock is still held, so a
        // waiting call that sees the new number reads the state of a finished attempt.
        std::lock_guard lock(m_generation_lock);
        ++m_sign_in_generation;
    }
    return outcome;
}

// Failures come back as error states and cancellation as signed-out; publishing these is left to
// sign_in(). Cancellation is looked at before discovery, before the browser opens, during the wait
// and again before the tokens are saved.
AuthState AuthService::attempt(CancellationToken& cancel) {
    if (cancel.cancelled()) return AuthState::signed_out();
    auto endpoints = discover_endpoints();
    if (!endpoints) return AuthState::error(endpoints.error());
    auto made = auth::make_pkce_values();
    if (!made) return AuthState::error(made.error());
    const auth::PkceValues& pkce = made.value();
    // Bound before the URL is built, since the redirect URI comes from the listener. The token
    // request must repeat the same URI, or the identity service refuses the code.
    auto listener = net::bind_loopback();
    if (!listener) return AuthState::error(listener.error());

    if (!parse_url(endpoints->authorization_endpoint)) return AuthState::error("invalid authorization endpoint URL");
    std::string url = endpoints->authorization_endpoint;
    std::string fragment;
    // Parameters placed after a '#' would not reach the server, so the fragment is set aside and
    // put back last. An endpoint ending in "/auth?a=1#top" becomes "/auth?a=1&client_id=...#top";
    // without a query, '?' is added instead of '&'.
    if (auto hash = url.find('#'); hash != std::string::npos) {
        fragment = url.substr(hash);
        url.resize(hash);
    }
    FormPairs pairs{{"client_id", m_options.oauth.client_id},
                          {"response_type", "code"},
                          {"redirect_uri", listener->redirect_uri},
                          {"scope", m_options.oauth.scope},
                          {"state", pkce.state},
                          {"code_challenge", pkce.challenge},
                          {"code_challenge_method", "S256"}};
    if (url.find('?') == std::string::npos) url += '?';
    else if (url.back() != '?' && url.back() != '&') url += '&';
    url += form_encode(pairs) + fragment;

    // A sign-out that came during discovery leaves the browser closed.
    if (cancel.cancelled()) return AuthState::signed_out();
    if (auto opened = m_open_url(url); !opened) return AuthState::error(opened.error());

    // Counted from the opening of the browser, so discovery does not use up the user's time; the
    // steady clock ignores changes to the system time.
    auto deadline = std::chrono::steady_clock::now() + m_options.sign_in_timeout;
    auto callback = wait_for_callback(*listener, deadline, cancel, m_options.callback_limits);
    listener->socket.reset();  // the port closes whatever ended the wait
    if (!callback) {
        switch (callback.error().kind) {
            case CallbackWaitError::Kind::Cancelled: return AuthState::signed_out();
            case CallbackWaitError::Kind::TimedOut: return AuthState::error("Sign-in timed out");
            case CallbackWaitError::Kind::AcceptFailed:
                return AuthState::error("Sign-in could not accept the browser's connection: " + callback.error().reason);
        }
    }
    const auth::CallbackParams& params = callback.value();
    if (params.error) return AuthState::error(params.error_description.value_or(*params.error));
    // The state ties the browser's answer to this attempt. It is compared before the code is used,
    // so a code from another sign-in is not exchanged here.
    if (!params.state || *params.state != pkce.state) return AuthState::error("Sign-in response did not match this request");
    if (!params.code) return AuthState::error("Sign-in response had no authorization code");

    // The verifier leaves the process here for the first time; the identity service hashes it and
    // compares the result with the challenge sent through the browser.
    auto tokens = token_request(endpoints->token_endpoint, {{"grant_type", "authorization_code"},
                                                            {"code", *params.code},
                                                            {"redirect_uri", listener->redirect_uri},
                                                            {"client_id", m_options.oauth.client_id},
                                                            {"code_verifier", pkce.verifier}});
    if (!tokens) return AuthState::error(tokens.error().message);
    if (m_options.tokens_arrived) m_options.tokens_arrived();
    return keep_signed_in(tokens.value(), cancel);
}

// The check and the save need the one lock because sign_out() cancels first and takes this lock
// second. A cancellation before the check stops the save; one that comes after it belongs to a
// sign-out that must wait here and then clears what was saved.
AuthState AuthService::keep_signed_in(const TokenSet& tokens, const CancellationToken& cancel) {
    std::lock_guard lock(m_refresh_lock);
    if (cancel.cancelled()) return AuthState::signed_out();  // signed out while the tokens were fetched
    m_tokens->save(tokens);
    // Published under the lock: a sign-out that follows clears these tokens and publishes
    // signed-out after this, never before.
    return set_state(AuthState::signed_in(user_from_id_token(tokens), tokens.expires_at));
}

std::optional<std::string> AuthService::valid_access_token() {
    auto tokens = m_tokens->load();
    if (!tokens) return std::nullopt;
    std::uint64_t now = now_ms();
    // With expiry at 1,000,000 and a margin of 60,000, the stored token is returned up to 939,999
    // and a refresh is due from 940,000. The comparison keeps the unsigned subtraction from
    // wrapping when the expiry is smaller than the margin.
    std::uint64_t refresh_at = tokens->expires_at > m_options.refresh_margin_ms ? tokens->expires_at - m_options.refresh_margin_ms : 0;
    if (now < refresh_at) return tokens->access_token;
    if (tokens->refresh_token) {
        auto renewed = refresh_tokens(*tokens);
        if (!renewed) return std::nullopt;
        return renewed->access_token;
    }
    // Reached only without a refresh token: nothing can renew the access token, so it is used
    // through the margin until its real expiry.
    if (now < tokens->expires_at) return tokens->access_token;
    return std::nullopt;
}

// `seen` is the token set the caller found wanting. When two callers bring the same one, the first
// renews it under the lock; the second then loads a different access token and returns that
// without a request, so the old refresh token is not sent twice.
std::optional<TokenSet> AuthService::refresh_tokens(const TokenSet& seen) {
    std::lock_guard lock(m_refresh_lock);
    auto loaded = m_tokens->load();
    if (!loaded) return std::nullopt;
    if (loaded->access_token != seen.access_token) return loaded;  // renewed meanwhile
    if (!loaded->refresh_token) return std::nullopt;
    auto endpoints = discover_endpoints();
    if (!endpoints) return std::nullopt;
    auto answer = token_request(endpoints->token_endpoint, {{"grant_type", "refresh_token"},
                                                            {"refresh_token", *loaded->refresh_token},
                                                            {"client_id", m_options.oauth.client_id}});
    if (!answer) {
        const std::string& code = answer.error().code;
        if (code == "invalid_grant" || code == "invalid_client") {
            // Runs with the refresh lock held, so the hook must not call anything that takes it,
            // such as stored_tokens() or sign_out().
            if (m_options.refresh_refused) m_options.refresh_refused();
            forget_refused(loaded->access_token);
        }
        // Any other failure (network, 5xx, another code) keeps the tokens for a later try.
        return std::nullopt;
    }
    TokenSet renewed = answer.value();
    // An answer may leave out the refresh token, which means the old one stays in use; saving
    // without it would end the session at the next expiry. The old ID token is kept so that the
    // published user keeps its name.
    if (!renewed.refresh_token) renewed.refresh_token = loaded->refresh_token;
    if (!renewed.id_token) renewed.id_token = loaded->id_token;
    // The new expiry is published only over a signed-in state, so a refresh that ends during a new
    // sign-in leaves signing-in in place.
    m_tokens->save(renewed);
    // Still under the lock: a sign-out that comes now waits, then clears these tokens and
    // publishes signed-out after this signed-in, never before it.
    set_state_if([](const AuthState& now) { return now.status == AuthState::Status::SignedIn; },
                 AuthState::signed_in(user_from_id_token(renewed), renewed.expires_at));
    return renewed;
}

std::optional<TokenSet> AuthService::stored_tokens() {
    std::lock_guard lock(m_refresh_lock);
    return m_tokens->load();
}

// Expiry is not examined: the token may be out of date, and the second value tells whether a
// refresh can be tried.
std::optional<StoredAccess> AuthService::stored_access() {
    auto tokens = stored_tokens();
    if (!tokens) return std::nullopt;
    return StoredAccess{tokens->access_token, tokens->refresh_token.has_value()};
}

// refresh_tokens() compares nothing but the access token, so a set holding just that is enough.
std::optional<std::string> AuthService::refresh_access_token(const std::string& seen) {
    TokenSet expected;
    expected.access_token = seen;
    auto renewed = refresh_tokens(expected);
    if (!renewed) return std::nullopt;
    return renewed->access_token;
}

// Takes the lock that forget_refused() relies on. refresh_tokens() calls that helper directly
// because it already holds the lock, and a std::mutex cannot be taken twice by one thread.
void AuthService::sign_out_after_rejection(const std::string& rejected) {
    std::lock_guard lock(m_refresh_lock);
    forget_refused(rejected);
}

void AuthService::forget_refused(const std::string& rejected) {
    auto stored = m_tokens->load();
    if (stored && stored->access_token != rejected) return;  // a later sign-in's tokens
    // An empty store needs no clearing, but signed-out is still published, so an error state or an
    // outdated signed-in does not remain.
    if (stored) m_tokens->clear();
    set_state_if([](const AuthState& now) { return now.status != AuthState::Status::SigningIn; }, AuthState::signed_out());
}

void AuthService::sign_out() {
    {
        // Before anything is published: a sign-in attempt publishes only while not cancelled.
        std::lock_guard lock(m_pending_lock);
        ++m_sign_outs;
        if (m_pending_sign_in) m_pending_sign_in->cancel();
        m_pending_sign_in.reset();
    }
    std::optional<TokenSet> tokens;
    {
        // Exclusive with a running refresh and with a sign-in keeping its tokens, so that a
        // signed-out store stays empty and signed-out is the last state published.
        std::lock_guard lock(m_refresh_lock);
        // Loaded before the store is cleared, since the revocation below still needs the refresh
        // token.
        tokens = m_tokens->load();
        m_tokens->clear();
        set_state(AuthState::signed_out());
    }
    // From here on no lock is held and the local sign-out is complete: discovery and revocation
    // may be slow or fail without changing the store or the state.
    if (!tokens || !tokens->refresh_token) return;
    auto endpoints = discover_endpoints();
    if (!endpoints || !endpoints->revocation_endpoint) return;
    (void)m_options.http_client.request(*endpoints->revocation_endpoint, {},
                                        std::pair{std::string("application/x-www-form-urlencoded"),
                                                  form_encode({{"token", *tokens->refresh_token},
                                                                     {"token_type_hint", "refresh_token"},
                                                                     {"client_id", m_options.oauth.client_id}})});
}

}  // namespace vantorelle
