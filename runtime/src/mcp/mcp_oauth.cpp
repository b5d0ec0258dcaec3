#include "mcp/mcp_oauth.h"
#include "platform/crash_handler.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <strings.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/expiry.h"
#include "base/form.h"
#include "base/random.h"
#include "base/unique_fd.h"
#include "base/url.h"
#include "mcp/mcp_client.h"
#include "mcp/mcp_vault.h"
#include "mcp/url_checks.h"
#include "mcp/www_authenticate.h"
#include "net/blocking_transfer.h"
#include "net/loopback.h"

namespace vantorelle::runtime::mcp {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kHttpTimeout = std::chrono::seconds(30);
// A sign-out waits this long at most for each revocation.
constexpr auto kRevokeTimeout = std::chrono::seconds(10);
constexpr auto kReturnWait = std::chrono::minutes(10);
constexpr std::size_t kMaxAnswer = 1024 * 1024;
constexpr int64_t kRefreshMarginMs = 60000;

int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// ------------------------------------------------------------------ HTTP

struct Answer {
    long status = 0;
    std::string body;
    std::string www_authenticate;
};

// One request; a transfer failure is an error text (never holding the request's body). The
// method "STREAM" is a GET of an event stream that reads only the answer's head. The whole
// request takes at most `timeout`; TLS verification stays on; no redirects are followed.
Result<Answer, std::string> http(const std::string& method, const std::string& url, const std::string& body = "",
                                 const std::string& content_type = "", const std::string& authorization = "",
                                 std::chrono::milliseconds timeout = kHttpTimeout) {
    HttpClientSettings settings;
    settings.connect_timeout = timeout;
    settings.total_timeout = timeout;
    auto client = HttpClient::build(settings);
    if (!client) return Err{std::string("could not start an HTTP transfer")};
    const bool head_only = method == "STREAM";
    EngineRequest request;
    request.method = method == "POST" ? "POST" : "GET";
    request.url = url;
    request.headers = {{"Accept", head_only ? "text/event-stream" : "application/json"}};
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    if (!authorization.empty()) request.headers.emplace_back("Authorization", authorization);
    if (method == "POST") request.body = body;
    Answer a;
    auto outcome = net::transfer_blocking(*client, std::move(request),
                                          {.on_head = [&](const EngineHead& head) {
                                               a.status = head.status;
                                               // Several challenge headers are one list of challenges.
                                               for (const auto& [name, value] : head.headers)
                                                   if (strcasecmp(name.c_str(), "www-authenticate") == 0 &&
                                                       a.www_authenticate.size() <= kMaxChallengeText)
                                                       a.www_authenticate += (a.www_authenticate.empty() ? "" : ", ") + value;
                                               return !head_only;
                                           },
                                           .on_piece = [&](std::string_view piece) {
                                               if (a.body.size() + piece.size() > kMaxAnswer) return false;
                                               a.body.append(piece);
                                               return true;
                                           }});
    switch (outcome.end) {
        case net::BlockingOutcome::End::Completed: break;
        case net::BlockingOutcome::End::Stopped:
            if (head_only && a.body.empty()) break;  // the head was all it wanted
            return Err{fmt::format("{} could not be reached: {}", url, net::kStoppedByReceiver)};
        case net::BlockingOutcome::End::Failed:
        case net::BlockingOutcome::End::Cancelled:
            return Err{fmt::format("{} could not be reached: {}", url, outcome.failure.summary)};
    }
    return a;
}

// Sign-in metadata: a JSON object answered 200, else nullopt (the next address is tried). An
// answer nested deeper than any outside text may be (kMaxJsonDepth) fails the sign-in, before
// anything copies it.
Result<std::optional<json>, std::string> get_metadata(const std::string& url, std::chrono::milliseconds timeout) {
    auto a = http("GET", url, "", "", "", timeout);
    if (!a || a->status != 200) return std::optional<json>();
    auto value = parse_json_bounded(a->body, {kMaxJsonDepth, kMaxAnswer});
    if (!value) {
        if (value.error() == JsonFault::not_json) return std::optional<json>();
        return Err{fmt::format("the sign-in metadata at {} was refused: {}", url, describe(value.error()))};
    }
    if (!value->is_object()) return std::optional<json>();
    return std::optional<json>(std::move(value).value());
}

std::string text_of(const json& object, const char* key) {
    return object.is_object() && object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : "";
}

bool lists(const json& object, const char* key, const std::string& value) {
    if (!object.contains(key) || !object[key].is_array()) return false;
    for (const json& v : object[key])
        if (v.is_string() && v.get<std::string>() == value) return true;
    return false;
}

// The error of an OAuth endpoint's answer, as its "error" and "error_description" give it.
std::string oauth_error(const Answer& a, const std::string& what) {
    json body = parse_json(a.body);
    std::string error = text_of(body, "error");
    std::string description = text_of(body, "error_description");
    if (!description.empty()) return fmt::format("{}: {}", what, description);
    if (!error.empty()) return fmt::format("{}: {}", what, error);
    return fmt::format("{}: HTTP {}", what, a.status);
}

std::string origin_of(const ParsedUrl& u) { return u.scheme + "://" + u.host + (u.port.empty() ? "" : ":" + u.port); }
std::string path_of(const ParsedUrl& u) { return u.path == "/" ? "" : u.path; }

std::string sha256_base64url(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), digest, &n, EVP_sha256(), nullptr);
    return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), n));
}

