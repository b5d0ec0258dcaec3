#pragma once
// The runs this process runs: each on a thread of its own, its events persisted in the store and
// announced to the hub, its status kept in the store for every process to read. A run parked at
// an approval belongs to no process; whichever process `respond` reaches resumes it.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_loop.h"
#include "agent/run_request.h"
#include "mcp/connections.h"
#include "protocol/hub.h"
#include "protocol/tokens.h"
#include "tools/background.h"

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
    Runs(Hub& hub, TokenBroker& tokens, BackgroundTasks& tasks, RuntimeOptions options, ProcessIdentity self);
    ~Runs() override;

    // Starts a run of `thread` (or answers the earlier run with the same idempotency key).
    RtResult<RunRow> start(const RunPlace& place, const ThreadRow& thread, RunRequest request);
    // Resumes a run parked at an approval with the answer. A run that waits for nothing (or for
    // another approval than `interrupt_id`) is a conflict (409).
    RtResult<void> respond(const RunPlace& place, const ThreadRow& thread, const RunRow& run, const Decision& decision,
                           const std::optional<std::string>& interrupt_id);
    // Cancels a run of this process at once, a parked run in the store, and asks the process that
    // owns any other active run to cancel it.
    void cancel(Store& store, const RunRow& run);
    // A model for a thread's own work outside runs (compaction), with tokens from the host.
    RtResult<std::unique_ptr<Model>> model_for(const RunPlace& place, const ModelChoice& choice,
                                               std::shared_ptr<RunControl> control);

    // The runs of this process that have not ended.
    size_t active() const;
    // Called (on a run's thread) whenever the last active run of this process ends.
    void set_on_idle(std::function<void()> fn);
    // Another process wrote to `store`: a cancel may have been asked for a run of ours.
    void on_remote_change(Store& store);
    // A background task of this process started or ended: a "background.task" event on the active
    // run of its thread here (the run that started it, or a later one), when there is one.
    void announce_task(Store& store, const TaskRow& task);

    // The MCP servers this process keeps connected for its runs.
    mcp::ConnectionPool& mcp_pool() { return m_mcp; }

    // Joins the threads of runs that have finished.
    void reap();
    // Cancels every run, waits for their threads.
    void shutdown();
    // Marks this process's active runs failed at once (the parent is gone; no waiting).
    void abandon(const std::vector<Store*>& stores);

    // RunEvents
    void emit(const RunRow& run, const std::string& method, json data) override;
    void set_status(const RunRow& run, RunStatus status) override;
    void park(const RunRow& run, const json& pending, const json& request) override;
    void finish(const RunRow& run, RunStatus status, const std::optional<RtError>& error) override;

private:
    struct ActiveRun {
        std::shared_ptr<RunControl> control;
        std::thread thread;
        Store* store = nullptr;
        std::string thread_id;
    };

    void launch(Store& store, const RunRow& run, const ThreadRow& thread, std::unique_ptr<Model> model,
                std::shared_ptr<RunControl> control, std::optional<Resume> resume);
    Store* store_of(const std::string& run_id);
    std::shared_ptr<RunControl> control_of(const std::string& run_id);
    json params_of(json data) const;

    Hub& m_hub;
    TokenBroker& m_tokens;
    BackgroundTasks& m_tasks;
    RuntimeOptions m_options;
    ProcessIdentity m_self;
    mcp::ConnectionPool m_mcp;  // the MCP servers of this process's runs

    mutable std::mutex m_mutex;
    std::map<std::string, ActiveRun> m_runs;
    std::set<std::string> m_finished;  // runs whose threads may be joined
    std::function<void()> m_on_idle;
};

}  // namespace vantorelle::runtime
