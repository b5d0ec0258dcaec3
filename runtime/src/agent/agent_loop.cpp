#include "agent/agent_loop.h"

#include <fmt/format.h>

#include <map>

#include "base/random.h"
#include "store/clock.h"
#include "tools/tools.h"

namespace vantorelle::runtime {

void RunControl::cancel(bool shutdown) {
    {
        std::lock_guard lock(mutex);
        if (shutdown) shutting_down = true;
        cancelled = true;
    }
    cv.notify_all();
}

bool Approvals::needs_approval(const std::string& tool) const {
    switch (policy) {
        case ApprovalPolicy::Never: return false;
        case ApprovalPolicy::WritesAndRuns: return tool_writes_or_runs(tool);
        case ApprovalPolicy::Listed: return std::find(listed.begin(), listed.end(), tool) != listed.end();
        case ApprovalPolicy::Always: return true;
    }
    return true;
}

Approvals Approvals::from_option(const json& input) {
    Approvals a;
    if (!input.is_object() || !input.contains("hitl")) return a;  // absent: writes and runs
    const json& h = input["hitl"];
    if (h == "never" || h == false) {
        a.policy = ApprovalPolicy::Never;
    } else if (h == "writes" || h == true) {
        a.policy = ApprovalPolicy::WritesAndRuns;
    } else if (h == "always") {
        a.policy = ApprovalPolicy::Always;
    } else if (h.is_object() && h.size() == 1 && h.contains("ask") && h["ask"].is_array() &&
               std::all_of(h["ask"].begin(), h["ask"].end(), [](const json& v) { return v.is_string(); })) {
        a.policy = ApprovalPolicy::Listed;
        for (const json& v : h["ask"]) a.listed.push_back(v);
    } else {
        a.policy = ApprovalPolicy::Always;  // malformed: ask for everything
    }
    return a;
}

json conversation_from(const std::vector<json>& stored, const std::string& system_prompt) {
    json out = json::array();
    out.push_back({{"role", "system"}, {"content", system_prompt}});
    std::vector<std::string> open_calls;
    auto close_open_calls = [&] {
        for (const std::string& id : open_calls)
            out.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", "Stopped before it finished"}});
        open_calls.clear();
    };
    for (const json& m : stored) {
        if (!m.is_object() || m.value("kind", "") == "run_error") continue;
        std::string role = m.value("role", "");
        if (role == "tool") {
            std::string id = m.value("tool_call_id", "");
            auto it = std::find(open_calls.begin(), open_calls.end(), id);
            if (it == open_calls.end()) continue;
            open_calls.erase(it);
            out.push_back({{"role", "tool"}, {"tool_call_id", id}, {"content", m.value("content", "")}});
            continue;
        }
        close_open_calls();
        if (role == "human") {
            out.push_back({{"role", "user"}, {"content", m.value("content", "")}});
        } else if (role == "ai") {
            json msg = {{"role", "assistant"}};
            std::string text = m.contains("content") && m["content"].is_string() ? m["content"].get<std::string>() : "";
            msg["content"] = text.empty() ? json(nullptr) : json(text);
            if (m.contains("tool_calls") && m["tool_calls"].is_array() && !m["tool_calls"].empty()) {
                json calls = json::array();
                for (const json& c : m["tool_calls"]) {
                    calls.push_back({{"id", c.value("id", "")},
                                     {"type", "function"},
                                     {"function", {{"name", c.value("name", "")}, {"arguments", dump_json(c.value("args", json::object()))}}}});
                    open_calls.push_back(c.value("id", ""));
                }
                msg["tool_calls"] = calls;
            }
            out.push_back(msg);
        }
    }
    close_open_calls();
    return out;
}

namespace {

std::string tool_description(const std::string& name, const json& input) {
    auto s = [&](const char* a, const char* b = nullptr) -> std::string {
        if (input.contains(a) && input[a].is_string()) return input[a];
        if (b && input.contains(b) && input[b].is_string()) return input[b];
        return {};
    };
    if (name == "read_file" && !s("path", "file_path").empty()) return "Reading " + s("path", "file_path");
    if (name == "write_file" && !s("path", "file_path").empty()) return "Writing " + s("path", "file_path");
    if (name == "edit_file" && !s("path", "file_path").empty()) return "Editing " + s("path", "file_path");
    if (name == "ls") return "Listing " + (s("path", "directory").empty() ? std::string(".") : s("path", "directory"));
    if (name == "grep" && !s("pattern", "query").empty()) return "Searching for \"" + s("pattern", "query") + "\"";
    if (name == "glob")
        return s("pattern", "query").empty() ? "Finding files" : "Finding files matching \"" + s("pattern", "query") + "\"";
    if (name == "run_command") {
        std::string cmd = s("command");
        size_t end = cmd.find_first_of(" \t\n;&|");
        std::string prog = cmd.substr(0, end);
        size_t slash = prog.rfind('/');
        if (slash != std::string::npos) prog = prog.substr(slash + 1);
        return prog.empty() ? "Running command" : "Running " + prog;
    }
    if (name == "write_todos") return "Updating plan";
    return name;
}

// Turns the model's stream into "messages" events.
class TurnStream final : public ModelStream {
public:
    TurnStream(RunEvents& events, const RunRow& run, std::string message_id)
        : m_events(events), m_run(run), m_id(std::move(message_id)) {}