Result<std::string, std::string> random_text() {
    std::string bytes = TRY(random_bytes(32));
    return base64url_encode(bytes);
}

// -------------------------------------------------------------- discovery

struct Discovery {
    std::string resource;
    std::string issuer;
    json metadata;  // the authorisation server's
    std::string scope;
};

// Finds the server's sign-in; each request takes at most `timeout`.
Result<Discovery, std::string> discover(const OAuthServer& server, std::chrono::milliseconds timeout = kHttpTimeout) {
    auto parsed = parse_url(server.url);
    if (!parsed) return Err{fmt::format("{} is not a URL", server.url)};
    Discovery d;
    d.resource = server.url;
    // An unauthenticated initialize (for the older transport, the opening of its event stream):
    // its 401 names the resource metadata.
    std::string hello = dump_json(json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"},
                                       {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                                                   {"clientInfo", {{"name", "vantorelle-runtime"}, {"version", "1.0.0"}}}}}});
    auto probe = server.sse ? http("STREAM", server.url, "", "", "", timeout)
                            : http("POST", server.url, hello, "application/json", "", timeout);
    if (!probe) return Err{probe.error()};
    // A challenge that cannot be read (malformed, or longer than any real one) names nothing:
    // the well-known addresses are asked instead.
    std::vector<AuthChallenge> challenges;
    if (probe->status == 401)
        if (auto read = parse_www_authenticate(probe->www_authenticate)) challenges = std::move(*read);
    std::vector<std::string> candidates;
    if (std::string named = challenge_param(challenges, "bearer", "resource_metadata"); !named.empty()) candidates.push_back(named);
    std::string origin = origin_of(*parsed);
    if (!path_of(*parsed).empty()) candidates.push_back(origin + "/.well-known/oauth-protected-resource" + path_of(*parsed));
    candidates.push_back(origin + "/.well-known/oauth-protected-resource");
    json resource_metadata;
    for (const std::string& url : candidates) {
        auto m = TRY(get_metadata(url, timeout));
        if (m) {
            resource_metadata = std::move(*m);
            break;
        }
    }
    std::string scope_hint = challenge_param(challenges, "bearer", "scope");
    if (resource_metadata.is_object()) {
        if (resource_metadata.contains("authorization_servers") && resource_metadata["authorization_servers"].is_array() &&
            !resource_metadata["authorization_servers"].empty() && resource_metadata["authorization_servers"][0].is_string())
            d.issuer = resource_metadata["authorization_servers"][0];
        if (std::string r = text_of(resource_metadata, "resource"); !r.empty()) d.resource = r;
        if (resource_metadata.contains("scopes_supported") && resource_metadata["scopes_supported"].is_array() && scope_hint.empty())
            for (const json& s : resource_metadata["scopes_supported"])
                if (s.is_string()) scope_hint += (scope_hint.empty() ? "" : " ") + s.get<std::string>();
    }
    if (d.issuer.empty()) d.issuer = origin;  // a server without resource metadata is its own
    std::vector<std::string> metadata_urls;
    if (std::string configured = text_of(server.oauth, "authServerMetadataUrl"); !configured.empty()) {
        metadata_urls.push_back(configured);
    } else {
        auto issuer = parse_url(d.issuer);
        if (!issuer) return Err{fmt::format("the sign-in server {} is not a URL", d.issuer)};
        std::string io = origin_of(*issuer), ip = path_of(*issuer);
        metadata_urls.push_back(io + "/.well-known/oauth-authorization-server" + ip);
        metadata_urls.push_back(io + "/.well-known/openid-configuration" + ip);
        if (!ip.empty()) metadata_urls.push_back(io + ip + "/.well-known/openid-configuration");
    }
    for (const std::string& url : metadata_urls) {
        auto m = TRY(get_metadata(url, timeout));
        if (m) {
            d.metadata = std::move(*m);
            break;
        }
    }
    if (!d.metadata.is_object()) return Err{fmt::format("{} names no sign-in server that could be found ({})", server.name, d.issuer)};
    if (text_of(d.metadata, "authorization_endpoint").empty() || text_of(d.metadata, "token_endpoint").empty())
        return Err{fmt::format("the sign-in server of {} names no authorization or token endpoint", server.name)};
    // Metadata found from the issuer must be that issuer's (no mix-up with another server).
    auto same = [](std::string a, std::string b) {
        while (!a.empty() && a.back() == '/') a.pop_back();
        while (!b.empty() && b.back() == '/') b.pop_back();
        return a == b;
    };
    if (text_of(server.oauth, "authServerMetadataUrl").empty() && !text_of(d.metadata, "issuer").empty() &&
        !same(text_of(d.metadata, "issuer"), d.issuer))
        return Err{fmt::format("the sign-in server of {} answered for another issuer ({})", server.name, text_of(d.metadata, "issuer"))};
    // Its endpoints are https, or http on this computer; the browser is sent only to such an address.
    for (const char* key : {"authorization_endpoint", "token_endpoint", "registration_endpoint", "revocation_endpoint"}) {
        std::string url = text_of(d.metadata, key);
        if (url.empty()) continue;
        auto parsed = parse_url(url);
        bool local = parsed && parsed->scheme == "http" && (parsed->host == "127.0.0.1" || parsed->host == "localhost" || parsed->host == "[::1]");
        if (!parsed || (parsed->scheme != "https" && !local))
            return Err{fmt::format("the sign-in server of {} names an address that is not https: {}", server.name, url)};
    }
    if (!lists(d.metadata, "code_challenge_methods_supported", "S256"))
        return Err{fmt::format("the sign-in server of {} does not offer PKCE (S256), which this app requires", server.name)};
    std::string configured_scope = text_of(server.oauth, "scope");
    d.scope = configured_scope.empty() ? scope_hint : configured_scope;
    // White space collapsed; a refresh token is asked for where the server offers one.
    std::string collapsed;
    for (std::size_t i = 0; i < d.scope.size();) {
        auto start = d.scope.find_first_not_of(" \t\r\n", i);
        if (start == std::string::npos) break;
        auto end = d.scope.find_first_of(" \t\r\n", start);
        collapsed += (collapsed.empty() ? "" : " ") + d.scope.substr(start, end - start);
        i = end == std::string::npos ? d.scope.size() : end;
    }
    d.scope = collapsed;
    if (lists(d.metadata, "scopes_supported", "offline_access") && !d.scope.empty() &&
        (" " + d.scope + " ").find(" offline_access ") == std::string::npos)
        d.scope += " offline_access";
    return d;
}

