#pragma once
// The one-shot loopback listener that brings a git host's OAuth return back into the app: the
// browser is sent to http://127.0.0.1:{port}/callback, gets a small page, and the callback's query
// goes to the page as the event "vantorelle://oauth-return". Each call has its own listener,
// which ends with the first "/callback" request or after its deadline.

#include "auth/loopback.h"
#include "base/json.h"
#include "base/result.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vantorelle {

inline constexpr std::string_view kOAuthReturnEvent = "vantorelle://oauth-return";

// Hands an event to the page; an error text when it could not be delivered.
using OAuthReturnEmit = std::function<Result<void, std::string>(std::string_view event, const ordered_json& payload)>;

struct OAuthReturnOptions {
    // Covers the whole task: once it passes, the listener closes without an event.
    std::chrono::milliseconds deadline = std::chrono::seconds(600);
    // Each connection's request head must arrive within `per_connection` in total, so one slow
    // client holds the listener for seconds, not until the deadline.
    auth::LoopbackReadLimits read_limits{};
    // Empty: every web view, through the main loop.
    OAuthReturnEmit emit;
};

// Binds a new listener and starts its task on a thread of its own (it waits on the browser for
// minutes); the return URL, or the bind failure's text.
Result<std::string, std::string> oauth_return_listen(OAuthReturnOptions options = {});

// Serves the listener until the first "/callback" GET is answered or the deadline passes.
void oauth_return_task(auth::LoopbackListener listener, OAuthReturnOptions options);

// True when the head carries exactly one Host header naming this listener ("127.0.0.1:{port}").
// Anything else is a page reaching the port under another name (DNS rebinding) or no browser.
bool oauth_return_host_matches(std::string_view head, std::uint16_t port);

// The page title and message for a callback query: the failure page when a pair is status=error.
struct OAuthReturnPage {
    std::string_view title;
    std::string_view message;
};
OAuthReturnPage oauth_return_page(std::string_view query);

}  // namespace vantorelle