    void text_delta(const std::string& text) override {
        if (!m_text_open) {
            m_text_open = true;
            m_events.emit(m_run, "messages", {{"event", "content-block-start"}, {"index", 0}, {"content", {{"type", "text"}}}});
        }
        m_events.emit(m_run, "messages",
                      {{"event", "content-block-delta"}, {"index", 0}, {"delta", {{"type", "text-delta"}, {"text", text}}}});
    }

    void tool_call_delta(size_t index, const std::string& id, const std::string& name, const std::string& frag) override {
        size_t block = index + 1;
        auto& known = m_calls[block];
        if (!id.empty()) known.first = id;
        if (!name.empty()) known.second = name;
        if (!m_open.count(block)) {
            m_open.insert({block, true});
            m_events.emit(m_run, "messages",
                          {{"event", "content-block-start"},
                           {"index", block},
                           {"content", {{"type", "tool_call"}, {"id", known.first}, {"name", known.second}}}});
        }
        m_events.emit(m_run, "messages",
                      {{"event", "content-block-delta"},
                       {"index", block},
                       {"delta",
                        {{"type", "block-delta"},
                         {"fields", {{"type", "tool_call_chunk"}, {"id", known.first}, {"name", known.second}, {"partial_json", frag}}}}}});
    }

    void finish(const ModelTurn& turn) {
        if (m_text_open) m_events.emit(m_run, "messages", {{"event", "content-block-finish"}, {"index", 0}});
        for (size_t i = 0; i < turn.calls.size(); ++i) {
            json args = parse_json(turn.calls[i].arguments);
            if (!args.is_object()) args = json::object();
            m_events.emit(m_run, "messages",
                          {{"event", "content-block-finish"},
                           {"index", i + 1},
                           {"content", {{"type", "tool_call"}, {"id", turn.calls[i].id}, {"name", turn.calls[i].name}, {"args", args}}}});
        }
        m_events.emit(m_run, "messages",
                      {{"event", "message-finish"},
                       {"id", m_id},
                       {"usage", {{"inputTokens", turn.input_tokens}, {"outputTokens", turn.output_tokens}}}});
    }

private:
    RunEvents& m_events;
    const RunRow& m_run;
    std::string m_id;
    bool m_text_open = false;
    std::map<size_t, bool> m_open;
    std::map<size_t, std::pair<std::string, std::string>> m_calls;
};

constexpr int kMaxTurns = 50;

}  // namespace

void run_agent(Store& store, RunRow run, const ThreadRow& thread, std::unique_ptr<Model> model, RunEvents& events,
               const std::shared_ptr<RunControl>& control) {
    const std::string text = run.input.value("text", "");
    events.set_status(run, RunStatus::Running);
    events.emit(run, "lifecycle", {{"event", "started"}, {"runId", run.id}, {"threadId", run.thread_id}});

    // The user's message, as events (so a replay rebuilds it) and as a stored message.
    const std::string human_id = "msg-" + uuid_v4();
    events.emit(run, "messages", {{"event", "message-start"}, {"id", human_id}, {"role", "human"}});
    events.emit(run, "messages", {{"event", "content-block-start"}, {"index", 0}, {"content", {{"type", "text"}}}});
    events.emit(run, "messages",
                {{"event", "content-block-delta"}, {"index", 0}, {"delta", {{"type", "text-delta"}, {"text", text}}}});
    events.emit(run, "messages", {{"event", "content-block-finish"}, {"index", 0}});
    events.emit(run, "messages", {{"event", "message-finish"}, {"id", human_id}});
    json human = {{"id", human_id}, {"role", "human"}, {"content", text}, {"createdAt", now_ms()}};
    if (run.input.contains("attachmentIds")) human["attachmentIds"] = run.input["attachmentIds"];
    store.append_message(run.thread_id, run.id, human);

    auto dir = ConfinedDir::open(thread.cwd);
    if (!dir) {
        events.finish(run, RunStatus::Failed, configuration_error("The thread's folder cannot be opened: " + dir.error()));
        return;
    }
    const Approvals approvals = Approvals::from_option(run.input);
    const std::string system_prompt = fmt::format(
        "You are a coding agent working in the folder {}. Use the tools to read, search and change files there and to "
        "run commands. Paths are relative to that folder. Be brief.",
        thread.cwd);
    const json tools = tool_definitions();

    auto stopped = [&] {
        if (!control->cancelled.load()) return false;
        if (control->shutting_down.load())
            events.finish(run, RunStatus::Failed, network_error("The local runtime stopped before this run finished"));
        else
            events.finish(run, RunStatus::Cancelled, std::nullopt);
        return true;
    };

    for (int turn_no = 0; turn_no < kMaxTurns; ++turn_no) {
        if (stopped()) return;
        json conversation = conversation_from(store.all_messages(run.thread_id), system_prompt);
        const std::string ai_id = "msg-" + uuid_v4();
        events.emit(run, "messages", {{"event", "message-start"}, {"id", ai_id}, {"role", "ai"}});
        TurnStream stream(events, run, ai_id);
        auto turn = model->complete(conversation, tools, stream, control->cancelled);
        if (!turn) {
            events.emit(run, "messages", {{"event", "error"}, {"message", turn.error().message}});
            if (stopped()) return;
            events.finish(run, RunStatus::Failed, turn.error());
            return;
        }
        stream.finish(*turn);
        json calls = json::array();
        std::vector<json> parsed_args;
        for (const ToolCall& c : turn->calls) {
            json args = parse_json(c.arguments);
            if (!args.is_object()) args = json::object();
            calls.push_back({{"id", c.id}, {"name", c.name}, {"args", args}});
            parsed_args.push_back(args);
        }
        json ai = {{"id", ai_id}, {"role", "ai"}, {"content", turn->text}, {"createdAt", now_ms()},
                   {"usage", {{"inputTokens", turn->input_tokens}, {"outputTokens", turn->output_tokens}}}};
        if (!calls.empty()) ai["tool_calls"] = calls;
        store.append_message(run.thread_id, run.id, ai);
        if (stopped()) return;
        if (turn->calls.empty()) {
            events.finish(run, RunStatus::Completed, std::nullopt);
            return;
        }

        for (size_t i = 0; i < turn->calls.size(); ++i) {
            const ToolCall& call = turn->calls[i];
            json input = parsed_args[i];
            const std::string description = tool_description(call.name, input);
            auto record_result = [&](bool ok, const std::string& output) {
                events.emit(run, "tools",
                            ok ? json{{"event", "tool-finished"}, {"toolCallId", call.id}, {"output", output}}
                               : json{{"event", "tool-error"}, {"toolCallId", call.id}, {"message", output}});
                store.append_message(run.thread_id, run.id,
                                     {{"id", "msg-" + uuid_v4()},
                                      {"role", "tool"},
                                      {"tool_call_id", call.id},
                                      {"name", call.name},
                                      {"content", output},
                                      {"status", ok ? "success" : "error"},
                                      {"createdAt", now_ms()}});
            };
            if (stopped()) return;
            if (!is_known_tool(call.name)) {
                record_result(false, "unknown tool: " + call.name);
                continue;
            }
            if (approvals.needs_approval(call.name)) {
                const std::string interrupt_id = "interrupt-" + uuid_v4();
                {
                    std::lock_guard lock(control->mutex);
                    control->pending_interrupt = interrupt_id;
                    control->decision.reset();
                }
                // The status first: whoever sees the request finds the run already waiting.
                events.set_status(run, RunStatus::Interrupted);
                events.emit(run, "input",
                            {{"event", "input.requested"},
                             {"interruptId", interrupt_id},
                             {"interruptType", "hitl_approval"},
                             {"payload", {{"toolCallId", call.id}, {"toolName", call.name}, {"input", input}, {"description", description}}}});
                json decision;
                {
                    std::unique_lock lock(control->mutex);
                    control->cv.wait(lock, [&] { return control->cancelled.load() || control->decision.has_value(); });
                    if (control->decision) decision = *control->decision;
                    control->pending_interrupt.clear();
                    control->decision.reset();
                }
                if (stopped()) return;
                events.set_status(run, RunStatus::Running);
                std::string verdict = decision.value("decision", "reject");
                json resolved = {{"event", "input.resolved"}, {"interruptId", interrupt_id}, {"decision", verdict}};
                if (decision.contains("reason") && decision["reason"].is_string()) resolved["reason"] = decision["reason"];
                events.emit(run, "input", resolved);
                if (verdict == "reject") {
                    std::string reason = decision.value("reason", "");
                    record_result(false, reason.empty() ? "The user declined this tool call"
                                                        : "The user declined this tool call: " + reason);
                    continue;
                }
                if (verdict == "edit" && decision.contains("args") && decision["args"].is_object()) input = decision["args"];
            }
            events.emit(run, "tools",
                        {{"event", "tool-started"}, {"toolCallId", call.id}, {"toolName", call.name}, {"input", input},
                         {"description", description}});
            ToolContext ctx;
            ctx.dir = &*dir;
            ctx.cancelled = &control->cancelled;
            ctx.on_output = [&](const std::string& chunk) {
                events.emit(run, "tools", {{"event", "tool-output-delta"}, {"toolCallId", call.id}, {"delta", chunk}});
            };
            ToolOutcome outcome = run_tool(call.name, input, ctx);
            if (!outcome.todos.is_null()) events.emit(run, "updates", {{"todos", outcome.todos}});
            record_result(outcome.ok, outcome.output);
        }
    }
    events.finish(run, RunStatus::Failed, internal_error(fmt::format("The run stopped after {} model turns", kMaxTurns)));
}

}  // namespace vantorelle::runtime