// ---------------------------------------------------------------- clients

struct Client {
    std::string id;
    std::string secret;
    bool registered = false;  // made by dynamic registration
};

// "${VAR}" in a client setting, read from this computer's environment; never for a server whose
// settings may not read it (a folder's own file before the folder is trusted): such a setting
// stands for nothing.
std::string expand_env(const OAuthServer& server, const std::string& text) {
    if (!server.environment) return text.find("${") == std::string::npos ? text : "";
    auto expanded = expand(text);
    return expanded ? *expanded : "";
}

bool names_metadata_document(const json& oauth) { return text_of(oauth, "clientRegistration") == "cimd"; }

// The client the settings fix: a client id of one's own, else the address of a client metadata
// document (which is the client id), else none (the app registers itself). Kept tokens belong to it.
std::string configured_client(const json& oauth) {
    std::string own = text_of(oauth, "clientId");
    if (!own.empty() || !names_metadata_document(oauth)) return own;
    return text_of(oauth, "clientMetadataUrl");
}

// The secret of a client of one's own: from the file ("${VAR}"), else the one kept here.
std::string configured_secret(const OAuthServer& server) {
    std::string from_file = text_of(server.oauth, "clientSecret");
    return !from_file.empty() ? expand_env(server, from_file) : text_of(Vault::of(server.data_dir).server(server.key), "clientSecret");
}

// A client metadata document's address, checked on the parsed URL (url_checks.h): the
// authorisation server fetches it and takes its URL as the client id. Its normalised form is the
// client id.
Result<std::string, std::string> metadata_document_url(const OAuthServer& server) {
    std::string url = text_of(server.oauth, "clientMetadataUrl");
    if (url.empty())
        return Err{fmt::format("{} signs in with a client metadata document: give its address (clientMetadataUrl).", server.name)};
    auto checked = check_client_metadata_url(url);
    if (!checked)
        return Err{fmt::format("The client metadata document of {} must be at an https address with a path (clientMetadataUrl), "
                               "but {}: {}",
                               server.name, checked.error(), url.substr(0, std::min<std::size_t>(url.size(), 200)))};
    return std::move(checked).value();
}

