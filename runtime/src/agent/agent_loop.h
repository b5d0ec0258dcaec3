#pragma once
// One run of the agent: the model is asked for a turn, its tool calls are run (after approval
// where the run's policy asks for it), and the results go back to the model until it answers
// without tools, fails, or the run is cancelled. Everything that happens becomes a run event
// and, where it belongs to the transcript, a stored message.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/model.h"
#include "store/store.h"

namespace vantorelle::runtime {

// What the server does with a run's output: events are persisted and delivered; statuses are
// stored and announced; finishing writes the terminal records and ends the run's streams.
class RunEvents {
public:
    virtual ~RunEvents() = default;
    virtual void emit(const RunRow& run, const std::string& method, json data) = 0;
    virtual void set_status(const RunRow& run, RunStatus status) = 0;
    virtual void finish(const RunRow& run, RunStatus status, const std::optional<RtError>& error) = 0;
};

struct RunControl {
    std::atomic<bool> cancelled{false};
    std::atomic<bool> shutting_down{false};  // cancelled because the runtime is stopping
    std::mutex mutex;
    std::condition_variable cv;
    std::string pending_interrupt;  // id of the approval being waited for
    std::optional<json> decision;   // {decision, reason?, args?}

    void cancel(bool shutdown);
};

// Which tool calls wait for the user's approval, from the run's `hitl` option.
enum class ApprovalPolicy { Never, WritesAndRuns, Listed, Always };
struct Approvals {
    ApprovalPolicy policy = ApprovalPolicy::WritesAndRuns;
    std::vector<std::string> listed;
    bool needs_approval(const std::string& tool) const;
    static Approvals from_option(const json& run_input);
};

void run_agent(Store& store, RunRow run, const ThreadRow& thread, std::unique_ptr<Model> model, RunEvents& events,
               const std::shared_ptr<RunControl>& control);

// Stored messages to the chat-completions conversation.
json conversation_from(const std::vector<json>& stored, const std::string& system_prompt);

}  // namespace vantorelle::runtime
