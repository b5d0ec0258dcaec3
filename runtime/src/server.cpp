/*
 * Answers the page's messages one line at a time: `handle_line` sorts them by type, `call` runs
 * the methods against the handle's store, and `start_run` puts a run on a thread of its own. Those
 * threads report through `RunSink` to `emit`, `set_status` and `finish`, which write to the store
 * first and to the open streams in `m_subs` after. `m_hub` guards the streams, `m_runs_mutex` the
 * running threads and `m_token_mutex` the token replies. An open has to come first, since calls
 * and streams name the handle it returned.
 */
#include "server.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "clock_ids.h"
#include "base/base64.h"
#include "command_runner.h"
#include "confined_dir.h"
#include "git_changes.h"

namespace vantorelle::runtime {

namespace {

// Goes to standard error, apart from the protocol lines, which are written through `Output`.
void log(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

json iso_or_null(const std::optional<int64_t>& ms) { return ms ? json(iso_time(*ms)) : json(nullptr); }

// The one JSON form of a run, used for call results and watch items alike, so a change here
// reaches both. `error` stays null unless the row has an error message.
json run_info(const RunRow& r) {
    json error = nullptr;
    if (r.error_message) error = {{"message", *r.error_message}, {"retryable", r.error_retryable}};
    return {{"id", r.id},
            {"threadId", r.thread_id},
            {"runtime", "local"},
            {"status", r.status},
            {"model", r.model},
            {"createdAt", iso_time(r.created_at)},
            {"completedAt", iso_or_null(r.completed_at)},
            {"error", error},
            {"prs", json::array()}};
}

// Reads an argument by position without failing on a short list: with one argument, index 1 gives
// null. The null is static so that the returned reference stays valid. `args` must be an array,
// which `on_call` checks.
const json& arg(const json& args, size_t i) {
    static const json null_value = nullptr;
    return i < args.size() ? args[i] : null_value;
}

// Whatever is not an object, a missing argument included, reads as no options, so callers can ask
// `contains` without a type check first.
const json& options_arg(const json& args, size_t i) {
    static const json empty = json::object();
    const json& v = arg(args, i);
    return v.is_object() ? v : empty;
}

// Tells the page at open what works here. The texts for MCP, compaction and background tasks are
// repeated in `call`, so the two places have to be changed together.
json capabilities() {
    return {{"runtime", "local"},
            {"operations", {"cancel", "respond", "retry", "gitDiff", "watchThread", "attachments"}},
            {"unsupportedReasons",
             {{"createPr", "this local runtime publishes no pull requests"},
              {"submitPrMetadata", "this local runtime publishes no pull requests"},
              {"mcp", "this local runtime runs no MCP servers yet"},
              {"compact", "this local runtime keeps whole transcripts"},
              {"backgroundTasks", "this local runtime starts no background tasks"}}},
            {"protocolVersion", "1.14.0"}};
}

// Stored messages to transcript messages (settled: tool calls without a result are stopped).
json to_ui_messages(const std::vector<json>& stored) {
    // Tool results do not become messages of their own but are folded into the tool call they
    // answer. This relies on the stored order, a result after its call; a result whose call is not
    // found is left out.
    json out = json::array();
    for (const json& m : stored) {
        std::string role = m.value("role", "ai");
        if (role == "tool") {
            std::string call_id = m.value("tool_call_id", "");
            // Looks back to the nearest "ai" message and stops there, matched or not, so the same
            // call id in an older message is left alone.
            for (auto it = out.rbegin(); it != out.rend(); ++it) {
                if ((*it)["role"] != "ai") continue;
                for (json& part : (*it)["parts"]) {
                    if (part["type"] == "tool-invocation" && part["toolCallId"] == call_id) {
                        part["state"] = "completed";
                        // The part was made with a "stopped" text, which would contradict its
                        // completed state if it stayed.
                        part.erase("message");
                        part["output"] = m.value("content", "");
                    }
                }
                break;
            }
            continue;
        }
        // A stored message without an id gets a new random one at each reading, so such ids do not
        // match between two reads.
        json ui = {{"id", m.value("id", "msg-" + uuid_v4())},
                   {"role", role == "human" ? "human" : role == "system" ? "system" : "ai"},
                   {"parts", json::array()},
                   {"createdAt", m.value("createdAt", int64_t{0})}};
        if (m.contains("run_id")) ui["runId"] = m["run_id"];
        if (m.contains("seq")) ui["seq"] = m["seq"];
        if (m.contains("attachmentIds")) ui["attachmentIds"] = m["attachmentIds"];
        const json& content = m.contains("content") ? m["content"] : json();
        if (content.is_string() && !content.get<std::string>().empty()) {
            ui["parts"].push_back({{"type", "text"}, {"text", content}});
        } else if (content.is_array()) {
            for (const json& c : content) {
                // Of a content list only the error entries are shown. `finish` stores the message
                // of a failed run in this form.
                if (c.is_object() && c.value("type", "") == "error")
                    ui["parts"].push_back({{"type", "error"},
                                           {"message", c.value("message", "An error occurred")},
                                           {"code", c.value("code", "")},
                                           {"retryable", c.value("retryable", false)}});
            }
        }
        if (m.contains("tool_calls") && m["tool_calls"].is_array()) {
            // A call starts out as stopped, and a later tool message turns it to completed. With
            // calls a and b and a result for a alone, a ends as completed and b stays an error.
            for (const json& c : m["tool_calls"])
                ui["parts"].push_back({{"type", "tool-invocation"},
                                       {"toolCallId", c.value("id", "")},
                                       {"toolName", c.value("name", "")},
                                       {"input", c.value("args", json::object())},
                                       {"state", "error"},
                                       {"message", "Stopped before it finished"}});
        }
        out.push_back(ui);
    }
    return out;
}

std::string error_category(const RtError& e) { return e.code == "internal_error" ? "internal" : "agent"; }

// 20,971,520 bytes, counted after decoding; `uploadAttachment` turns it into a limit on the base64
// text.
constexpr size_t kMaxAttachment = 20 * 1024 * 1024;

}  // namespace

// A run's view of the server: its events go to the store the run lives in.
class RunSink final : public RunEvents {
public:
    RunSink(Server& server) : m_server(server) {}
    void emit(const RunRow& run, const std::string& method, json data) override { m_server.emit(run, method, std::move(data)); }
    void set_status(const RunRow& run, const std::string& status) override { m_server.set_status(run, status); }
    void finish(const RunRow& run, const std::string& status, const std::optional<RtError>& error) override {
        m_server.finish(run, status, error);
    }

private:
    // Not owned. The sink lives on a run's thread, and the server joins those threads before its
    // members are destroyed.
    Server& m_server;
};

// May be called from several threads. The text is built first, and the lock is then held until the
// last byte is out, so two lines cannot mix. While `m_broken` is set, lines are dropped without a
// word to the caller.
void Output::line(const json& value) {
    std::string text = dump_json(value);
    text += '\n';
    std::lock_guard lock(m_mutex);
    if (m_broken) return;
    size_t off = 0;
    // `write` may take only a part: if 5,000 of 8,000 bytes go out, `off` becomes 5,000 and the
    // next turn sends the remaining 3,000.
    while (off < text.size()) {
        ssize_t n = ::write(m_fd, text.data() + off, text.size() - off);
        // A signal interrupted the call before anything was written, so the same bytes are tried
        // again.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Part of this line may be out already, and a further line would be joined to the torn
            // one.
            m_broken = true;
            return;
        }
        off += static_cast<size_t>(n);
    }
}

// `m_self` is taken once: runs are stored under it, and `abandon_runs` later knows them by it.
Server::Server(Output& out, ServerOptions options)
    : m_out(out), m_options(std::move(options)), m_self(ProcessIdentity::self()) {}

// Run threads use this object, so they have to be joined while its members still exist.
Server::~Server() { shutdown(); }

void Server::answer_result(const json& id, json value) {
    m_out.line({{"t", "result"}, {"id", id}, {"value", std::move(value)}});
}
// The last line of a stream. Callers hold `m_hub` while they send it and keep the stream out of
// `m_subs`, so no event follows the end.
void Server::answer_end(const json& id) { m_out.line({{"t", "end"}, {"id", id}}); }
void Server::answer_error(const json& id, const RtError& error) {
    m_out.line({{"t", "error"}, {"id", id}, {"error", error.to_json()}});
}

// A handler finishes before this returns, and `m_handles` has no lock, so lines have to come from
// one thread at a time. A run goes on in its own thread after `startRun` is answered.
void Server::handle_line(const std::string& line) {
    // Ended run threads are joined here, so without further input they wait until `shutdown`.
    reap_finished_runs();
    json msg = parse_json(line);
    if (!msg.is_object() || !msg.contains("t") || !msg["t"].is_string()) {
        log("ignored a line that is not a JSON object with a text \"t\"");
        return;
    }
    const std::string t = msg["t"];
    // These two come before the id check because they get no error answer: a bad id is dropped in
    // their handlers.
    if (t == "host.token") return on_token(msg);
    if (t == "cancel") return on_cancel(msg);
    // Without an id there is nowhere to send an answer. The handlers also index `id` on a const
    // object, where the key must exist.
    if (!msg.contains("id") || msg["id"].is_null()) {
        log(fmt::format("ignored a \"{}\" message without an id", t));
        return;
    }
    try {
        if (t == "open") return on_open(msg);
        if (t == "call") return on_call(msg);
        if (t == "subscribe") return on_subscribe(msg);
        if (t == "watch") return on_watch(msg);
        if (t == "dispose") return on_dispose(msg);
        answer_error(msg["id"], unsupported_operation(t, "this local runtime does not know this message type"));
    } catch (const std::exception& e) {
        // Store failures (a locked or broken database) end the request, never the process.
        answer_error(msg["id"], internal_error(e.what()));
    }
}

// Checks the request, then finds or opens the store, then makes the handle, so a refused open
// leaves no handle behind. Two opens of one path share a `Store` but get separate handles.
void Server::on_open(const json& msg) {
    const json& id = msg["id"];
    const json* local = nullptr;
    if (msg.contains("init") && msg["init"].is_object() && msg["init"].contains("local") && msg["init"]["local"].is_object())
        local = &msg["init"]["local"];
    if (!local) return answer_error(id, configuration_error("open needs init.local"));
    if (!local->contains("cwd") || !(*local)["cwd"].is_string())
        return answer_error(id, configuration_error("open needs init.local.cwd"));
    const json& store = local->contains("store") ? (*local)["store"] : json();
    if (!store.is_object() || store.value("kind", "") != "sqlite" || !store.contains("path") || !store["path"].is_string() ||
        store["path"].get<std::string>().empty())
        return answer_error(id, configuration_error("open needs init.local.store {kind: \"sqlite\", path}"));
    // The servers are left out, not refused: the open goes on and only the log tells.
    if (msg["init"].contains("mcpServers") && msg["init"]["mcpServers"].is_object() && !msg["init"]["mcpServers"].empty())
        log("MCP servers given to open are not run by this runtime");
    std::string path = store["path"];
    // Stores are kept under the path text as given, not under the file it leads to.
    auto it = m_stores.find(path);
    if (it == m_stores.end()) {
        auto opened = Store::open(path);
        if (!opened) return answer_error(id, configuration_error(opened.error()));
        // Done once, when the path is first opened and before the page can see its threads: runs
        // of processes no longer alive would otherwise keep their threads busy.
        auto recovered = (*opened)->recover(ProcessIdentity::alive);
        if (!recovered.empty()) log(fmt::format("{} run(s) left running by a stopped runtime marked failed", recovered.size()));
        it = m_stores.emplace(path, std::move(opened).value()).first;
    }
    Handle h;
    // Numbers are not used twice, so an id kept after dispose finds nothing instead of a newer
    // agent.
    h.id = fmt::format("handle-{}", m_next_handle++);
    h.cwd = (*local)["cwd"];
    // A missing or empty URL falls back to the runtime's own. That may be empty too, which
    // `model_for` reports when a run is started.
    h.gateway_url = local->contains("gatewayUrl") && (*local)["gatewayUrl"].is_string() ? (*local)["gatewayUrl"].get<std::string>()
                                                                                     : m_options.gateway_url;
    if (h.gateway_url.empty()) h.gateway_url = m_options.gateway_url;
    // Not owned: `m_stores` keeps the store even after the handle is disposed of, since runs may
    // still write to it.
    h.store = it->second.get();
    std::string handle_id = h.id;
    m_handles.emplace(handle_id, std::move(h));
    answer_result(id, {{"handle", handle_id}, {"capabilities", capabilities()}});
}

// `call` only returns a value or an error, and the answer is written here. Exceptions pass through
// to `handle_line`, which answers them.
void Server::on_call(const json& msg) {
    const json& id = msg["id"];
    std::string handle = msg.value("handle", "");
    auto it = m_handles.find(handle);
    if (it == m_handles.end()) return answer_error(id, configuration_error("This local agent was closed"));
    if (!msg.contains("method") || !msg["method"].is_string()) return answer_error(id, invalid_input("call needs a method", "method"));
    json args = msg.contains("args") ? msg["args"] : json::array();
    if (!args.is_array()) return answer_error(id, invalid_input("call args must be a list", "args"));
    auto value = call(it->second, msg["method"], args);
    if (!value) return answer_error(id, value.error());
    answer_result(id, std::move(value).value());
}

RtResult<ThreadRow> Server::find_thread(Store& store, const json& args, size_t index) {
    const json& v = arg(args, index);
    if (!v.is_string()) return Err{invalid_input("a thread id is needed", "threadId")};
    auto t = store.thread(v);
    if (!t) return Err{thread_not_found(v)};
    return *t;
}

// A run of another thread is answered like one that does not exist, so callers may count on the
// run belonging to `thread`.
RtResult<RunRow> Server::find_run(Store& store, const ThreadRow& thread, const json& args, size_t index) {
    const json& v = arg(args, index);
    if (!v.is_string()) return Err{invalid_input("a run id is needed", "runId")};
    auto r = store.run(v);
    if (!r || r->thread_id != thread.id) return Err{run_not_found(v)};
    return *r;
}

// The status is worked out at each call. An active run decides first, as "interrupted" or "busy";
// without one, a failed latest run gives "error", and otherwise it is "idle". A retry after a
// failure thus shows "busy", then "idle" if it ends without failing.
json Server::thread_info(Store& store, const ThreadRow& t) {
    auto active = store.active_run(t.id);
    std::string status = "idle";
    if (active) {
        status = active->status == "interrupted" ? "interrupted" : "busy";
    } else if (auto latest = store.latest_run(t.id); latest && latest->status == "failed") {
        status = "error";
    }
    json info = {{"id", t.id},
                 {"runtime", "local"},
                 {"title", t.title.empty() ? json(nullptr) : json(t.title)},
                 {"status", status},
                 {"workspace", {{"cwd", t.cwd}}},
                 {"createdAt", iso_time(t.created_at)},
                 {"updatedAt", iso_time(t.updated_at)},
                 {"activeRunId", active ? json(active->id) : json(nullptr)}};
    if (t.pinned) info["pinned"] = true;
    if (t.archived) info["archived"] = true;
    return info;
}

// A null result has two meanings: with `error` set the model is refused, with `error` empty the
// caller has to build the gateway model. A new refusal added here must therefore set `error`.
std::unique_ptr<Model> Server::model_for(const Handle& handle, const std::string& model_id, std::string& error) {
    if (model_id == "scripted") {
        if (m_options.test_models) return make_scripted_model();
        error = "The model \"scripted\" is offered only to tests";
        return nullptr;
    }
    if (handle.gateway_url.empty()) {
        error = "No model gateway is configured (VANTORELLE_GATEWAY_URL)";
        return nullptr;
    }
    return nullptr;  // made per run with its token source (start_run)
}

// Runs on a run's thread, through the token source made in `start_run`. It takes a number, writes
// the request without holding the lock, and sleeps until `on_token` files a reply. An empty
// optional is a valid answer: the host gave no token.
RtResult<std::optional<std::string>> Server::request_token(const RunControl& control) {
    int64_t id;
    {
        std::lock_guard lock(m_token_mutex);
        id = m_next_token_id++;
    }
    m_out.line({{"t", "host.token-request"}, {"id", id}});
    std::unique_lock lock(m_token_mutex);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(m_options.token_timeout_ms);
    // Looks for the reply before the first wait, so one that came between the write and this lock
    // is not missed.
    while (!m_token_replies.count(id)) {
        if (control.cancelled.load()) return Err{network_error("The run was stopped while waiting for a token", false)};
        // `cancelled` is looked at between waits only, hence slices of at most 100 ms. With 250 ms
        // allowed, they end at about 100, 200 and 250 ms.
        if (m_token_cv.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(100))) ==
                std::cv_status::timeout &&
            std::chrono::steady_clock::now() >= deadline)
            return Err{authentication_error("The app did not answer the token request")};
    }
    auto token = m_token_replies[id];
    m_token_replies.erase(id);
    return token;
}