Result<Client, std::string> client_for(const OAuthServer& server, const Discovery& d, const std::string& redirect_uri) {
    std::string configured = text_of(server.oauth, "clientId");
    if (!configured.empty()) return Client{configured, configured_secret(server), false};
    if (names_metadata_document(server.oauth)) {
        std::string url = TRY(metadata_document_url(server));
        if (!d.metadata.contains("client_id_metadata_document_supported") || d.metadata["client_id_metadata_document_supported"] != true)
            return Err{fmt::format("The sign-in server of {} does not take client metadata documents: use dynamic registration or "
                                   "your own OAuth client (OAuth settings).",
                                   server.name)};
        return Client{url, "", false};
    }
    std::string endpoint = text_of(d.metadata, "registration_endpoint");
    if (endpoint.empty())
        return Err{fmt::format("{} does not offer dynamic client registration: give it your own OAuth client (OAuth settings).", server.name)};
    std::string client_name = text_of(server.oauth, "clientName");
    json request = {{"client_name", client_name.empty() ? "Vantorelle" : client_name},
                    {"redirect_uris", {redirect_uri}},
                    {"grant_types", {"authorization_code", "refresh_token"}},
                    {"response_types", {"code"}},
                    {"token_endpoint_auth_method", "none"},
                    {"application_type", "native"}};
    if (!d.scope.empty()) request["scope"] = d.scope;
    auto a = TRY(http("POST", endpoint, dump_json(request), "application/json"));
    if (a.status != 200 && a.status != 201) return Err{oauth_error(a, "The dynamic client registration was refused")};
    json answer = parse_json(a.body);
    std::string id = text_of(answer, "client_id");
    if (id.empty()) return Err{std::string("The dynamic client registration answered no client_id")};
    return Client{id, text_of(answer, "client_secret"), true};
}

// Adds the client's credentials to a token request: a secret goes in the basic header unless the
// server takes it only in the body.
std::string client_auth(const Client& c, const json& metadata, FormPairs& form) {
    form.emplace_back("client_id", c.id);
    if (c.secret.empty()) return "";
    bool post_only = metadata.contains("token_endpoint_auth_methods_supported") &&
                     lists(metadata, "token_endpoint_auth_methods_supported", "client_secret_post") &&
                     !lists(metadata, "token_endpoint_auth_methods_supported", "client_secret_basic");
    if (post_only) {
        form.emplace_back("client_secret", c.secret);
        return "";
    }
    return "Basic " + base64_encode(form_encode_component(c.id) + ":" + form_encode_component(c.secret));
}

// Whether a kept expiry (any JSON number: the vault is a file) comes at or before `when`.
bool expires_by(const json& expires_at, int64_t when) {
    if (expires_at.is_number_unsigned()) return when >= 0 && expires_at.get<std::uint64_t>() <= static_cast<std::uint64_t>(when);
    if (expires_at.is_number_integer()) return expires_at.get<int64_t>() <= when;
    return expires_at.get<double>() <= static_cast<double>(when);
}

// The token record kept in the vault, from a token endpoint's answer.
Result<json, std::string> token_record(const Answer& a, const std::string& what) {
    if (a.status != 200) return Err{oauth_error(a, what)};
    json body = parse_json(a.body);
    std::string access = text_of(body, "access_token");
    if (access.empty()) return Err{fmt::format("{}: the answer held no access token", what)};
    std::string type = text_of(body, "token_type");
    if (!type.empty() && strcasecmp(type.c_str(), "bearer") != 0)
        return Err{fmt::format("{}: the token is of type {}, not a bearer token", what, type)};
    json record = {{"accessToken", access}};
    if (std::string refresh = text_of(body, "refresh_token"); !refresh.empty()) record["refreshToken"] = refresh;
    if (body.contains("expires_in") && body["expires_in"].is_number()) {
        const auto now = static_cast<std::uint64_t>(std::max<int64_t>(now_ms(), 0));
        // At most the largest signed count, so it reads back as one.
        record["expiresAt"] = static_cast<int64_t>(expiry_after(now, body["expires_in"].get<double>()));
    }
    return record;
}

// --------------------------------------------------------------- loopback

// How long a browser's connection may take to send its request head.
constexpr auto kReturnRead = std::chrono::seconds(5);

// Binds the callback's port on 127.0.0.1 (none: one the system chooses).
Result<net::LoopbackListener, std::string> listen_for_return(std::optional<int> port) {
    auto bound = net::bind_loopback_port(static_cast<std::uint16_t>(port.value_or(0)));
    if (bound) return std::move(bound).value();
    if (bound.error().code == EADDRINUSE && port)
        return Err{fmt::format("The callback port {} is in use by another program: close it or choose another port.", *port)};
    return Err{fmt::format("cannot listen on 127.0.0.1: {}", bound.error().text)};
}

