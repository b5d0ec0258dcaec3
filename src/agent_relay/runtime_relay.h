#pragma once
// One local runtime process and its relay. The process runs in its own process group with its
// standard streams on close-on-exec pipes; one session thread serves all three pipes and the
// process's exit. Every line the runtime writes on its output reaches the sink verbatim and in
// order, except token requests, which the host answers itself on the runtime's input; the sink's
// last message is always the exit notice {"t":"exit"}. The runtime's error output is logged under
// "local-runtime" with bearer tokens redacted.

#include "agent_relay/run_registry.h"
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
// It must not block: a page that falls behind says so through RuntimePageBehind instead.
using RuntimeMessageSink = std::function<void(std::string message)>;
// True while the page has more of the runtime's output waiting than it should. The relay then
// stops reading the runtime's output (the runtime slows down as its pipe fills) but goes on
// writing its input and answering what it asked before.
using RuntimePageBehind = std::function<bool()>;
// The access token for the runtime, or none. Blocks (it may refresh); called off the session thread.
using RuntimeTokenSource = std::function<std::optional<std::string>()>;

struct RuntimeRelayOptions {
    std::filesystem::path program;
    std::vector<std::string> args{"agent", "serve", "--stdio"};
    std::vector<std::string> environment;  // complete "NAME=value" entries
    RuntimeMessageSink on_message;
    RuntimePageBehind page_behind;
    RuntimeTokenSource token;
    // Whether the page the session serves is still there; none: always. Once it is gone, the
    // runtime is told so ({"t":"host.page-closed"}) and the session ends as soon as the runtime
    // reports that it runs nothing ({"t":"host.idle"}, not relayed) or ends by itself.
    std::function<bool()> page_alive;
    // Called once, on the session thread, when that happens (start_and_register stops the session
    // and takes it out of the registry).
    std::function<void()> on_orphaned;
};

// The environment the host's children get (platform/environment.h) with VANTORELLE_GATEWAY_URL
// set to `gateway_url` and VANTORELLE_HOME to `user_folder`, the absolute folder of the user's
// mcp.json as the host decided it (none: the host could not, and the runtime gets no folder
// either); nothing else changes.
std::vector<std::string> runtime_environment(std::string_view gateway_url,
                                             const std::optional<std::filesystem::path>& user_folder = std::nullopt);

// Replaces bearer tokens (and any of `secrets`) in a log line.
std::string redact_runtime_log_line(std::string_view line, const std::vector<std::string>& secrets = {});

class RuntimeRelayCore;

// The registry's handle on one runtime process. Dropping the last handle stops the process.
class RuntimeRelay final : public RunSession {
public:
    enum class Push { Queued, Stopped };

    // Starts the process and its session thread. Failure: "could not start the local runtime: {}".
    static Result<std::shared_ptr<RuntimeRelay>, std::string> start(RuntimeRelayOptions options);

    ~RuntimeRelay() override;
    RuntimeRelay(const RuntimeRelay&) = delete;
    RuntimeRelay& operator=(const RuntimeRelay&) = delete;

    // Closes this handle's end of the input queue and kills the process group at once; the wait for
    // the process happens on the session thread.
    void stop() override;

    // Queues one line for the runtime's input; Stopped once the input writer has ended.
    Push push(std::string line);

    // Runs `work` off the calling thread after all work posted before on this session: the page's
    // lines are checked and queued one after another, in the order they were sent.
    void post_in_order(std::function<void()> work);

    pid_t pid() const;
    // True once the session thread has ended: process reaped, every pipe closed, exit notice sent.
    bool wait_finished(std::chrono::milliseconds timeout) const;

private:
    explicit RuntimeRelay(std::shared_ptr<RuntimeRelayCore> core) : m_core(std::move(core)) {}
    std::shared_ptr<RuntimeRelayCore> m_core;
};

// Starts a session and registers it under `id`. A session that another open registered under the
// same id meanwhile is replaced and stopped, never left running unregistered.
Result<void, std::string> start_and_register(const RunRegistry& runs, const std::string& id, RuntimeRelayOptions options);

}  // namespace vantorelle
