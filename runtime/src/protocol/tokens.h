#pragma once
// Service access tokens from the host: the runtime writes {"t":"host.token-request","id":N} and
// the host answers {"id":N,"t":"host.token","token":text|null} on standard input.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "protocol/errors.h"
#include "protocol/output.h"

namespace vantorelle::runtime {

class TokenBroker {
public:
    TokenBroker(Output& out, int64_t timeout_ms) : m_out(out), m_timeout_ms(timeout_ms) {}

    // Asks the host and waits for its answer (none: signed out); gives up when `cancelled` is set
    // or the host does not answer in time.
    RtResult<std::optional<std::string>> request(const std::atomic<bool>& cancelled);
    // A "host.token" line from the input.
    void reply(const json& message);
    // No more answers will come (the input has ended): every wait ends now, and later ones at once.
    void close();

private:
    Output& m_out;
    int64_t m_timeout_ms;
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::set<int64_t> m_waiting;
    std::map<int64_t, std::optional<std::string>> m_replies;
    int64_t m_next_id = 1;
    bool m_closed = false;
};

}  // namespace vantorelle::runtime