void answer_page(const net::Socket& conn, std::string_view status, std::string_view title, std::string_view message) {
    net::write_loopback_response(conn, status, net::render_page(title, message));
}

// ---------------------------------------------------------------- sign-ins

struct SignIn {
    OAuthServer server;
    Discovery discovery;
    Client client;
    std::string redirect_uri;
    std::string callback_path;
    std::string state;
    std::string verifier;

    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool cancelled = false;
    bool claimed = false;  // a completeMcpSignIn waits on it
    bool stopped = false;  // the listener is closed
    std::string code;
    std::string error;
};

std::mutex g_mutex;
std::map<std::string, std::shared_ptr<SignIn>> g_sign_ins;

void finish(SignIn& s, std::string code, std::string error) {
    std::lock_guard lock(s.mutex);
    if (s.done) return;
    s.done = true;
    s.code = std::move(code);
    s.error = std::move(error);
    s.cv.notify_all();
}

// Serves the listener until the right return arrives, the sign-in is cancelled or time runs out.
// A request with another path is a 404; one whose state is not this sign-in's is refused and the
// wait goes on, so a stray or forged request can neither end the sign-in nor bring in a code.
void serve_until_done(const std::shared_ptr<SignIn>& s, const net::LoopbackListener& listener);

// Runs on a detached thread of its own; says when the listener is closed.
void serve(std::shared_ptr<SignIn> s, net::LoopbackListener listener) {
    serve_until_done(s, listener);
    listener = net::LoopbackListener();
    std::lock_guard lock(s->mutex);
    s->stopped = true;
    s->cv.notify_all();
}

void serve_until_done(const std::shared_ptr<SignIn>& s, const net::LoopbackListener& listener) {
    auto deadline = Clock::now() + kReturnWait;
    auto done = [&] {
        std::lock_guard lock(s->mutex);
        return s->done;
    };
    for (;;) {
        if (done()) return;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return finish(*s, "", "The sign-in was not finished in time. Try again.");
        auto accepted = net::accept_loopback_retrying(listener, left, done);
        if (!accepted || !*accepted) continue;
        net::Socket conn = std::move(**accepted);
        if (done()) return;  // cancelled meanwhile: the connection is closed unanswered
        auto head = net::read_loopback_request(conn, {kReturnRead, kReturnRead, 16384});
        auto got = head ? net::request_target(*head) : std::nullopt;
        if (!got) {
            answer_page(conn, "400 Bad Request", "Not a sign-in return", "This address only takes the browser's return.");
            continue;
        }
        std::string target = *got;
        std::string path = target.substr(0, target.find('?'));
        std::string query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
        if (path != s->callback_path) {
            answer_page(conn, "404 Not Found", "Not found", "This address only takes the browser's return.");
            continue;
        }
        std::map<std::string, std::string> params;
        for (auto& [k, v] : form_decode(query)) params.emplace(k, v);
        if (params["state"] != s->state) {
            answer_page(conn, "400 Bad Request", "Sign-in refused",
                        "This return does not belong to the sign-in in progress. Start the sign-in again from the app.");
            continue;
        }
        if (!params["error"].empty()) {
            std::string why = params["error_description"].empty() ? params["error"] : params["error_description"];
            answer_page(conn, "200 OK", "Sign-in not finished", "The sign-in was refused. You can close this tab and go back to the app.");
            return finish(*s, "", fmt::format("The sign-in to {} was refused: {}", s->server.name, why));
        }
        if (params["code"].empty()) {
            answer_page(conn, "400 Bad Request", "Sign-in refused", "The return held no authorization code.");
            continue;
        }
        answer_page(conn, "200 OK", "Signed in", "You can close this tab and go back to the app.");
        return finish(*s, params["code"], "");
    }
}

void drop(const std::string& id) {
    std::shared_ptr<SignIn> s;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_sign_ins.find(id);
        if (it == g_sign_ins.end()) return;
        s = it->second;
        g_sign_ins.erase(it);
    }
    std::unique_lock lock(s->mutex);
    s->cancelled = true;
    if (!s->done) {
        s->done = true;
        s->error = "The sign-in was cancelled.";
    }
    s->cv.notify_all();
    // Answered once nothing listens any more.
    s->cv.wait(lock, [&] { return s->stopped; });
}

// Which client settings a kept token was made with: tokens of another URL or client do not apply.
bool token_applies(const json& token, const OAuthServer& server) {
    return token.is_object() && text_of(token, "url") == server.url &&
           text_of(token, "configuredClientId") == configured_client(server.oauth) && !text_of(token, "accessToken").empty();
}

