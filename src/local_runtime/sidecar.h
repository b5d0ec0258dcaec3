#pragma once
// One local runtime process and its relay. The process runs in its own process group with its
// standard streams on close-on-exec pipes; one session thread serves all three pipes and the
// process's exit. Every line the runtime writes on its output reaches the sink verbatim and in
// order, except token requests, which the host answers itself on the runtime's input; the sink's
// last message is always the exit notice {"t":"exit"}. The runtime's error output is logged under
// "local-runtime" with bearer tokens redacted.

#include "local_runtime/registries.h"
#include "base/result.h"

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle {

// The longest line either side may send: 16 MiB.
inline constexpr std::size_t kMaxRuntimeLine = 16u * 1024u * 1024u;

// The page's end of the session: one call per runtime line, in order, from the session thread.
using RuntimeMessageSink = std::function<void(std::string message)>;
// The access token for the runtime, or none. Blocks (it may refresh); called off the session thread.
using RuntimeTokenSource = std::function<std::optional<std::string>()>;

struct SidecarOptions {
    std::filesystem::path program;
    std::vector<std::string> args{"agent", "serve", "--stdio"};
    std::vector<std::string> environment;  // complete "NAME=value" entries
    RuntimeMessageSink on_message;
    RuntimeTokenSource token;
};

// The host's environment with VANTORELLE_GATEWAY_URL set to `gateway_url`; nothing else changes.
std::vector<std::string> runtime_environment(std::string_view gateway_url);

// Replaces bearer tokens (and any of `secrets`) in a log line.
std::string redact_runtime_log_line(std::string_view line, const std::vector<std::string>& secrets = {});

// Splits a byte stream into lines ending at "\n" (one "\r" before it removed). A line longer than
// `limit` is skipped as it streams past: it is never held whole.
class BoundedLineSplitter {
public:
    explicit BoundedLineSplitter(std::size_t limit = kMaxRuntimeLine) : m_limit(limit) {}

    // Calls on_line(std::string&&) for each complete line; it returns false to stop. Returns false
    // when a callback stopped.
    template <class F>
    bool feed(std::string_view data, F&& on_line);
    // The end of the stream: an unterminated last line counts as a line.
    template <class F>
    bool finish(F&& on_line);

private:
    std::size_t m_limit;
    std::string m_partial;
    bool m_discarding = false;
};

class SidecarCore;

// The registry's handle on one runtime process. Dropping the last handle stops the process.
class Sidecar final : public RunSession {
public:
    enum class Push { Queued, Stopped };

    // Starts the process and its session thread. Failure: "could not start the local runtime: {}".
    static Result<std::shared_ptr<Sidecar>, std::string> start(SidecarOptions options);

    ~Sidecar() override;
    Sidecar(const Sidecar&) = delete;
    Sidecar& operator=(const Sidecar&) = delete;

    // Closes this handle's end of the input queue and kills the process group at once; the wait for
    // the process happens on the session thread.
    void stop() override;

    // Queues one line for the runtime's input; Stopped once the input writer has ended.
    Push push(std::string line);

    pid_t pid() const;
    // True once the session thread has ended: process reaped, every pipe closed, exit notice sent.
    bool wait_finished(std::chrono::milliseconds timeout) const;

private:
    explicit Sidecar(std::shared_ptr<SidecarCore> core) : m_core(std::move(core)) {}
    std::shared_ptr<SidecarCore> m_core;
};

// Starts a session and registers it under `id`. A session that another open registered under the
// same id meanwhile is replaced and stopped, never left running unregistered.
Result<void, std::string> start_and_register(const RunRegistry& runs, const std::string& id, SidecarOptions options);

// ---------------------------------------------------------------------------------------------

template <class F>
bool BoundedLineSplitter::feed(std::string_view data, F&& on_line) {
    while (!data.empty()) {
        std::size_t nl = data.find('\n');
        std::string_view segment = data.substr(0, nl == std::string_view::npos ? data.size() : nl);
        if (!m_discarding) {
            // One byte over the limit is kept for a "\r" that the end of the line may remove.
            if (m_partial.size() + segment.size() > m_limit + 1) {
                m_discarding = true;
                std::string().swap(m_partial);
            } else if (nl != std::string_view::npos && m_partial.empty()) {
                std::string line(segment);
                if (!line.empty() && line.back() == '\r') line.pop_back();
                if (line.size() <= m_limit && !on_line(std::move(line))) return false;
            } else {
                m_partial.append(segment);
                if (nl != std::string_view::npos) {
                    std::string line = std::move(m_partial);
                    m_partial.clear();
                    if (!line.empty() && line.back() == '\r') line.pop_back();
                    if (line.size() <= m_limit && !on_line(std::move(line))) return false;
                }
            }
        }
        if (nl == std::string_view::npos) return true;
        m_discarding = false;
        data.remove_prefix(nl + 1);
    }
    return true;
}

template <class F>
bool BoundedLineSplitter::finish(F&& on_line) {
    bool discarding = m_discarding;
    std::string line = std::move(m_partial);
    m_partial.clear();
    m_discarding = false;
    if (discarding || line.empty() || line.size() > m_limit) return true;
    return on_line(std::move(line));
}

}  // namespace vantorelle
