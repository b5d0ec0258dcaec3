#pragma once
// One run of the agent: the model is asked for a turn, its tool calls are run, and the results go
// back to the model until it answers without tools, fails, or the run is cancelled. Everything
// that happens becomes a run event and, where it belongs to the transcript, a stored message.
//
// A tool call that needs the user's approval parks the run: it emits "input.requested" and the
// lifecycle event "interrupted", which ends the run's event stream, and the thread of the run
// ends. `respond` (in any runtime process sharing the store) claims the parked run and runs the
// loop again with the answer: the loop always continues from the transcript, so it picks up the
// tool calls that have no result yet.
//
// Besides the built-in tools, a run offers the tools of the MCP servers of its folder (see
// mcp/toolset.h for their names). They are connected when the run begins, through the process's
// pool: the run waits for them a few seconds at most, a server that fails is left out with a
// note ("custom" event "mcp.servers" and a line on standard error), and one still starting adds
// its tools to a later turn. Their calls follow the same approval rules as the built-in tools:
// with the default policy every MCP call asks first, as a write or a command does.

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agent/model.h"
#include "agent/run_request.h"
#include "store/store.h"

namespace vantorelle::runtime {

class BackgroundTasks;
namespace mcp {
class ConnectionPool;
}

enum class Verdict { Approve, Reject, Edit };

constexpr std::string_view to_text(Verdict v) {
    switch (v) {
        case Verdict::Approve: return "approve";
        case Verdict::Reject: return "reject";
        case Verdict::Edit: return "edit";
    }
    return "reject";
}

struct Decision {
    Verdict verdict = Verdict::Reject;
    std::optional<std::string> reason;
    json args;  // Edit: the tool input to use
};

// The answer a parked run is resumed with.
struct Resume {
    std::string interrupt_id;
    std::string tool_call_id;
    Decision decision;
};

// What the runs manager does with a run's output: events are persisted and delivered; statuses are
// stored and announced; parking and finishing write their records and end the run's streams.
class RunEvents {
public:
    virtual ~RunEvents() = default;
    virtual void emit(const RunRow& run, const std::string& method, json data) = 0;
    virtual void set_status(const RunRow& run, RunStatus status) = 0;
    // "input.requested" with `request`, then lifecycle "interrupted"; the run waits for `pending`.
    virtual void park(const RunRow& run, const json& pending, const json& request) = 0;
    virtual void finish(const RunRow& run, RunStatus status, const std::optional<RtError>& error) = 0;
};

struct RunControl {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> shutting_down{false};  // cancelled because the runtime is stopping

    void cancel(bool shutdown) {
        if (shutdown) shutting_down = true;
        cancelled = true;
    }
};

// Which tool calls wait for the user's approval, from the run's `hitl` option. `Listed` names tools
// as the model sees them, MCP tools by their "mcp__" names.
enum class ApprovalPolicy { Never, WritesAndRuns, Listed, Always };
// A built-in tool, or one of an MCP server, which can do anything and so counts as a write.
enum class ToolKind { BuiltIn, Mcp };
struct Approvals {
    ApprovalPolicy policy = ApprovalPolicy::WritesAndRuns;
    std::vector<std::string> listed;
    bool needs_approval(const std::string& tool, ToolKind kind = ToolKind::BuiltIn) const;
    static Approvals from_option(const json& run_input);
};

// The model turns a run may take; a run still calling tools after them fails with a clear error.
inline constexpr int kMaxTurns = 50;
// How long a run waits for its MCP servers before its first turn.
inline constexpr std::chrono::milliseconds kMcpStartWait{10000};

struct RunSetup {
    Store* store = nullptr;
    RunRow run;
    ThreadRow thread;
    std::unique_ptr<Model> model;
    RunEvents* events = nullptr;
    std::shared_ptr<RunControl> control;
    std::optional<Resume> resume;  // set when a parked run continues
    BackgroundTasks* tasks = nullptr;  // where background commands go
    mcp::ConnectionPool* mcp = nullptr;  // none: no MCP tools
};

void run_agent(RunSetup setup);

}  // namespace vantorelle::runtime
