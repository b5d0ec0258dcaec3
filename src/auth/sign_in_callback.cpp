/*
 * Waits on the loopback listener for the browser's return from a sign-in and answers it.
 * Connections are handled one at a time: accept, read the head, take the target, parse the
 * parameters, write a page. Anything that is not the callback gets a 404 or is dropped, and the
 * wait goes on. Cancellation and the deadline are turned into results in one place, at the top of
 * the loop, where the other steps return to.
 */
#include "auth/sign_in_callback.h"

#include <fmt/format.h>

#include "base/form.h"
#include "base/url.h"

namespace vantorelle {

namespace auth {

std::optional<CallbackParams> callback_params(std::string_view target) {
    // Only origin-form targets: "@host/callback" would otherwise turn 127.0.0.1 into user info.
    if (target.empty() || target.front() != '/') return std::nullopt;
    // The prefix makes an absolute URL that parse_url can take; the host is compared afterwards so
    // that no target can have changed it.
    const auto url = parse_url(fmt::format("http://127.0.0.1{}", target));
    if (!url || url->host != "127.0.0.1" || url->path != "/callback") return std::nullopt;
    CallbackParams params;
    // Pairs arrive in the order of the query, so a later assignment overwrites an earlier one:
    // "code=a&code=b" leaves "b".
    for (auto& [name, value] : form_decode(url->query)) {
        if (name == "code") params.code = std::move(value);
        else if (name == "state") params.state = std::move(value);
        else if (name == "error") params.error = std::move(value);
        else if (name == "error_description") params.error_description = std::move(value);
    }
    return params;
}

LoopbackPage callback_page(const CallbackParams& params) {
    // An error outweighs a code sent with it. An empty code counts as present and gets the success
    // page.
    if (!params.code || params.error)
        return {"400 Bad Request", net::render_page("Sign-in did not complete", "Return to Vantorelle and try again.")};
    return {"200 OK", net::render_page("Signed in successfully",
                                  "You should be taken back to the Vantorelle app. You can close this tab.")};
}

}  // namespace auth

Result<auth::CallbackParams, CallbackWaitError> wait_for_callback(const net::LoopbackListener& listener,
                                                                  std::chrono::steady_clock::time_point deadline,
                                                                  const CancellationToken& cancel,
                                                                  const net::LoopbackReadLimits& limits,
                                                                  const net::AcceptRetry& retry) {
    using namespace std::chrono;
    using Kind = CallbackWaitError::Kind;
    // A sign-out or the attempt's deadline ends every wait below, the read of a connection too.
    const net::LoopbackStop stop = [&] { return cancel.cancelled() || steady_clock::now() >= deadline; };
    for (;;) {
        // Checked before the deadline, so an attempt that is both cancelled and late reports
        // Cancelled.
        if (cancel.cancelled()) return Err{CallbackWaitError{Kind::Cancelled, {}}};
        const auto now = steady_clock::now();
        if (now >= deadline) return Err{CallbackWaitError{Kind::TimedOut, {}}};
        auto accepted =
            net::accept_loopback_retrying(listener, duration_cast<milliseconds>(deadline - now) + milliseconds(1), stop, retry);
        if (!accepted) return Err{CallbackWaitError{Kind::AcceptFailed, std::move(accepted).error()}};
        // No connection came, or the stop ended the wait; the top of the loop finds out which.
        if (!accepted.value()) continue;
        net::Socket connection = std::move(*accepted.value());
        auto head = net::read_loopback_request(connection, limits, stop);
        // A read ended by the stop comes through here too and is reported at the top of the loop.
        if (!head) continue;  // dropped without an answer
        auto target = net::request_target(head.value());
        auto params = target ? auth::callback_params(*target) : std::nullopt;
        // Requests such as one for "/favicon.ico" must not use up the attempt.
        if (!params) {
            net::write_loopback_response(connection, "404 Not Found", "");
            continue;
        }
        auto page = auth::callback_page(*params);
        net::write_loopback_response(connection, page.status, page.body);
        // A denied sign-in is returned as a success of the wait, with its error parameter set and
        // the 400 page already written.
        return *params;
    }
}

}  // namespace vantorelle