// Files a reply for the run thread that waits in `request_token`. A missing or empty token is
// stored as an empty optional, so the run learns of it at once instead of waiting for the time
// limit.
void Server::on_token(const json& msg) {
    if (!msg.contains("id") || !msg["id"].is_number_integer()) return log("ignored a token reply without a request id");
    std::optional<std::string> token;
    if (msg.contains("token") && msg["token"].is_string() && !msg["token"].get<std::string>().empty()) token = msg["token"];
    {
        std::lock_guard lock(m_token_mutex);
        int64_t id = msg["id"];
        // Only numbers already handed out count: after requests 1 and 2 the next number is 3, so
        // replies 0 and 3 are dropped.
        if (id <= 0 || id >= m_next_token_id) return;
        m_token_replies[id] = token;
    }
    m_token_cv.notify_all();
}

// The model is settled before the store makes the run, so a configuration error leaves no row
// behind. Then come the title, the word to the watchers and the thread; the answer describes the
// run as it was stored, while the agent goes on working.
RtResult<json> Server::start_run(Handle& handle, const ThreadRow& thread, const json& options, const std::string& text) {
    std::string model_id = options.contains("model") && options["model"].is_string() ? options["model"].get<std::string>() : "";
    if (model_id.empty()) model_id = "auto";
    std::string error;
    std::unique_ptr<Model> model = model_for(handle, model_id, error);
    if (!model && !error.empty()) return Err{configuration_error(error)};
    auto control = std::make_shared<RunControl>();
    if (!model) {
        // The gateway model: tokens from the host, the last one reused until a 401 asks for a fresh one.
        auto cached = std::make_shared<std::optional<std::string>>();
        // Weak, so the model's token source does not keep the run's control alive. Once the
        // control is gone, the source gives an error instead of asking the host.
        std::weak_ptr<RunControl> weak = control;
        TokenSource tokens = [this, cached, weak](bool fresh) -> RtResult<std::optional<std::string>> {
            // An answer without a token is kept as an empty optional and fails this test, so the
            // next request asks the host again.
            if (*cached && !fresh) return *cached;
            auto c = weak.lock();
            if (!c) return Err{network_error("The run has ended", false)};
            auto token = request_token(*c);
            if (!token) return Err{token.error()};
            *cached = *token;
            return *token;
        };
        model = make_gateway_model(handle.gateway_url, model_id, std::move(tokens));
    }
    // `retryRun` and `prepareRerun` read this stored input back, so what a repeated run needs has
    // to be put in here.
    json input = {{"text", text}};
    if (options.contains("hitl")) input["hitl"] = options["hitl"];
    if (options.contains("attachmentIds") && options["attachmentIds"].is_array()) input["attachmentIds"] = options["attachmentIds"];
    Store& store = *handle.store;
    // There is no separate check for a running agent before this: the store decides, and its
    // refusal is answered as busy.
    auto row = store.start_run(thread.id, model_id, input, m_self);
    if (!row) return Err{agent_busy(row.error())};
    // Only an untitled thread takes a title from the text, and only its first line: "Fix login\nIt
    // fails" gives "Fix login".
    if (thread.title.empty()) {
        std::string title = text.substr(0, text.find('\n'));
        if (title.size() > 80) {
            // Cuts at 80 bytes, moving back over UTF-8 continuation bytes so that no character is
            // split. If a three-byte character fills bytes 79 to 81, `cut` goes from 80 to 79 and
            // the title keeps bytes 0 to 78.
            size_t cut = 80;
            while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80) --cut;
            title = title.substr(0, cut) + "…";
        }
        store.update_thread(thread.id, title, std::nullopt, std::nullopt);
    }
    RunRow run = *row;
    // Sent before the thread exists, so watchers see the new run ahead of the status changes it
    // reports.
    notify_watchers(store, thread.id, watch_run_item(run));
    {
        // Held until the entry is complete. The new thread may call `emit` at once, which looks
        // the run up under this lock; without it the entry could be found half filled.
        std::lock_guard lock(m_runs_mutex);
        ActiveRun& active = m_runs[run.id];
        active.control = control;
        active.store = &store;
        Store* store_ptr = &store;
        // The row and the thread are copied into the lambda, because this method returns while it
        // still runs. It is `mutable` so that the model can be moved out.
        active.thread = std::thread([this, store_ptr, run, thread, control, m = std::move(model)]() mutable {
            RunSink sink(*this);
            try {
                run_agent(*store_ptr, run, thread, std::move(m), sink, control);
            } catch (const std::exception& e) {
                log(fmt::format("run {} failed: {}", run.id, e.what()));
                // `finish` writes to the store, which may be the very thing that failed, and an
                // exception leaving a thread ends the process.
                try {
                    finish(run, "failed", internal_error(e.what()));
                } catch (const std::exception&) {
                }
            }
            // A thread cannot join itself, so it leaves its id for `reap_finished_runs`. This
            // comes last because `finish` still needs the entry in `m_runs`, which the reaper
            // removes.
            std::lock_guard done(m_runs_mutex);
            m_finished.insert(run.id);
        });
    }
    return run_info(run);
}

