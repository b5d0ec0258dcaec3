/*
 * Drives a run from its first event to its last, with the stored transcript as the state that
 * links the steps: messages, answers and tool results are appended to the store, and the next turn
 * reads them back from there. `run` prepares the folder, the approval policy, the context and the
 * MCP tools, then repeats `take_turn`, which passes a turn's calls to `run_calls`. TurnStream
 * turns the model's partial output into events while the turn is being made. Cancellation is
 * noticed between steps by `stopped`, which also ends the run.
 */
#include "agent/agent_loop.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>

#include "agent/context.h"
#include "mcp/toolset.h"
#include "protocol/limits.h"
#include "protocol/records.h"
#include "base/random.h"
#include "store/clock.h"
#include "tools/tools.h"

namespace vantorelle::runtime {

// `kind` matters only under WritesAndRuns, where an MCP tool asks whatever its name is. Listed
// compares exact names, so an empty list asks for nothing.
bool Approvals::needs_approval(const std::string& tool, ToolKind kind) const {
    switch (policy) {
        case ApprovalPolicy::Never: return false;
        case ApprovalPolicy::WritesAndRuns: return kind == ToolKind::Mcp || tool_writes_or_runs(tool);
        case ApprovalPolicy::Listed: return std::find(listed.begin(), listed.end(), tool) != listed.end();
        case ApprovalPolicy::Always: return true;
    }
    return true;
}

// A `hitl` value that is present but not recognised falls to the strictest policy: null, a number,
// {ask: ["ls", 3]} or an object with two keys all end as Always. An empty name list is well
// formed, since all_of holds for no elements, and gives Listed with nothing to ask for.
Approvals Approvals::from_option(const json& input) {
    Approvals a;
    if (!input.is_object() || !input.contains("hitl")) return a;  // absent: writes and runs
    const json& h = input["hitl"];
    auto names = [](const json& list) {
        return list.is_array() && std::all_of(list.begin(), list.end(), [](const json& v) { return v.is_string(); });
    };
    if (h == "never" || h == false) {
        a.policy = ApprovalPolicy::Never;
    } else if (h == "writes" || h == true) {
        a.policy = ApprovalPolicy::WritesAndRuns;
    } else if (h == "always") {
        a.policy = ApprovalPolicy::Always;
    } else if (h.is_object() && h.size() == 1 && ((h.contains("ask") && names(h["ask"])) ||
                                                 (h.contains("tools") && names(h["tools"])))) {
        // {ask: [names]} or, as the page's library sends it, {tools: [names]}: ask for those.
        a.policy = ApprovalPolicy::Listed;
        for (const json& v : h.contains("ask") ? h["ask"] : h["tools"]) a.listed.push_back(v);
    } else {
        a.policy = ApprovalPolicy::Always;  // malformed: ask for everything
    }
    return a;
}

namespace {

// Stored tool outputs and message deltas are bounded, so transcript pages and event lines fit the
// relay.
constexpr size_t kMaxStoredOutput = 256 * 1024;
// The size at which begin_fresh cuts the user's text into deltas; the model's own deltas are
// passed on as they arrive.
constexpr size_t kMaxDelta = 1024 * 1024;
// Bounds a whole stored assistant message, text and calls together, not the arguments alone.
constexpr size_t kMaxStoredArgs = 4 * 1024 * 1024;
// How much of the transcript a run reads for its context, per token of the model's budget.
constexpr size_t kWindowBytesPerToken = 16;

// Output of up to 262144 bytes is returned unchanged. The note comes on top of the kept prefix, so
// a result can be slightly longer than kMaxStoredOutput: 300000 bytes end with "300000 bytes in
// all, the first 256 KiB kept".
std::string capped_output(const std::string& output) {
    if (output.size() <= kMaxStoredOutput) return output;
    return utf8_prefix(output, kMaxStoredOutput) +
           fmt::format("\n[output truncated: {} bytes in all, the first {} KiB kept]", output.size(),
                       kMaxStoredOutput >> 10);
}

// A file tool or grep without its expected string argument falls through to the bare tool name at
// the end; ls, glob and run_command have a general wording for that case instead.
std::string tool_description(const std::string& name, const json& input) {
    // Tries key `a`, then `b`. The `contains` test has to come first, because operator[] on a
    // const json requires the key to exist.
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
        // Keeps the program's name alone: "/usr/bin/git status" is cut at the space to
        // "/usr/bin/git", then after the last slash to "git". Without a separator find_first_of
        // gives npos, and substr takes the whole command.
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
    // Holds references to the events and the run, so both must outlive the stream. take_turn makes
    // a new stream for each turn, with the id under which the answer is later stored.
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

    // Text owns block 0, so call 0 becomes block 1 even in a turn without text. The id and name
    // are remembered from the fragment that brings them and repeated on later fragments that leave
    // them empty.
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

    // Ends the text block, when one is open.
    void close_text() {
        // Without text there was no start event, so no finish is sent; clearing the flag keeps a
        // second call silent.
        if (m_text_open) m_events.emit(m_run, "messages", {{"event", "content-block-finish"}, {"index", 0}});
        m_text_open = false;
    }

    // `calls`: the turn's tool calls with their parsed arguments.
    void finish(const ModelTurn& turn, const std::vector<json>& calls) {
        close_text();
        // Blocks are closed by position, calls[i] as block i + 1, which matches tool_call_delta as
        // long as `calls` keeps the order of the model's indexes. These events carry the complete
        // parsed arguments, where the deltas had only fragments.
        for (size_t i = 0; i < calls.size(); ++i) {
            m_events.emit(m_run, "messages",
                          {{"event", "content-block-finish"},
                           {"index", i + 1},
                           {"content", {{"type", "tool_call"}, {"id", calls[i]["id"]}, {"name", calls[i]["name"]}, {"args", calls[i]["args"]}}}});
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
    // Blocks whose start event was sent; only the presence of a key counts, not its value.
    std::map<size_t, bool> m_open;
    // The latest non-empty id and name of each call, by block.
    std::map<size_t, std::pair<std::string, std::string>> m_calls;
};


class RunLoop {
public:
    explicit RunLoop(RunSetup& s)
        : m_s(s), m_store(*s.store), m_run(s.run), m_events(*s.events), m_control(*s.control) {}

    void run();

private:
    // Stop means the run is already finished or parked, so the caller returns without emitting
    // anything more. Continue means the calls have their results and the model can be asked again.
    enum class Step { Continue, Stop };

    bool stopped();
    void begin_fresh();
    void begin_resumed();
    // The tool calls of the run's latest assistant message that have no result yet.
    std::vector<json> pending_calls();
    Step run_calls(const std::vector<json>& calls);
    Step take_turn(int& turns);
    // A turn whose answer ended early: its text is kept, marked as cut off, and the run fails with
    // an error that may be tried again.
    Step cut_off(const ModelTurn& turn, TurnStream& stream, const std::string& ai_id);
    void record_result(const json& call, bool ok, const std::string& output, const json& attachment_ids = nullptr);
    int turns_taken();
    void open_mcp();
    // An MCP tool's answer; its images, for a model that takes them, become attachments of the
    // thread whose ids `attachment_ids` receives.
    ToolOutcome run_mcp_tool(const std::string& name, const json& input, json& attachment_ids);

    // Refers to run_agent's parameter, which outlives this object; the references below point at
    // what it names.
    RunSetup& m_s;
    Store& m_store;
    RunRow m_run;
    RunEvents& m_events;
    RunControl& m_control;
    // Empty until `run` has opened the folder. system_prompt and the tool contexts take its
    // address, so it must be set before either is used.
    std::optional<ConfinedDir> m_dir;
    std::optional<Context> m_context;
    // Null when the run has no connection pool. run_calls chooses ToolKind::Mcp only when it is
    // set, which is why run_mcp_tool can use it without a test.
    std::unique_ptr<mcp::Toolset> m_mcp;
    Approvals m_approvals;
    RunRequest m_request;
    std::vector<json> m_messages;  // the thread's stored messages read so far
    // The highest `seq` read so far; later turns ask the store for what follows it.
    int64_t m_last_seq = 0;
    bool m_loaded = false;
};

// Finishes the run itself when it returns true, so the caller must return at once: asking again
// would finish the run twice. `cancelled` is read first because RunControl::cancel sets it last;
// once it is seen, `shutting_down` already tells the reason.
bool RunLoop::stopped() {
    if (!m_control.cancelled.load()) return false;
    if (m_control.shutting_down.load())
        m_events.finish(m_run, RunStatus::Failed, network_error("The local runtime stopped before this run finished"));
    else
        m_events.finish(m_run, RunStatus::Cancelled, std::nullopt);
    return true;
}

// The user's message has to be in the store before the first turn, since take_turn builds the
// conversation from stored messages and not from the request.
void RunLoop::begin_fresh() {
    RunRequest request = RunRequest::from_stored(m_run.input, m_run.model);
    m_events.set_status(m_run, RunStatus::Running);
    m_events.emit(m_run, "lifecycle", {{"event", "started"}, {"runId", m_run.id}, {"threadId", m_run.thread_id}});
    // The user's message, as events (so a replay rebuilds it) and as a stored message.
    const std::string human_id = request.message_id.value_or("msg-" + uuid_v4());
    m_events.emit(m_run, "messages", {{"event", "message-start"}, {"id", human_id}, {"role", "human"}});
    m_events.emit(m_run, "messages", {{"event", "content-block-start"}, {"index", 0}, {"content", {{"type", "text"}}}});
    for (size_t at = 0; at < request.text.size();) {
        // Moves the cut back while it would fall on a UTF-8 continuation byte. With a three-byte
        // character starting at byte 1048575, the cut at 1048576 moves to 1048575 and the
        // character opens the next piece. The `at + 1` bound keeps at least one byte in each
        // piece, so the loop advances even on malformed text.
        size_t end = std::min(request.text.size(), at + kMaxDelta);
        while (end > at + 1 && end < request.text.size() && (static_cast<unsigned char>(request.text[end]) & 0xC0) == 0x80)
            --end;
        std::string piece = request.text.substr(at, end - at);
        at = end;
        m_events.emit(m_run, "messages",
                      {{"event", "content-block-delta"}, {"index", 0}, {"delta", {{"type", "text-delta"}, {"text", piece}}}});
    }
    m_events.emit(m_run, "messages", {{"event", "content-block-finish"}, {"index", 0}});
    json finish = {{"event", "message-finish"}, {"id", human_id}};
    if (!request.attachment_ids.empty()) finish["attachmentIds"] = request.attachment_ids;
    m_events.emit(m_run, "messages", finish);
    json human = {{"id", human_id}, {"role", "human"}, {"content", request.text}, {"createdAt", now_ms()}};
    if (!request.attachment_ids.empty()) human["attachmentIds"] = request.attachment_ids;
    m_store.append_message(m_run.thread_id, m_run.id, human);
}

// Needs m_s.resume to be set. It only announces the decision, which run_calls applies later; no
// message is stored, as the user's message went into the transcript when the run began.
void RunLoop::begin_resumed() {
    const Resume& r = *m_s.resume;
    m_events.emit(m_run, "lifecycle", {{"event", "running"}, {"runId", m_run.id}, {"threadId", m_run.thread_id}});
    json resolved = {{"event", "input.resolved"}, {"interruptId", r.interrupt_id}, {"decision", to_text(r.decision.verdict)}};
    if (r.decision.reason) resolved["reason"] = *r.decision.reason;
    m_events.emit(m_run, "input", resolved);
}

// Counting from the transcript makes the turn limit span pauses: a run parked in its third turn
// has three "ai" messages, so it goes on with 3 of its 50 turns used.
int RunLoop::turns_taken() {
    int n = 0;
    for (const json& m : m_store.run_messages(m_run.thread_id, m_run.id))
        if (m.value("role", "") == "ai" && m.value("kind", "") != "run_error") ++n;
    return n;
}

// Walks back from the newest message, collecting answered ids until it meets the assistant message
// that made the calls. For calls A, B and C, with A's result stored and the run parked at B, it
// returns B and C in their order.
std::vector<json> RunLoop::pending_calls() {
    std::vector<json> messages = m_store.run_messages(m_run.thread_id, m_run.id);
    std::set<std::string> answered;
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const json& m = *it;
        std::string role = m.value("role", "");
        if (role == "tool") {
            answered.insert(m.value("tool_call_id", ""));
            continue;
        }
        // With another kind of message in the way no call is waiting, and the run goes straight to
        // a model turn.
        if (role != "ai" || m.value("kind", "") == "run_error") return {};
        std::vector<json> out;
        if (m.contains("tool_calls") && m["tool_calls"].is_array())
            for (const json& c : m["tool_calls"])
                if (!answered.count(c.value("id", ""))) out.push_back(c);
        return out;
    }
    return {};
}

// The event and the stored message carry the same capped text. The stored message is what marks
// the call as answered: without it, pending_calls would return the call again after a resume.
void RunLoop::record_result(const json& call, bool ok, const std::string& output, const json& attachment_ids) {
    std::string stored = capped_output(output);
    const std::string id = call.value("id", "");
    m_events.emit(m_run, "tools",
                  ok ? json{{"event", "tool-finished"}, {"toolCallId", id}, {"output", stored}}
                     : json{{"event", "tool-error"}, {"toolCallId", id}, {"message", stored}});
    json message = {{"id", "msg-" + uuid_v4()},
                    {"role", "tool"},
                    {"tool_call_id", id},
                    {"name", call.value("name", "")},
                    {"content", stored},
                    {"status", ok ? "success" : "error"},
                    {"createdAt", now_ms()}};
    // The default argument is a JSON null, which fails is_array, so results without images get no
    // "attachmentIds" key.
    if (attachment_ids.is_array() && !attachment_ids.empty()) message["attachmentIds"] = attachment_ids;
    m_store.append_message(m_run.thread_id, m_run.id, std::move(message));
}

// Runs the calls one after another in the order given. An unknown or declined call gets an error
// result instead of ending the run, so the model can react to it in its next turn.
RunLoop::Step RunLoop::run_calls(const std::vector<json>& calls) {
    for (const json& call : calls) {
        if (stopped()) return Step::Stop;
        const std::string id = call.value("id", "");
        const std::string name = call.value("name", "");
        json input = call.value("args", json::object());
        if (!input.is_object()) input = json::object();
        // A name offered by an MCP server is taken as that server's tool, even if a built-in tool
        // has the same name.
        const ToolKind kind = m_mcp && m_mcp->offers(name) ? ToolKind::Mcp : ToolKind::BuiltIn;
        const std::string description = kind == ToolKind::Mcp ? m_mcp->describe(name) : tool_description(name, input);
        // Comes before the approval step, so the user is not asked about a call that cannot run.
        if (kind == ToolKind::BuiltIn && !is_known_tool(name)) {
            record_result(call, false,
                          name.starts_with(mcp::kToolPrefix) ? name + ": its MCP server is not connected in this run"
                                                             : "unknown tool: " + name);
            continue;
        }
        std::optional<Decision> decision;
        // The decision covers only the call that was parked. The other calls of the turn go
        // through the policy as usual and may park the run again.
        if (m_s.resume && m_s.resume->tool_call_id == id) decision = m_s.resume->decision;
        if (!decision && m_approvals.needs_approval(name, kind)) {
            const std::string interrupt_id = "interrupt-" + uuid_v4();
            // Parking records no result for this call, so a resumed run finds it and the calls
            // after it as pending. Calls before it have their results stored and are not run
            // twice.
            m_events.park(m_run, {{"interruptId", interrupt_id}, {"toolCallId", id}, {"toolName", name}},
                          {{"event", "input.requested"},
                           {"interruptId", interrupt_id},
                           {"interruptType", "hitl_approval"},
                           {"payload", {{"toolCallId", id}, {"toolName", name}, {"input", input}, {"description", description}}}});
            return Step::Stop;
        }
        if (decision && decision->verdict == Verdict::Reject) {
            record_result(call, false,
                          decision->reason && !decision->reason->empty()
                              ? "The user declined this tool call: " + *decision->reason
                              : "The user declined this tool call");
            continue;
        }
        // An edit whose args are not an object leaves the model's input in place.
        if (decision && decision->verdict == Verdict::Edit && decision->args.is_object()) input = decision->args;
        m_events.emit(m_run, "tools",
                      {{"event", "tool-started"}, {"toolCallId", id}, {"toolName", name}, {"input", input},
                       {"description", description}});
        ToolContext ctx;
        ctx.dir = &*m_dir;
        ctx.cancelled = &m_control.cancelled;
        ctx.background = {m_s.tasks, &m_store, m_run.thread_id, m_run.id};
        // Captures this iteration's `id` by reference, so it must not be called after the
        // iteration ends. Only built-in tools get `ctx`; an MCP call sends no output deltas.
        ctx.on_output = [&](const std::string& chunk) {
            m_events.emit(m_run, "tools", {{"event", "tool-output-delta"}, {"toolCallId", id}, {"delta", chunk}});
        };
        // Filled by run_mcp_tool alone; for a built-in tool it stays empty.
        json images = json::array();
        ToolOutcome outcome = kind == ToolKind::Mcp ? run_mcp_tool(name, input, images) : run_tool(name, input, ctx);
        if (!outcome.todos.is_null()) m_events.emit(m_run, "updates", {{"todos", outcome.todos}});
        record_result(call, outcome.ok, outcome.output, images);
    }
    // The answer is used up. Clearing it keeps the decision from applying to a call of a later
    // turn that happens to carry the same id.
    m_s.resume.reset();
    return Step::Continue;
}

RunLoop::Step RunLoop::take_turn(int& turns) {
    // Tested before the count goes up: with `turns` at 49 the fiftieth turn still runs, with 50
    // the run fails.
    if (turns >= kMaxTurns) {
        RtError e = internal_error(fmt::format(
            "The run stopped after {} model turns, the most one run may take. Send a message to let the agent go on.",
            kMaxTurns));
        e.code = "turn_limit";
        m_events.finish(m_run, RunStatus::Failed, e);
        return Step::Stop;
    }
    ++turns;
    // The first turn reads the newest messages that can matter to the model (a few times its
    // budget); the thread's messages only grow while it runs, so later turns read what is new.
    std::vector<json> fresh;
    if (!m_loaded) {
        PageQuery window;
        window.limit = INT64_MAX;
        // A budget of 100000 tokens gives 1600000 bytes. Budgets under 1000 count as 1000, so the
        // window is at least 16000 bytes, even for a zero or negative budget.
        window.max_bytes = static_cast<size_t>(std::max<int64_t>(token_budget(m_request.model), 1000)) * kWindowBytesPerToken;
        fresh = m_store.messages_page(m_run.thread_id, window).messages;
        m_loaded = true;
    } else {
        fresh = m_store.messages_after(m_run.thread_id, m_last_seq);
    }
    // This run's own messages also reach m_messages by way of the store, so nothing else may push
    // them here, or the model would see them twice.
    for (json& m : fresh) {
        m_last_seq = std::max(m_last_seq, m.value("seq", int64_t{0}));
        m_messages.push_back(std::move(m));
    }
    json conversation = m_context->conversation(m_messages);
    const std::string ai_id = "msg-" + uuid_v4();
    m_events.emit(m_run, "messages", {{"event", "message-start"}, {"id", ai_id}, {"role", "ai"}});
    TurnStream stream(m_events, m_run, ai_id);
    json tools = tool_definitions();
    if (m_mcp)
        for (json& t : m_mcp->definitions()) tools.push_back(std::move(t));
    auto turn = m_s.model->complete(conversation, tools, stream, m_control.cancelled);
    // A cancelled request can also come back as an error, so `stopped` is asked before the run is
    // marked Failed; otherwise a cancel would be reported as a model failure.
    if (!turn) {
        m_events.emit(m_run, "messages", {{"event", "error"}, {"message", turn.error().message}});
        if (stopped()) return Step::Stop;
        m_events.finish(m_run, RunStatus::Failed, turn.error());
        return Step::Stop;
    }
    // Decided before the calls are looked at: those of a cut-off answer are neither run nor
    // stored, as their arguments may be incomplete.
    if (turn->cut_off) return cut_off(*turn, stream, ai_id);
    // Each call's arguments, parsed once: an answer that is not a JSON object, or that nests
    // deeper than the messages and events that keep it can hold, counts as none.
    std::vector<json> calls;
    calls.reserve(turn->calls.size());
    for (const ToolCall& c : turn->calls) {
        auto parsed = parse_json_bounded(c.arguments, JsonLimits{kMaxToolArgsDepth});
        json args = parsed && parsed->is_object() ? std::move(parsed).value() : json::object();
        calls.push_back({{"id", c.id}, {"name", c.name}, {"args", std::move(args)}});
    }
    stream.finish(*turn, calls);
    json ai = {{"id", ai_id}, {"role", "ai"}, {"content", turn->text}, {"createdAt", now_ms()},
               {"usage", {{"inputTokens", turn->input_tokens}, {"outputTokens", turn->output_tokens}}}};
    if (!calls.empty()) ai["tool_calls"] = calls;
    // Affects the stored message only: `ai` holds its own copy of the calls, so `calls` keeps the
    // full arguments.
    shrink_to_fit(ai, kMaxStoredArgs);
    m_store.append_message(m_run.thread_id, m_run.id, ai);
    // The answer is stored by now, so a cancel seen here still leaves it in the transcript.
    if (stopped()) return Step::Stop;
    if (calls.empty()) {
        m_events.finish(m_run, RunStatus::Completed, std::nullopt);
        return Step::Stop;
    }
    // The calls as the model sent them (not as stored, which may be shortened).
    return run_calls(calls);
}

// The error event takes the place of "message-finish". When no text had arrived nothing is stored,
// so the transcript gets no empty answer.
RunLoop::Step RunLoop::cut_off(const ModelTurn& turn, TurnStream& stream, const std::string& ai_id) {
    RtError e = network_error("The model's answer was cut off before it ended. Try again.", true);
    stream.close_text();
    m_events.emit(m_run, "messages", {{"event", "error"}, {"message", e.message}, {"code", e.code}});
    if (!turn.text.empty()) {
        json ai = {{"id", ai_id},
                   {"role", "ai"},
                   {"content", turn.text},
                   {"cutOff", true},
                   {"createdAt", now_ms()},
                   {"usage", {{"inputTokens", turn.input_tokens}, {"outputTokens", turn.output_tokens}}}};
        shrink_to_fit(ai, kMaxStoredArgs);
        m_store.append_message(m_run.thread_id, m_run.id, std::move(ai));
    }
    if (stopped()) return Step::Stop;
    m_events.finish(m_run, RunStatus::Failed, e);
    return Step::Stop;
}

// Without a pool m_mcp stays null and the run has built-in tools only. In the event, a server that
// is not connected has a null toolCount, which sets it apart from a connected one with 0 tools.
void RunLoop::open_mcp() {
    if (!m_s.mcp) return;
    m_mcp = std::make_unique<mcp::Toolset>(*m_s.mcp, m_s.thread.cwd, std::filesystem::path(m_s.store->path()).parent_path());
    std::vector<mcp::ServerNote> notes = m_mcp->open(kMcpStartWait, m_control.cancelled);
    if (notes.empty()) return;
    json servers = json::array();
    for (const mcp::ServerNote& n : notes) {
        servers.push_back({{"name", n.name},
                           {"state", mcp::to_text(n.state)},
                           {"toolCount", n.state == mcp::ServerState::Connected ? json(n.tools) : json(nullptr)},
                           {"error", n.error.empty() ? json(nullptr) : json(n.error)}});
    }
    m_events.emit(m_run, "custom", {{"event", "mcp.servers"}, {"payload", {{"servers", servers}}}});
}

// A failed call becomes an error outcome, not a failed run, so the model reads the reason as the
// tool's result. After a cancel, "[cancelled]" is recorded and the next `stopped` ends the run.
ToolOutcome RunLoop::run_mcp_tool(const std::string& name, const json& input, json& attachment_ids) {
    const mcp::Images images = m_request.model.vision() ? mcp::Images::Kept : mcp::Images::AsNotes;
    auto result = m_mcp->call(name, input, &m_control.cancelled, images);
    if (!result) {
        if (result.error().kind == mcp::Failure::Kind::Cancelled) return {false, "[cancelled]", {}};
        return {false, fmt::format("The MCP server could not run {}: {}", m_mcp->describe(name), result.error().message), {}};
    }
    for (std::size_t i = 0; i < result->images.size(); ++i) {
        const mcp::ToolImage& image = result->images[i];
        // The part of the MIME type after the slash serves as the extension: the first image, of
        // type "image/png", ends in " image 1.png". Without a slash, npos + 1 wraps to 0 and the
        // whole type is used.
        std::string filename = fmt::format("{} image {}.{}", name, i + 1, image.mime.substr(image.mime.find('/') + 1));
        attachment_ids.push_back(m_store.add_attachment(m_run.thread_id, filename, image.mime, image.data)["id"]);
    }
    return {!result->is_error, std::move(result->text), {}};
}

// The opening steps come first, so a folder that cannot be opened fails a run that is already
// announced, with the user's message stored. m_dir and m_request must be set before m_context,
// which is built from both.
void RunLoop::run() {
    if (m_s.resume)
        begin_resumed();
    else
        begin_fresh();
    auto dir = ConfinedDir::open(m_s.thread.cwd);
    if (!dir) {
        m_events.finish(m_run, RunStatus::Failed, configuration_error("The thread's folder cannot be opened: " + dir.error()));
        return;
    }
    m_dir.emplace(std::move(dir).value());
    // Read from the run's stored input, so a resumed run keeps the policy it was started with.
    m_approvals = Approvals::from_option(m_run.input);
    m_request = RunRequest::from_stored(m_run.input, m_run.model);
    m_context.emplace(m_store, m_s.thread, m_request.model, system_prompt(m_s.thread, &*m_dir));
    open_mcp();
    // Opening the servers may have taken up to kMcpStartWait, long enough for a cancel to arrive.
    if (stopped()) return;
    int turns = 0;
    if (m_s.resume) {
        // A resumed run goes on from its transcript: the calls of its last turn that have no
        // result yet come first.
        turns = turns_taken();
        std::vector<json> calls = pending_calls();
        if (!calls.empty() && run_calls(calls) == Step::Stop) return;
    }
    // Each way out of the loop has passed through `finish` or `park`, so nothing is left to report
    // after it.
    for (;;) {
        if (stopped()) return;
        if (take_turn(turns) == Step::Stop) return;
    }
}

}  // namespace

// Taking the setup by value keeps the model, the control and the resume data alive until `run`
// returns, as RunLoop only refers to them.
void run_agent(RunSetup setup) { RunLoop(setup).run(); }

}  // namespace vantorelle::runtime