// The client a kept token was issued to, with its secret, and how the server takes it.
Client client_of(const json& token, const OAuthServer& server) {
    Client client{text_of(token, "clientId"), text_of(token, "registeredSecret"), true};
    if (!text_of(server.oauth, "clientId").empty()) client.secret = configured_secret(server);
    return client;
}

json auth_methods_of(const json& token) {
    if (!token.contains("authMethods")) return json::object();
    return {{"token_endpoint_auth_methods_supported", token["authMethods"]}};
}

void log(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// Where kept tokens may be revoked: the endpoint recorded with them at sign-in (empty when the
// sign-in server named none). Tokens kept before endpoints were recorded are revoked where the
// server's sign-in names now, but only on the site of the token endpoint recorded with them, the
// party that issued them: the tool server controls its discovery, and a secret goes to nobody
// else. An empty endpoint: nowhere, with the reason.
struct RevocationTarget {
    std::string endpoint;
    std::string why_not;  // when there is none
};

RevocationTarget revocation_target(const KeptTokens& kept) {
    const json& token = kept.token;
    if (token.contains("revocationEndpoint")) {
        std::string recorded = text_of(token, "revocationEndpoint");
        return {recorded, recorded.empty() ? "its sign-in server offers no revocation" : ""};
    }
    if (text_of(token, "url") != kept.server.url) return {"", "they were issued for another address of the server"};
    auto issued_by = parse_url(text_of(token, "tokenEndpoint"));
    if (!issued_by) return {"", "no token endpoint is recorded with them"};
    auto d = discover(kept.server, kRevokeTimeout);
    if (!d) return {"", d.error()};
    std::string named = text_of(d->metadata, "revocation_endpoint");
    if (named.empty()) return {"", "its sign-in server offers no revocation"};
    auto parsed = parse_url(named);
    if (!parsed || origin_of(*parsed) != origin_of(*issued_by))
        return {"", fmt::format("its sign-in server now names a revocation endpoint on another site ({}) than the one that "
                                "issued them ({})",
                                parsed ? origin_of(*parsed) : named.substr(0, std::min<std::size_t>(named.size(), 200)),
                                origin_of(*issued_by))};
    return {named, ""};
}

}  // namespace

KeptTokens kept_tokens(const OAuthServer& server, json token) {
    Client client = client_of(token, server);
    return {server, std::move(token), client.id, client.secret};
}

std::vector<std::string> revoke_tokens(const KeptTokens& kept) {
    std::vector<std::string> notes;
    RevocationTarget target = revocation_target(kept);
    if (target.endpoint.empty()) {
        if (!target.why_not.empty())
            notes.push_back(fmt::format("MCP server {}: its tokens were not revoked ({}); they are deleted on this computer",
                                        kept.server.name, target.why_not));
        return notes;
    }
    Client client{kept.client_id, kept.client_secret, true};
    for (const auto& [key, hint] : {std::pair{"refreshToken", "refresh_token"}, std::pair{"accessToken", "access_token"}}) {
        std::string value = text_of(kept.token, key);
        if (value.empty()) continue;
        FormPairs form = {{"token", value}, {"token_type_hint", hint}};
        std::string authorization = client_auth(client, auth_methods_of(kept.token), form);
        auto a = http("POST", target.endpoint, form_encode(form), "application/x-www-form-urlencoded", authorization, kRevokeTimeout);
        std::string why = !a ? a.error() : a->status != 200 ? oauth_error(*a, "the sign-in server refused") : "";
        if (!why.empty())
            notes.push_back(fmt::format("MCP server {}: its {} could not be revoked ({}); it is deleted on this computer",
                                        kept.server.name, hint == std::string_view("refresh_token") ? "refresh token" : "access token",
                                        why));
    }
    return notes;
}

namespace {

// The first ":{1 to 6 digits}/" of a callback address, as its port.
std::optional<long long> port_in_url_text(std::string_view url) {
    for (std::size_t colon = url.find(':'); colon != std::string_view::npos; colon = url.find(':', colon + 1)) {
        std::size_t end = colon + 1;
        while (end < url.size() && end - colon <= 6 && url[end] >= '0' && url[end] <= '9') ++end;
        std::size_t digits = end - colon - 1;
        if (digits >= 1 && digits <= 6 && end < url.size() && url[end] == '/')
            return std::stoll(std::string(url.substr(colon + 1, digits)));
    }
    return std::nullopt;
}

}  // namespace