json Server::watch_run_item(const RunRow& run) { return {{"type", "run"}, {"run", run_info(run)}}; }

// Reaches the watch streams of one thread, not the run subscribers: `sub.key` holds a thread id
// for the first and a run id for the second. It takes `m_hub` itself, so callers do not hold that
// lock.
void Server::notify_watchers(Store& store, const std::string& thread_id, const json& item) {
    (void)store;
    std::lock_guard lock(m_hub);
    for (auto& [req, sub] : m_subs)
        if (sub.watch && sub.key == thread_id) m_out.line({{"t", "event"}, {"id", req}, {"event", item}});
}

// The event is stored and sent under one hold of `m_hub`, and `on_subscribe` replays and registers
// under the same lock. A subscriber therefore gets an event from the replay or live, with no gap
// between them. Events of a run without an entry in `m_runs` are dropped.
void Server::emit(const RunRow& run, const std::string& method, json data) {
    Store* store = nullptr;
    {
        // Let go before `m_hub` is taken, so this method never holds both. The pointer stays
        // valid, as stores remain in `m_stores`.
        std::lock_guard lock(m_runs_mutex);
        auto it = m_runs.find(run.id);
        if (it != m_runs.end()) store = it->second.store;
    }
    if (!store) return;
    json params = {{"namespace", json::array()}, {"data", std::move(data)}, {"timestamp", now_ms()}};
    std::lock_guard lock(m_hub);
    // The store gives the number, and the envelope carries the same one, so live and replayed
    // events are numbered alike.
    int64_t seq = store->append_event(run.id, method, params);
    json envelope = {{"type", "event"}, {"seq", seq}, {"method", method}, {"params", std::move(params)}};
    for (auto& [req, sub] : m_subs)
        if (!sub.watch && sub.key == run.id) m_out.line({{"t", "event"}, {"id", req}, {"event", envelope}});
}

