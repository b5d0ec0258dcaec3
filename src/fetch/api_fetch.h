#pragma once
// The page's requests to the product's API and server origins, carried by the host: the page
// never holds the user's tokens. `api_fetch` checks the target, attaches the bearer token, sends
// the request on the HTTP engine, answers with the response head and streams the body to the
// page's channel as raw bytes; `api_abort` cancels a fetch at whatever stage it is. A 401 to a
// request that carried a token gets at most one resend with a fresher token; when none can be
// had the user is signed out locally and the page gets the 401 (a refresh that failed for a
// passing reason, such as the network or a 5xx, hands the 401 over without signing out).

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "core/access_tokens.h"
#include "net/http_engine.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

// In-flight proxied fetches: fetch id to the cancellation of its request.
struct PendingFetchesState {
    std::mutex lock;
    std::map<std::string, std::function<void()>> cancels;
};
using PendingFetches = std::shared_ptr<PendingFetchesState>;

struct Origin {
    std::string scheme;
    std::string host;
    std::string port;  // always written out: the scheme's default when the URL leaves it out
    bool operator==(const Origin&) const = default;
};

// http and https URLs only.
std::optional<Origin> origin_of(const ParsedUrl& url);
// The origins of the API base and the server URL, in that order, without repeats; a URL that
// does not parse adds nothing.
std::vector<Origin> allowed_origins(std::string_view api_base_url, std::string_view server_url);
bool origin_allowed(const Origin& origin, const std::vector<Origin>& allowed);

// RFC 9110 token (method and header names).
bool is_http_token(std::string_view text);
// No control byte other than horizontal tab.
bool is_valid_header_value(std::string_view text);
// The reason phrase of a status code, or "" for a code without one.
std::string_view status_text(long status);

// The `request` argument as the page sent it.
struct FetchRequest {
    std::string method;
    std::string url;
    HeaderPairs headers;
    std::optional<std::string> body;  // base64
};
// Argument decoding: the dispatcher's "invalid args `request` ..." message on a shape error.
Result<FetchRequest, std::string> read_fetch_request(const json& value);

// A checked request, kept whole so that a resend builds it again without decoding twice.
struct FetchParts {
    std::string method;  // upper case
    std::string url;     // normalised
    HeaderPairs headers; // as the page sent them
    std::optional<std::string> body;  // decoded
};
// The target, method and body checks; the error is the page's failure text.
Result<FetchParts, std::string> check_fetch_request(const FetchRequest& request, const std::vector<Origin>& allowed);
// The request as it goes out: page headers kept or dropped, the bearer header when there is a
// token; the error is the page's failure text.
Result<EngineRequest, std::string> build_api_request(const FetchParts& parts, const std::optional<std::string>& token);

// The result of a fetch: status, statusText, headers, url, in that order.
ordered_json response_head_json(const EngineHead& head);

// Where one fetch's results go. `answer` is called exactly once; chunk and close messages
// follow the order of the body.
struct FetchPage {
    std::function<void(Result<ordered_json, std::string>)> answer;
    std::function<bool(std::string)> send_chunk;
    std::function<bool(const json&)> send_close;
    std::function<std::uint64_t()> queued_bytes;
    std::function<bool()> alive;
    // Calls back whenever the queued bytes fall below the level: a paused body goes on at once.
    std::function<void(std::uint64_t level, std::function<void()>)> when_drained;
};

struct FetchEnvironment {
    PendingFetches pending;
    std::shared_ptr<AccessTokens> auth;  // null: nobody can be signed in
    std::string api_base_url;
    std::string server_url;
    HttpClient client;
    // The body pauses while this many bytes wait for the page, and goes on below half of it.
    std::uint64_t pause_threshold = 2 * 1024 * 1024;
    HttpEngine* engine = nullptr;  // null: the process-wide engine
};

// Totals over every fetch body of the process, for benchmarks and diagnostics: the pieces as the
// HTTP client delivered them, and the pauses while the page's side of the channel was behind.
struct FetchBodyStats {
    std::uint64_t pieces = 0;
    std::uint64_t bytes = 0;
    std::uint64_t largest_piece = 0;
    std::uint64_t pauses = 0;
    double paused_ms = 0;  // from a pause to the next piece taken
};
FetchBodyStats fetch_body_stats();

// One fetch, from the argument check to the end of its body. Returns at once.
void start_api_fetch(FetchEnvironment environment, std::string id, const json& request, FetchPage page);
// Cancels the fetch stored under the id, if any.
void abort_api_fetch(const PendingFetches& pending, const std::string& id);

}  // namespace vantorelle
