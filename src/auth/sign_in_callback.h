#pragma once
// The sign-in's end of the loopback listener: the callback's parameters, the page the browser is
// shown, and the wait for the one "/callback" request of an attempt.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "net/loopback.h"

namespace vantorelle {

namespace auth {

// The query parameters of a sign-in callback.
struct CallbackParams {
    std::optional<std::string> code;
    std::optional<std::string> state;
    std::optional<std::string> error;
    std::optional<std::string> error_description;
    friend bool operator==(const CallbackParams&, const CallbackParams&) = default;
};

// The parameters when `target` is a request for exactly "/callback" (an origin-form target, as
// "http://127.0.0.1" + target parses); nullopt for any other path, which gets a 404. For
// repeated names the last value wins; names other than the four are ignored.
std::optional<CallbackParams> callback_params(std::string_view target);

struct LoopbackPage {
    std::string status;  // "200 OK" or "400 Bad Request"
    std::string body;    // the rendered page
};

// "Signed in successfully" (200) when the callback holds a code and no error, otherwise
// "Sign-in did not complete" (400). Whether the state matches is judged later by the flow.
LoopbackPage callback_page(const CallbackParams& params);

}  // namespace auth

// A one-shot cancellation, checked by the waits that honour it.
class CancellationToken {
public:
    void cancel() { m_cancelled.store(true); }
    bool cancelled() const { return m_cancelled.load(); }

private:
    std::atomic<bool> m_cancelled{false};
};

struct CallbackWaitError {
    enum class Kind {
        TimedOut,
        Cancelled,
        AcceptFailed,  // accepting connections failed and went on failing
    };
    Kind kind;
    std::string reason;  // AcceptFailed: the last failure's text
};

// Serves the loopback listener until one "/callback" request has been answered, the deadline
// passes or the token is cancelled. Both of the latter end the wait within a fraction of a
// second, also while a browser connection is being read. A failing accept is tried again after
// the pauses of `retry`; once nothing but failures has come for its limit the wait ends with
// AcceptFailed.
Result<auth::CallbackParams, CallbackWaitError> wait_for_callback(const net::LoopbackListener& listener,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  const CancellationToken& cancel,
                                                                  const net::LoopbackReadLimits& limits = {},
                                                                  const net::AcceptRetry& retry = {});

}  // namespace vantorelle