// Stores no event and closes no stream, unlike `finish`. Only watchers are told, and they get the
// row as read back after the change.
void Server::set_status(const RunRow& run, const std::string& status) {
    Store* store = nullptr;
    {
        std::lock_guard lock(m_runs_mutex);
        auto it = m_runs.find(run.id);
        if (it != m_runs.end()) store = it->second.store;
    }
    if (!store) return;
    store->set_run_status(run.id, status);
    if (auto fresh = store->run(run.id)) notify_watchers(*store, run.thread_id, watch_run_item(*fresh));
}

// Ends a run in a fixed order: the error event and message if it failed, the lifecycle event, the
// new status, the end of its subscribers' streams, and last the word to the watchers.
void Server::finish(const RunRow& run, const std::string& status, const std::optional<RtError>& error) {
    Store* store = nullptr;
    {
        std::lock_guard lock(m_runs_mutex);
        auto it = m_runs.find(run.id);
        if (it != m_runs.end()) store = it->second.store;
    }
    if (!store) return;
    if (error) {
        json data = {{"event", "run.error"}, {"category", error_category(*error)}, {"message", error->message},
                     {"code", error->code}, {"retryable", error->retryable}};
        // Has to come before the lifecycle event, which closes the subscribers' streams, and
        // before the lock below, which `emit` takes itself.
        emit(run, "errors", data);
        // Kept as a message too, so the failure still shows when the transcript is read later,
        // after the events have gone by.
        store->append_message(run.thread_id, run.id,
                              {{"id", "run-error-" + run.id},
                               {"role", "ai"},
                               {"kind", "run_error"},
                               {"content", json::array({{{"type", "error"}, {"message", error->message},
                                                         {"code", error->code}, {"retryable", error->retryable}}})},
                               {"createdAt", now_ms()}});
    }
    json data = {{"event", status}, {"runId", run.id}};
    if (error) data["error"] = {{"message", error->message}, {"retryable", error->retryable}};
    json params = {{"namespace", json::array()}, {"data", data}, {"timestamp", now_ms()}};
    {
        // The status changes under the lock that ends the streams. A subscribe comes either
        // before, and is ended in this loop, or after, and finds a terminal status.
        std::lock_guard lock(m_hub);
        int64_t seq = store->append_event(run.id, "lifecycle", params);
        store->set_run_status(run.id, status, error ? std::optional<std::string>(error->message) : std::nullopt,
                              error && error->retryable);
        json envelope = {{"type", "event"}, {"seq", seq}, {"method", "lifecycle"}, {"params", params}};
        for (auto it = m_subs.begin(); it != m_subs.end();) {
            if (!it->second.watch && it->second.key == run.id) {
                m_out.line({{"t", "event"}, {"id", it->first}, {"event", envelope}});
                answer_end(it->first);
                // `erase` returns the next entry, so the iterator is advanced only in the other
                // branch.
                it = m_subs.erase(it);
            } else {
                ++it;
            }
        }
    }
    if (auto fresh = store->run(run.id)) notify_watchers(*store, run.thread_id, watch_run_item(*fresh));
}

