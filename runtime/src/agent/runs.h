#pragma once
// The runs this process runs: each on a thread of its own, its events persisted in the store and
// announced to the hub, its status kept in the store for every process to read.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "agent/agent_loop.h"
#include "agent/run_request.h"
#include "protocol/hub.h"
#include "protocol/tokens.h"

namespace vantorelle::runtime {

struct RuntimeOptions {
    std::string gateway_url;   // VANTORELLE_GATEWAY_URL
    bool test_models = false;  // VANTORELLE_RUNTIME_TEST_MODELS=1
    int64_t token_timeout_ms = 60000;
};

// What a run needs of its handle: where it works and which gateway it asks.
struct RunPlace {
    Store* store = nullptr;
    std::string gateway_url;
};

class Runs final : public RunEvents {
public:
    Runs(Hub& hub, TokenBroker& tokens, RuntimeOptions options, ProcessIdentity self);
    ~Runs() override;

    // Starts a run of `thread` (or answers the earlier run with the same idempotency key).
    RtResult<RunRow> start(const RunPlace& place, const ThreadRow& thread, const RunRequest& request);
    // Hands an approval answer {decision, reason?, args?} to the run waiting for it.
    RtResult<void> respond(const RunRow& run, const json& decision, const std::optional<std::string>& interrupt_id);
    RtResult<void> cancel(Store& store, const RunRow& run);

    // Joins the threads of runs that have finished.
    void reap();
    // Cancels every run, waits for their threads.
    void shutdown();
    // Marks this process's active runs failed at once (the parent is gone; no waiting).
    void abandon(const std::vector<Store*>& stores);

    // RunEvents
    void emit(const RunRow& run, const std::string& method, json data) override;
    void set_status(const RunRow& run, RunStatus status) override;
    void finish(const RunRow& run, RunStatus status, const std::optional<RtError>& error) override;

private:
    struct ActiveRun {
        std::shared_ptr<RunControl> control;
        std::thread thread;
        Store* store = nullptr;
    };

    RtResult<std::unique_ptr<Model>> model_for(const RunPlace& place, const ModelChoice& choice,
                                               const std::shared_ptr<RunControl>& control);
    Store* store_of(const std::string& run_id);
    std::shared_ptr<RunControl> control_of(const std::string& run_id);

    Hub& m_hub;
    TokenBroker& m_tokens;
    RuntimeOptions m_options;
    ProcessIdentity m_self;

    std::mutex m_mutex;
    std::map<std::string, ActiveRun> m_runs;
    std::set<std::string> m_finished;  // runs whose threads may be joined
};

}  // namespace vantorelle::runtime