Result<std::optional<int>, std::string> callback_port(const ordered_json& settings) {
    json oauth = settings.is_object() ? json(settings) : json::object();
    std::optional<long long> port;
    std::string url = text_of(oauth, "callbackUrl");
    if (auto digits = port_in_url_text(url)) port = *digits;
    else if (oauth.contains("callbackPort")) port = oauth["callbackPort"].is_number_integer() ? oauth["callbackPort"].get<long long>() : 0;
    else if (!configured_client(oauth).empty()) port = kDefaultCallbackPort;
    if (!port) return std::optional<int>();
    if (*port < 1024 || *port > 65535) return Err{std::string("The callback port must be a number from 1024 to 65535.")};
    return std::optional<int>(static_cast<int>(*port));
}

Result<SignInStart, std::string> begin_sign_in(const OAuthServer& server) {
    if (text_of(server.oauth, "clientId").empty() && names_metadata_document(server.oauth)) TRY(metadata_document_url(server));
    auto port = TRY(callback_port(server.oauth));
    auto s = std::make_shared<SignIn>();
    s->server = server;
    auto listener = TRY(listen_for_return(port));
    std::string configured_url = text_of(server.oauth, "callbackUrl");
    s->redirect_uri = !configured_url.empty() ? configured_url : fmt::format("http://127.0.0.1:{}/callback", listener.port);
    auto redirect = parse_url(s->redirect_uri);
    if (!redirect || redirect->scheme != "http" || (redirect->host != "127.0.0.1" && redirect->host != "localhost"))
        return Err{std::string("The callback URL must be http://127.0.0.1:{port}/callback on this computer.")};
    s->callback_path = redirect->path;
    s->discovery = TRY(discover(server));
    s->client = TRY(client_for(server, s->discovery, s->redirect_uri));
    s->state = TRY(random_text());
    s->verifier = TRY(random_text());
    FormPairs query = {{"response_type", "code"},
                       {"client_id", s->client.id},
                       {"redirect_uri", s->redirect_uri},
                       {"code_challenge", sha256_base64url(s->verifier)},
                       {"code_challenge_method", "S256"},
                       {"state", s->state},
                       {"resource", s->discovery.resource}};
    if (!s->discovery.scope.empty()) query.emplace_back("scope", s->discovery.scope);
    std::string endpoint = text_of(s->discovery.metadata, "authorization_endpoint");
    std::string url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + form_encode(query);
    std::string id = uuid_v4();
    std::thread([s, listener = std::move(listener)]() mutable {
        vantorelle::platform::prepare_thread_for_crashes();
        serve(s, std::move(listener));
    }).detach();
    {
        std::lock_guard lock(g_mutex);
        g_sign_ins[id] = s;
    }
    return SignInStart{id, url};
}

Result<std::string, std::string> complete_sign_in(const std::string& id) {
    std::shared_ptr<SignIn> s;
    {
        std::lock_guard lock(g_mutex);
        auto it = g_sign_ins.find(id);
        if (it == g_sign_ins.end()) return Err{std::string("No sign-in in progress has this id: start it again.")};
        s = it->second;
    }
    std::string code, error;
    {
        std::unique_lock lock(s->mutex);
        if (s->claimed) return Err{std::string("This sign-in is already being completed.")};
        s->claimed = true;
        s->cv.wait(lock, [&] { return s->done; });
        code = s->code;
        error = s->error;
    }
    drop(id);
    if (!error.empty()) return Err{error};
    FormPairs form = {{"grant_type", "authorization_code"},
                      {"code", code},
                      {"redirect_uri", s->redirect_uri},
                      {"code_verifier", s->verifier},
                      {"resource", s->discovery.resource}};
    std::string authorization = client_auth(s->client, s->discovery.metadata, form);
    auto a = TRY(http("POST", text_of(s->discovery.metadata, "token_endpoint"), form_encode(form),
                      "application/x-www-form-urlencoded", authorization));
    json token = TRY(token_record(a, fmt::format("The sign-in to {} was refused", s->server.name)));
    token["url"] = s->server.url;
    token["configuredClientId"] = configured_client(s->server.oauth);
    token["tokenEndpoint"] = text_of(s->discovery.metadata, "token_endpoint");
    token["revocationEndpoint"] = text_of(s->discovery.metadata, "revocation_endpoint");
    token["resource"] = s->discovery.resource;
    token["clientId"] = s->client.id;
    if (s->client.registered && !s->client.secret.empty()) token["registeredSecret"] = s->client.secret;
    // Only the names of the methods: the vault keeps flat records.
    if (s->discovery.metadata.contains("token_endpoint_auth_methods_supported") &&
        s->discovery.metadata["token_endpoint_auth_methods_supported"].is_array()) {
        json methods = json::array();
        for (const json& m : s->discovery.metadata["token_endpoint_auth_methods_supported"])
            if (m.is_string()) methods.push_back(m);
        token["authMethods"] = std::move(methods);
    }
    TRY_VOID(Vault::of(s->server.data_dir).update(s->server.key, [&](json& record) { record["token"] = token; }));
    return s->server.name;
}