// Sends the stored events first and then, for a run still going, registers for live ones. The id
// must be a number because it is the key in `m_subs` and what a later cancel names.
void Server::on_subscribe(const json& msg) {
    const json& id = msg["id"];
    if (!id.is_number_integer()) return answer_error(id, invalid_input("subscribe needs a numeric id", "id"));
    auto h = m_handles.find(msg.value("handle", ""));
    if (h == m_handles.end()) return answer_error(id, configuration_error("This local agent was closed"));
    const json& run = msg.contains("run") ? msg["run"] : json();
    if (!run.is_object() || !run.contains("id") || !run["id"].is_string())
        return answer_error(id, invalid_input("subscribe needs run {id, threadId}", "run"));
    int64_t from = 0;
    if (msg.contains("from") && !msg["from"].is_null()) {
        if (!msg["from"].is_number_integer() || msg["from"].get<int64_t>() < 0)
            return answer_error(id, invalid_input("from must be a sequence number", "from"));
        from = msg["from"];
    }
    Store& store = *h->second.store;
    std::string run_id = run["id"];
    // Held from the reading of the row to the registration. If it were let go in between, a run
    // could end unseen and the stream would never get its end.
    std::lock_guard lock(m_hub);
    auto row = store.run(run_id);
    if (!row || (run.contains("threadId") && run["threadId"].is_string() && run["threadId"] != row->thread_id))
        return answer_error(id, run_not_found(run_id));
    store.for_each_event(run_id, from, [&](const StoredEvent& e) {
        m_out.line({{"t", "event"},
                    {"id", id},
                    {"event", {{"type", "event"}, {"seq", e.seq}, {"method", e.method}, {"params", e.params}}}});
        // Once the output is broken, further lines would be dropped anyway, so the callback asks
        // for no more.
        return !m_out.broken();
    });
    // A run already over sends nothing more, so its stream ends here and is not registered.
    if (is_terminal_status(row->status)) return answer_end(id);
    m_subs[id.get<int64_t>()] = {h->first, false, run_id};
}

// Registers for news of one thread. The stream does not end with a run: it stays through later
// ones until a cancel, a dispose or the shutdown.
void Server::on_watch(const json& msg) {
    const json& id = msg["id"];
    if (!id.is_number_integer()) return answer_error(id, invalid_input("watch needs a numeric id", "id"));
    auto h = m_handles.find(msg.value("handle", ""));
    if (h == m_handles.end()) return answer_error(id, configuration_error("This local agent was closed"));
    if (!msg.contains("threadId") || !msg["threadId"].is_string())
        return answer_error(id, invalid_input("watch needs a threadId", "threadId"));
    Store& store = *h->second.store;
    std::string thread_id = msg["threadId"];
    if (!store.thread(thread_id)) return answer_error(id, thread_not_found(thread_id));
    std::lock_guard lock(m_hub);
    // Live items need the lock held here, so the active run comes first in the stream.
    if (msg.value("includeActive", false))
        if (auto active = store.active_run(thread_id))
            m_out.line({{"t", "event"}, {"id", id}, {"event", watch_run_item(*active)}});
    m_subs[id.get<int64_t>()] = {h->first, true, thread_id};
}

// Ends the handle's streams, then removes the handle. Runs it started go on. An unknown handle
// gets the same null result, so disposing twice is no error.
void Server::on_dispose(const json& msg) {
    const json& id = msg["id"];
    std::string handle = msg.value("handle", "");
    {
        std::lock_guard lock(m_hub);
        for (auto it = m_subs.begin(); it != m_subs.end();) {
            if (it->second.handle == handle) {
                answer_end(it->first);
                it = m_subs.erase(it);
            } else {
                ++it;
            }
        }
    }
    m_handles.erase(handle);
    answer_result(id, nullptr);
}

// Ends a stream, not a run; for that there is `cancelRun`. The stream's `end` is the only answer,
// and an id without a stream gets none.
void Server::on_cancel(const json& msg) {
    if (!msg.contains("id") || !msg["id"].is_number_integer()) return;
    int64_t req = msg["id"];
    std::lock_guard lock(m_hub);
    auto it = m_subs.find(req);
    if (it == m_subs.end()) return;  // answered already, or a call (calls finish before the next line is read)
    m_subs.erase(it);
    answer_end(req);
}

// Takes ended threads out under the lock and joins them after letting it go, so a thread still
// leaving its function holds up nobody who needs the lock.
void Server::reap_finished_runs() {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(m_runs_mutex);
        for (const std::string& id : m_finished) {
            auto it = m_runs.find(id);
            if (it == m_runs.end()) continue;
            done.push_back(std::move(it->second.thread));
            m_runs.erase(it);
        }
        m_finished.clear();
    }
    for (auto& t : done)
        if (t.joinable()) t.join();
}

