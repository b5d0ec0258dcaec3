/*
 * Pairs token requests written to the host with the replies that come back on another thread.
 * `request` registers a number, writes the line and sleeps; `reply` files the answer under that
 * number and wakes the sleepers; `close` makes the waits give up. One mutex guards the waiting
 * ids, the replies and the closed flag.
 */
#include "protocol/tokens.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace vantorelle::runtime {

RtResult<std::optional<std::string>> TokenBroker::request(const std::atomic<bool>& cancelled) {
    int64_t id;
    {
        std::lock_guard lock(m_mutex);
        id = m_next_id++;
        // Registered before the line goes out, because `reply` drops an id that is not waiting and
        // the host may answer at once.
        m_waiting.insert(id);
    }
    m_out.line({{"t", "host.token-request"}, {"id", id}});
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(m_timeout_ms);
    std::unique_lock lock(m_mutex);
    auto forget = [&] {
        m_waiting.erase(id);
        m_replies.erase(id);
    };
    while (!m_replies.count(id)) {
        if (m_closed) {
            forget();
            return Err{network_error("The local runtime is stopping", false)};
        }
        if (cancelled.load()) {
            forget();
            return Err{network_error("The run was stopped while waiting for a token", false)};
        }
        if (Clock::now() >= deadline) {
            forget();
            return Err{authentication_error("The app did not answer the token request")};
        }
        // Setting `cancelled` notifies nobody here, so the wait is cut into slices of at most 100
        // ms to look at it again.
        m_cv.wait_until(lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(100)));
    }
    auto token = m_replies[id];
    forget();
    return token;
}

void TokenBroker::close() {
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_cv.notify_all();
}

void TokenBroker::reply(const json& msg) {
    if (!msg.contains("id") || !msg["id"].is_number_integer()) {
        std::fprintf(stderr, "ignored a token reply without a request id\n");
        return;
    }
    std::optional<std::string> token;
    if (msg.contains("token") && msg["token"].is_string() && !msg["token"].get<std::string>().empty())
        token = msg["token"];
    {
        std::lock_guard lock(m_mutex);
        int64_t id = msg["id"];
        if (!m_waiting.count(id)) return;
        m_replies[id] = token;
    }
    m_cv.notify_all();
}

}  // namespace vantorelle::runtime