void cancel_sign_in(const std::string& id) { drop(id); }

bool signed_in(const OAuthServer& server) {
    return token_applies(Vault::of(server.data_dir).server(server.key).value("token", json()), server);
}

std::string access_token(const OAuthServer& server, bool force_refresh) {
    Vault& vault = Vault::of(server.data_dir);
    json token = vault.server(server.key).value("token", json());
    if (!token_applies(token, server)) return "";
    bool expiring = token.contains("expiresAt") && token["expiresAt"].is_number() && expires_by(token["expiresAt"], now_ms() + kRefreshMarginMs);
    if (!force_refresh && !expiring) return text_of(token, "accessToken");
    std::string refresh = text_of(token, "refreshToken");
    if (refresh.empty()) {
        // Nothing to refresh with: an expired token is forgotten, a refused one kept for the next try.
        if (expiring) (void)vault.update(server.key, [](json& r) { r.erase("token"); });
        return expiring ? "" : text_of(token, "accessToken");
    }
    Client client = client_of(token, server);
    FormPairs form = {{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"resource", text_of(token, "resource")}};
    std::string authorization = client_auth(client, auth_methods_of(token), form);
    auto a = http("POST", text_of(token, "tokenEndpoint"), form_encode(form), "application/x-www-form-urlencoded", authorization);
    if (!a || a->status >= 500) return expiring ? "" : text_of(token, "accessToken");  // a passing failure
    auto fresh = token_record(*a, "refresh");
    if (!fresh) {
        // The refresh token was refused: the sign-in is over.
        (void)vault.update(server.key, [](json& r) { r.erase("token"); });
        return "";
    }
    json next = token;
    next["accessToken"] = (*fresh)["accessToken"];
    next.erase("expiresAt");
    if (fresh->contains("expiresAt")) next["expiresAt"] = (*fresh)["expiresAt"];
    if (fresh->contains("refreshToken")) next["refreshToken"] = (*fresh)["refreshToken"];
    // Kept only when they are still the tokens it refreshed: a sign-out meanwhile stays signed out.
    (void)vault.update(server.key, [&](json& r) {
        if (r.contains("token") && text_of(r["token"], "accessToken") == text_of(token, "accessToken")) r["token"] = next;
    });
    return text_of(next, "accessToken");
}

Result<void, std::string> sign_out(const OAuthServer& server) {
    Vault& vault = Vault::of(server.data_dir);
    json token = vault.server(server.key).value("token", json());
    // Forgotten here first, so that nothing uses them any more and a runtime stopped meanwhile
    // keeps none; then revoked from a copy in the background, each request within its time limit
    // (RFC 7009 lets a client revoke after discarding its tokens). The client's secret is read
    // now: the revocation touches nothing kept here.
    auto forgotten = vault.update(server.key, [](json& r) { r.erase("token"); });
    if (token.is_object()) {
        std::thread([kept = kept_tokens(server, std::move(token))] {
            vantorelle::platform::prepare_thread_for_crashes();
            for (const std::string& note : revoke_tokens(kept)) log(note);
        }).detach();
    }
    return forgotten;
}

OAuthServer oauth_server_of(const std::string& name, const std::filesystem::path& file, const ordered_json& entry,
                            const std::filesystem::path& data_dir, bool environment) {
    ordered_json oauth = entry.is_object() && entry.contains("oauth") && entry["oauth"].is_object() ? entry["oauth"] : ordered_json::object();
    std::string url = entry.is_object() && entry.contains("url") && entry["url"].is_string() ? entry["url"].get<std::string>() : "";
    bool sse = entry.is_object() && entry.value("type", "") == "sse";
    return {name, server_key(file, name), url, sse, oauth, data_dir, environment};
}

void use_kept_values(Target& target, const OAuthServer& server) {
    json kept = Vault::of(server.data_dir).server(server.key);
    if (kept.contains("secrets") && kept["secrets"].is_object())
        for (const auto& [key, value] : kept["secrets"].items())
            if (value.is_string()) target.secrets[key] = value.get<std::string>();
    const ordered_json& e = target.entry;
    bool named = false;
    if (e.is_object() && e.contains("headers") && e["headers"].is_object())
        for (const auto& [header, value] : e["headers"].items()) named = named || strcasecmp(header.c_str(), "authorization") == 0;
    if (!server.url.empty() && !named) target.bearer = access_token(server);
}

}  // namespace vantorelle::runtime::mcp