// Cancels, waits, and then ends the streams: a cancelled thread may still call `finish`, which
// needs its entry in `m_runs` and writes to open streams. A second call finds no runs or streams,
// so the destructor may follow an earlier shutdown.
void Server::shutdown() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_runs_mutex);
        for (auto& [id, run] : m_runs) run.control->cancel(true);
    }
    // After the cancels, so a run whose command is killed finds the cancel already set.
    kill_all_commands();
    {
        // Only the threads are moved out; the joins happen without the lock, which the threads
        // need to finish. Joining under it would wait for ever.
        std::lock_guard lock(m_runs_mutex);
        for (auto& [id, run] : m_runs)
            if (run.thread.joinable()) threads.push_back(std::move(run.thread));
    }
    for (auto& t : threads) t.join();
    {
        std::lock_guard lock(m_runs_mutex);
        m_runs.clear();
        m_finished.clear();
    }
    std::lock_guard lock(m_hub);
    for (auto& [req, sub] : m_subs) answer_end(req);
    m_subs.clear();
}

// Does not join: it uses the stores' `recover` with a test that reports this very process as dead,
// while runs of other living processes are left alone.
void Server::abandon_runs() {
    kill_all_commands();
    ProcessIdentity self = m_self;
    for (auto& [path, store] : m_stores) {
        try {
            store->recover([&](int64_t pid, const std::string& start) {
                // Both values have to match, because a process id can be given to a new process
                // later. False means not alive.
                if (pid == self.pid && start == self.start) return false;
                return ProcessIdentity::alive(pid, start);
            });
        } catch (const std::exception& e) {
            log(e.what());
        }
    }
}

