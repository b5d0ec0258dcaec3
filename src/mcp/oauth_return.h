#pragma once
// The one-shot loopback listener that brings a git host's OAuth return back into the app: the
// browser is sent to http://127.0.0.1:{port}/callback, gets a small page, and the callback's query
// goes to the page as the event "vantorelle://oauth-return". Each call starts a listener of its
// own on a port of its own; every listener runs until its first "/callback" request or its
// deadline, whatever other listeners do.

#include "base/json.h"
#include "base/result.h"
#include "net/loopback.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

inline constexpr std::string_view kOAuthReturnEvent = "vantorelle://oauth-return";

// Hands an event to the page; an error text when it could not be delivered.
using OAuthReturnEmit = std::function<Result<void, std::string>(std::string_view event, const ordered_json& payload)>;

struct OAuthReturnOptions {
    // Covers the whole task: once it passes, the listener closes without an event.
    std::chrono::milliseconds deadline = std::chrono::seconds(600);
    // Each connection's request head must arrive within `per_connection` in total, so one slow
    // client holds the listener for seconds, not until the deadline.
    net::LoopbackReadLimits read_limits{};
    // A failing accept is tried again after these pauses; once nothing but failures has come for
    // their limit, the listener closes (logged, nothing emitted).
    net::AcceptRetry accept_retry{};
    // Where the event goes (the application hands it to every web view).
    OAuthReturnEmit emit;
};

// The app's listeners for OAuth returns.
class OAuthReturnListener {
public:
    explicit OAuthReturnListener(OAuthReturnOptions options) : m_options(std::move(options)) {}
    // Stops every listener still running and waits for their threads.
    ~OAuthReturnListener();
    OAuthReturnListener(const OAuthReturnListener&) = delete;
    OAuthReturnListener& operator=(const OAuthReturnListener&) = delete;

    // Binds a new listener and starts its task on a thread of its own (it waits on the browser
    // for minutes); listeners started earlier go on beside it. The return URL, or the bind
    // failure's text.
    Result<std::string, std::string> listen();

private:
    struct Task;
    OAuthReturnOptions m_options;
    std::mutex m_lock;
    std::vector<std::shared_ptr<Task>> m_tasks;  // the ended ones are joined by the next call
};

// Serves the listener until the first "/callback" GET is answered, the deadline passes or `stop`
// is set (checked a few times a second, also while a connection is read).
void oauth_return_task(net::LoopbackListener listener, OAuthReturnOptions options,
                       const std::atomic<bool>* stop = nullptr);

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
