#pragma once
// OAuth sign-in of URL MCP servers (streamable HTTP and the older event stream), as MCP clients
// do it: the server's protected-resource metadata (named by its 401 answer, else at the
// well-known address), its authorisation server's metadata, the client (the configured client
// id; with clientRegistration "cimd", the https address of a client metadata document, which is
// the client id; else one registered on the fly where the server offers it), an authorisation
// code with PKCE (S256) and a checked state, returned to a listener on 127.0.0.1. Tokens are kept
// in the vault (mcp_vault.h), sent as a bearer header when connecting, refreshed shortly before
// they expire, and revoked at the authorisation server on sign-out. Nothing here logs a token, a
// code or a secret.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mcp/mcp_client.h"

namespace vantorelle::runtime::mcp {

inline constexpr int kDefaultCallbackPort = 53682;

// One HTTP server as the sign-in sees it.
struct OAuthServer {
    std::string name;
    std::string key;      // its vault key
    std::string url;      // the MCP endpoint
    bool sse = false;     // reached over the older event-stream transport
    ordered_json oauth;   // the entry's "oauth" settings (an object, maybe empty)
    std::filesystem::path data_dir;
    // Whether "${VAR}" in its settings reads this computer's environment: not for a folder's own
    // file before the folder is trusted.
    bool environment = true;
};

// The callback port the settings fix (callbackUrl's ":{digits}/", else callbackPort; 53682 with a
// client of one's own or a client metadata document, whose redirect addresses are fixed; else
// none: the system chooses), or the error text for a port outside 1024–65535.
Result<std::optional<int>, std::string> callback_port(const ordered_json& oauth);

struct SignInStart {
    std::string id;
    std::string authorization_url;
};

// Finds the server's sign-in, gets a client and starts listening for the return.
Result<SignInStart, std::string> begin_sign_in(const OAuthServer& server);
// Waits for the browser's return (up to 10 minutes), exchanges the code and keeps the tokens;
// answers the server's name.
Result<std::string, std::string> complete_sign_in(const std::string& id);
void cancel_sign_in(const std::string& id);

// Whether tokens for this server, at its URL with its client settings, are kept.
bool signed_in(const OAuthServer& server);
// The access token to send, refreshed first when it expires within a minute (or `force`d, after
// the server refused it). Empty when none is kept; a rejected refresh forgets the tokens.
std::string access_token(const OAuthServer& server, bool force_refresh = false);
// Forgets the tokens here, then revokes them in the background (revoke_tokens; what goes wrong
// is logged). Fails only when they could not be forgotten.
Result<void, std::string> sign_out(const OAuthServer& server);

// Tokens that were forgotten, with what revoking them needs: the client they were issued to and
// its secret.
struct KeptTokens {
    OAuthServer server;
    json token;  // the vault's record
    std::string client_id;
    std::string client_secret;
};
KeptTokens kept_tokens(const OAuthServer& server, json token);
// Revokes them (RFC 7009: the refresh token, then the access token) at the endpoint recorded
// with them at sign-in; tokens kept before endpoints were recorded, at the one the server's
// sign-in names now if it is on the site of their recorded token endpoint, else nowhere. Answers
// the notes to log (never holding a token).
std::vector<std::string> revoke_tokens(const KeptTokens& kept);

// The sign-in of the server `name` of `file`, as its entry gives it; `environment`: whether its
// settings may read this computer's environment.
OAuthServer oauth_server_of(const std::string& name, const std::filesystem::path& file, const ordered_json& entry,
                            const std::filesystem::path& data_dir, bool environment);

// Gives a connection what is kept on this computer for the server: the values behind
// "${secret:KEY}" and, for an HTTP server that signs in, its access token. Every connection to a
// configured server (a check, an agent's tool call) goes through this before mcp::connect.
void use_kept_values(Target& target, const OAuthServer& server);

}  // namespace vantorelle::runtime::mcp