// A chain of tests on the method name: the first match returns, and an unknown name falls through
// to the last line. Expected failures are returned as values, while exceptions pass up to
// `handle_line`. It runs on the thread that reads lines, so a slow branch holds up the next
// message.
RtResult<json> Server::call(Handle& handle, const std::string& method, const json& args) {
    Store& store = *handle.store;
    auto unsupported_bg = [&](const std::string& op) {
        return unsupported_operation(op, "this local runtime starts no background tasks");
    };

    if (method == "createThread") {
        const json& o = arg(args, 0);
        if (!o.is_object() || !o.contains("workspace") || !o["workspace"].is_object() ||
            !o["workspace"].contains("cwd") || !o["workspace"]["cwd"].is_string())
            return Err{invalid_input("createThread needs {workspace: {cwd}}", "workspace.cwd")};
        std::string cwd = o["workspace"]["cwd"];
        struct stat st {};
        // A relative path would be resolved against the runtime's own working folder.
        if (cwd.empty() || cwd.front() != '/') return Err{invalid_input("The workspace folder must be an absolute path", "workspace.cwd")};
        if (::stat(cwd.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
            return Err{invalid_input(fmt::format("The workspace folder does not exist: {}", cwd), "workspace.cwd")};
        std::string title = o.contains("title") && o["title"].is_string() ? o["title"].get<std::string>() : "";
        ThreadRow t = store.create_thread(cwd, title);
        return thread_info(store, t);
    }
    if (method == "listThreads") {
        const json& o = options_arg(args, 0);
        int64_t limit = o.contains("limit") && o["limit"].is_number_integer() ? o["limit"].get<int64_t>() : 20;
        // A limit out of range is moved to the nearest bound, not refused: 0 becomes 1 and 1,000
        // becomes 200.
        limit = std::clamp<int64_t>(limit, 1, 200);
        int64_t offset = 0;
        if (o.contains("cursor") && o["cursor"].is_string()) {
            const std::string c = o["cursor"];
            // Digits only and at most 12 of them, so `stoll` can neither throw nor overflow and no
            // sign gets through.
            if (c.empty() || c.find_first_not_of("0123456789") != std::string::npos || c.size() > 12)
                return Err{invalid_input("Unknown cursor", "cursor")};
            offset = std::stoll(c);
        }
        bool archived = o.value("archived", false) == true;
        std::string status = o.contains("status") && o["status"].is_string() ? o["status"].get<std::string>() : "";
        // Asks for one row more than wanted to learn whether another page exists. With limit 20
        // and offset 40, a 21st row sets `more`, is dropped, and the cursor becomes "60".
        auto rows = store.list_threads(limit + 1, offset, archived);
        bool more = static_cast<int64_t>(rows.size()) > limit;
        if (more) rows.pop_back();
        json items = json::array();
        for (const ThreadRow& t : rows) {
            json info = thread_info(store, t);
            // The filter works on the page already read and does not refill it: 20 rows with 3
            // busy threads give 3 items. A client has to go by `nextCursor`, not by the number of
            // items.
            if (status.empty() || info["status"] == status) items.push_back(info);
        }
        return json{{"items", items}, {"nextCursor", more ? json(std::to_string(offset + limit)) : json(nullptr)}};
    }
    if (method == "getThread") {
        ThreadRow t = TRY(find_thread(store, args));
        return thread_info(store, t);
    }
    // Two forms of one page: `getTranscript` gives the stored messages as they are, `getMessages`
    // converts them for display and uses a text cursor.
    if (method == "getTranscript" || method == "getMessages") {
        ThreadRow t = TRY(find_thread(store, args));
        const json& o = options_arg(args, 1);
        int64_t limit = o.contains("limit") && o["limit"].is_number_integer() ? o["limit"].get<int64_t>() : 100;
        limit = std::clamp<int64_t>(limit, 1, 500);
        std::optional<int64_t> before;
        if (method == "getTranscript" && o.contains("beforeSeq") && o["beforeSeq"].is_number_integer()) before = o["beforeSeq"];
        if (method == "getMessages" && o.contains("cursor") && o["cursor"].is_string()) {
            const std::string c = o["cursor"];
            // 18 digits always fit, as the largest 64-bit signed number has 19.
            if (c.empty() || c.find_first_not_of("0123456789") != std::string::npos || c.size() > 18)
                return Err{invalid_input("Unknown cursor", "cursor")};
            before = std::stoll(c);
        }
        auto active = store.active_run(t.id);
        MessagePage page = store.messages_page(t.id, before, limit, active ? active->id : "");
        // A page never starts with tool results cut off from the assistant message that called them.
        while (method == "getMessages" && page.has_more && !page.messages.empty() &&
               page.messages.front().value("role", "") == "tool") {
            // Puts older messages in front one by one, so the page may exceed `limit`. If the page
            // starts at 8, and 7 and 8 are tool results of message 6, two turns add 7 and 6.
            MessagePage older = store.messages_page(t.id, page.messages.front().value("seq", int64_t{0}), 1,
                                                    active ? active->id : "");
            // Without an older message the front would stay the same and the loop would not end.
            if (older.messages.empty()) break;
            page.messages.insert(page.messages.begin(), older.messages.front());
            page.has_more = older.has_more;
            // The cursor moves with the new start of the page, so the next page does not repeat
            // what was added here.
            page.next_before_seq = older.has_more ? std::optional<int64_t>(older.messages.front().value("seq", int64_t{0}))
                                                  : std::nullopt;
        }
        if (method == "getMessages")
            return json{{"items", to_ui_messages(page.messages)},
                        {"nextCursor", page.next_before_seq ? json(std::to_string(*page.next_before_seq)) : json(nullptr)}};
        return json{{"status", thread_info(store, t)["status"]},
                    {"messages", page.messages},
                    {"hasMore", page.has_more},
                    {"nextBeforeSeq", page.next_before_seq ? json(*page.next_before_seq) : json(nullptr)}};
    }
    if (method == "deleteThread") {
        ThreadRow t = TRY(find_thread(store, args));
        // The active run's thread would go on writing to a thread that is gone.
        if (auto active = store.active_run(t.id)) return Err{agent_busy(active->id)};
        store.delete_thread(t.id);
        return json(nullptr);
    }
    if (method == "updateThread") {
        ThreadRow t = TRY(find_thread(store, args));
        const json& o = options_arg(args, 1);
        // All three are checked before the store is touched, so one bad field changes nothing. A
        // missing key stays unset, which differs from false or an empty title.
        std::optional<std::string> title;
        std::optional<bool> pinned, archived;
        if (o.contains("title")) {
            if (!o["title"].is_string()) return Err{invalid_input("title must be a text", "title")};
            title = o["title"];
        }
        if (o.contains("pinned")) {
            if (!o["pinned"].is_boolean()) return Err{invalid_input("pinned must be a boolean", "pinned")};
            pinned = o["pinned"];
        }
        if (o.contains("archived")) {
            if (!o["archived"].is_boolean()) return Err{invalid_input("archived must be a boolean", "archived")};
            archived = o["archived"];
        }
        auto updated = store.update_thread(t.id, title, pinned, archived);
        if (!updated) return Err{thread_not_found(t.id)};
        json info = thread_info(store, *updated);
        notify_watchers(store, t.id, {{"type", "thread"}, {"thread", info}});
        return info;
    }
    if (method == "startRun") {
        ThreadRow t = TRY(find_thread(store, args));
        const json& o = options_arg(args, 1);
        if (!o.contains("text") || !o["text"].is_string() || o["text"].get<std::string>().empty())
            return Err{invalid_input("startRun needs a text", "text")};
        return start_run(handle, t, o, o["text"]);
    }
    if (method == "getRun") {
        ThreadRow t = TRY(find_thread(store, args));
        RunRow r = TRY(find_run(store, t, args, 1));
        return run_info(r);
    }
    if (method == "listRuns") {
        ThreadRow t = TRY(find_thread(store, args));
        json out = json::array();
        for (const RunRow& r : store.runs(t.id)) out.push_back(run_info(r));
        return out;
    }
    if (method == "getActiveRun") {
        ThreadRow t = TRY(find_thread(store, args));
        auto r = store.active_run(t.id);
        return r ? run_info(*r) : json(nullptr);
    }
    if (method == "cancelRun" || method == "respond") {
        ThreadRow t = TRY(find_thread(store, args));
        RunRow r = TRY(find_run(store, t, args, 1));
        std::shared_ptr<RunControl> control;
        {
            std::lock_guard lock(m_runs_mutex);
            auto it = m_runs.find(r.id);
            // An ended run keeps its entry until it is reaped, so `m_finished` is asked too. The
            // shared pointer keeps the control alive after the lock is let go, even if the run is
            // reaped meanwhile.
            if (it != m_runs.end() && !m_finished.count(r.id)) control = it->second.control;
        }
        if (method == "cancelRun") {
            // A run already over is answered with null as well, so a cancel that comes too late is
            // no error.
            if (control) control->cancel(false);
            else if (is_active_status(r.status))
                return Err{configuration_error("This run belongs to another local runtime process")};
            return json(nullptr);
        }
        const json& o = options_arg(args, 2);
        std::string decision = o.contains("decision") && o["decision"].is_string() ? o["decision"].get<std::string>() : "";
        if (decision != "approve" && decision != "reject" && decision != "edit")
            return Err{invalid_input("decision must be \"approve\", \"reject\" or \"edit\"", "decision")};
        if (decision == "edit" && (!o.contains("args") || !o["args"].is_object()))
            return Err{invalid_input("an \"edit\" decision needs the edited args", "args")};
        if (o.contains("reason") && !o["reason"].is_string()) return Err{invalid_input("reason must be a text", "reason")};
        if (!control) return Err{invalid_input("The run is not waiting for an answer", "runId")};
        {
            // The check and the decision share one lock, so of two answers to a question the
            // second finds `decision` set and is refused.
            std::lock_guard lock(control->mutex);
            if (control->pending_interrupt.empty() || control->decision)
                return Err{invalid_input("The run is not waiting for an answer", "runId")};
            // The id is optional. When given it must name the question pending now, so an answer
            // meant for an earlier one cannot settle it.
            if (o.contains("interruptId") && o["interruptId"] != control->pending_interrupt)
                return Err{invalid_input("This approval was already answered", "interruptId")};
            json d = {{"decision", decision}};
            if (o.contains("reason")) d["reason"] = o["reason"];
            if (decision == "edit") d["args"] = o["args"];
            control->decision = d;
        }
        control->cv.notify_all();
        return json(nullptr);
    }
    if (method == "retryRun") {
        ThreadRow t = TRY(find_thread(store, args));
        RunRow r = TRY(find_run(store, t, args, 1));
        if (!is_terminal_status(r.status)) return Err{agent_busy(r.id)};
        // The stored input serves as the options of a new run, so `hitl` and the attachment ids
        // carry over. The model comes from the call if given there, otherwise from the old run.
        json o = r.input;
        const json& given = options_arg(args, 2);
        o["model"] = given.contains("model") && given["model"].is_string() ? given["model"] : json(r.model);
        return start_run(handle, *store.thread(t.id), o, r.input.value("text", ""));
    }
    if (method == "prepareRerun") {
        ThreadRow t = TRY(find_thread(store, args));
        RunRow r = TRY(find_run(store, t, args, 1));
        if (auto active = store.active_run(t.id)) return Err{agent_busy(active->id)};
        // Clears the messages from the run's first one on, and only hands back what a new start
        // needs; the page starts the run itself. An active run is refused above, since it could
        // still add messages.
        if (auto seq = store.first_message_seq_of_run(t.id, r.id)) store.delete_messages_from(t.id, *seq);
        return json{{"runId", r.id},
                    {"text", r.input.value("text", "")},
                    {"model", r.model},
                    {"attachmentIds", r.input.value("attachmentIds", json::array())}};
    }
    if (method == "submitPrMetadata") return Err{unsupported_operation("submitPrMetadata", "this local runtime publishes no pull requests")};
    if (method == "listArtifacts") {
        // The lookup is there for its error: an unknown thread is reported even though the list is
        // empty.
        TRY(find_thread(store, args));
        return json::array();
    }
    if (method == "getGitDiff") {
        ThreadRow t = TRY(find_thread(store, args));
        return git_changes(t.cwd);
    }
    if (method == "uploadAttachment") {
        ThreadRow t = TRY(find_thread(store, args));
        const json& o = options_arg(args, 1);
        if (!o.contains("filename") || !o["filename"].is_string() || o["filename"].get<std::string>().empty())
            return Err{invalid_input("uploadAttachment needs a filename", "filename")};
        if (!o.contains("data") || !o["data"].is_string()) return Err{invalid_input("uploadAttachment needs base64 data", "data")};
        // Tested before decoding, to spare the work on an oversized text. Base64 makes 4
        // characters of 3 bytes: 20,971,520 / 3 is 6,990,506, and times 4 plus 4 gives 27,962,028,
        // just what that many bytes need with padding.
        if (o["data"].get_ref<const std::string&>().size() > kMaxAttachment / 3 * 4 + 4)
            return Err{invalid_input("The attachment is larger than 20 MiB", "data")};
        auto bytes = base64_decode(o["data"].get<std::string>());
        if (!bytes) return Err{invalid_input("data is not base64", "data")};
        std::string mime = o.contains("mimeType") && o["mimeType"].is_string() ? o["mimeType"].get<std::string>() : "application/octet-stream";
        if (mime.empty()) mime = "application/octet-stream";
        return store.add_attachment(t.id, o["filename"], mime, *bytes);
    }
    if (method == "getAttachmentContent" || method == "deleteAttachment") {
        ThreadRow t = TRY(find_thread(store, args));
        const json& a = arg(args, 1);
        if (!a.is_string()) return Err{invalid_input("an attachment id is needed", "attachmentId")};
        if (method == "deleteAttachment") {
            if (!store.delete_attachment(t.id, a)) {
                RtError e = invalid_input(fmt::format("Attachment not found: {}", a.get<std::string>()), "attachmentId");
                // Keeps the invalid input code but sets the status to 404, so a missing attachment
                // can be told from an id that is not a text.
                e.status = 404;
                return Err{e};
            }
            return json(nullptr);
        }
        auto row = store.attachment(t.id, a);
        if (!row) {
            RtError e = invalid_input(fmt::format("Attachment not found: {}", a.get<std::string>()), "attachmentId");
            e.status = 404;
            return Err{e};
        }
        return json{{"attachment", row->record}, {"data", base64_encode(row->data)}};
    }
    if (method == "listMcpServers") return json::array();
    if (method == "getMcpServer" || method == "addMcpServer" || method == "removeMcpServer" ||
        method == "setMcpServerEnabled" || method == "trustMcpWorkspace" || method == "beginMcpSignIn" ||
        method == "completeMcpSignIn" || method == "cancelMcpSignIn" || method == "signOutMcpServer" ||
        method == "setMcpClientSecret" || method == "setMcpServerSecret")
        return Err{unsupported_operation("mcp", "this local runtime runs no MCP servers yet")};
    if (method == "listBackgroundTasks") {
        TRY(find_thread(store, args));
        return json::array();
    }
    if (method == "getBackgroundTaskOutput") {
        TRY(find_thread(store, args));
        const json& task = arg(args, 1);
        if (!task.is_string()) return Err{invalid_input("a task id is needed", "taskId")};
        // There are no tasks to look up, so any text as id gets the same "not available" answer.
        return json{{"id", task}, {"available", false}, {"text", ""}, {"truncated", false}, {"outputFile", nullptr}};
    }
    if (method == "stopBackgroundTask" || method == "continueBackground") {
        TRY(find_thread(store, args));
        return json(false);
    }
    if (method == "backgroundWaiting") {
        TRY(find_thread(store, args));
        return json(0);
    }
    if (method == "respondBackgroundTask" || method == "setBackgroundApprovals") return Err{unsupported_bg(method)};
    if (method == "compactThread") return Err{unsupported_operation("compact", "this local runtime keeps whole transcripts")};
    if (method == "listAgentFiles") {
        const json& o = options_arg(args, 0);
        std::string q = o.contains("q") && o["q"].is_string() ? o["q"].get<std::string>() : "";
        json out = json::array();
        // Looks in the handle's folder, as this call names no thread. A folder that cannot be
        // opened gives an empty list, not an error.
        auto dir = ConfinedDir::open(handle.cwd);
        if (!dir) return out;
        std::vector<DirEntry> found;
        if (auto top = dir->list(""); top)
            for (const DirEntry& e : *top)
                if (!e.is_dir && e.path == "AGENTS.md") found.push_back(e);
        // The size test guards `size() - 3`, which on a shorter path would wrap round to a huge
        // offset and make `compare` throw.
        if (auto agents = dir->list(".vantorelle/agents"); agents)
            for (const DirEntry& e : *agents)
                if (!e.is_dir && e.path.size() > 3 && e.path.compare(e.path.size() - 3, 3, ".md") == 0) found.push_back(e);
        for (const DirEntry& e : found) {
            // "agents/review.md" becomes "review.md" here and "review" on the next line. Cutting
            // three characters fits because the entries in `found` end in ".md".
            std::string name = e.path.substr(e.path.rfind('/') == std::string::npos ? 0 : e.path.rfind('/') + 1);
            name = name.substr(0, name.size() - 3);
            if (!q.empty() && name.find(q) == std::string::npos && e.path.find(q) == std::string::npos) continue;
            out.push_back({{"name", name}, {"path", e.path}, {"sizeBytes", e.size}});
        }
        return out;
    }
    return Err{unsupported_operation(method, "this local runtime does not offer it")};
}

}  // namespace vantorelle::runtime
