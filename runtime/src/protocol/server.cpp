/*
 * Handles the runtime's protocol line by line: a line is parsed, sorted by its type and passed to
 * a handler, which answers through the shared output. Open comes first, since it creates the
 * handle that calls, subscriptions and watches must name; a handle points to a store, and stores
 * are shared between handles by path. Calls run either on the reading thread or on a worker
 * thread, so answers can come in another order than requests. Once the page has closed and no run
 * or background task remains, the server announces that it is idle and signals its wake
 * descriptor.
 */
#include "protocol/server.h"

#include <filesystem>

#include <fmt/format.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "platform/crash_handler.h"
#include "protocol/fields.h"
#include "protocol/line_reader.h"
#include "protocol/methods.h"
#include "protocol/records.h"

namespace vantorelle::runtime {

namespace {

// Goes to standard error because standard output carries the protocol, where a stray text would be
// read as a message.
void log(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

}  // namespace

// A text that is not known becomes Unknown and not an error, so that handle_line can still answer
// the sender's id.
MessageType parse_message_type(std::string_view t) {
    if (t == "open") return MessageType::Open;
    if (t == "call") return MessageType::Call;
    if (t == "subscribe") return MessageType::Subscribe;
    if (t == "watch") return MessageType::Watch;
    if (t == "dispose") return MessageType::Dispose;
    if (t == "cancel") return MessageType::Cancel;
    if (t == "host.token") return MessageType::HostToken;
    if (t == "host.page-closed") return MessageType::HostPageClosed;
    return MessageType::Unknown;
}

Server::Server(Output& out, RuntimeOptions options)
    : m_out(out),
      m_options(options),
      m_self(ProcessIdentity::self()),
      m_tokens(out, options.token_timeout_ms),
      m_hub(out, m_self),
      m_tasks(m_self),
      m_runs(m_hub, m_tokens, m_tasks, options, m_self),
      m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    // The callbacks are in place before the hub starts, so no change it reports can arrive without
    // a receiver. Task updates are passed on through m_runs.
    m_hub.set_on_remote_change([this](Store& store) {
        m_runs.on_remote_change(store);
        m_tasks.on_remote_change(store);
    });
    m_tasks.set_on_update([this](Store& store, const TaskRow& task) { m_runs.announce_task(store, task); });
    // Either of these may be the last work to end, so both lead to the same check, which looks at
    // runs and tasks together.
    m_runs.set_on_idle([this] { end_if_idle(); });
    m_tasks.set_on_idle([this] { end_if_idle(); });
    m_hub.start();
}

// Worker threads use this object's members, so they must be joined before the members are
// destroyed.
Server::~Server() { shutdown(); }

void Server::answer_result(const json& id, json value) {
    m_out.line({{"t", "result"}, {"id", id}, {"value", std::move(value)}});
}

void Server::answer_error(const json& id, const RtError& error) {
    m_out.line({{"t", "error"}, {"id", id}, {"error", error.to_json()}});
}

// Without `all`, only workers that have set their done flag are joined, so the caller hardly
// waits. With `all`, it waits for each call to finish, however long that takes.
void Server::reap_workers(bool all) {
    for (auto it = m_workers.begin(); it != m_workers.end();) {
        if (!all && !it->done->load()) {
            ++it;
            continue;
        }
        if (it->thread.joinable()) it->thread.join();
        it = m_workers.erase(it);
    }
}

void Server::handle_line(const std::string& line) {
    // Finished runs and workers are collected whenever a line arrives, which keeps ended threads
    // from piling up until shutdown.
    m_runs.reap();
    reap_workers(false);
    ProtocolLine read = read_protocol_line(line);
    if (read.fault) return refuse_line(*read.fault, read.answer_id);
    json& msg = read.message;
    if (!msg.is_object()) {
        log("ignored a line that is not a JSON object");
        return;
    }
    // A null id counts as none: there would be nothing to match an answer to.
    const bool has_id = !member(msg, "id").is_null();
    if (!member(msg, "t").is_string()) {
        // Whoever sent an id waits for an answer, whatever else is wrong with the message.
        if (has_id) return answer_error(msg["id"], invalid_input("a message needs its type as a text \"t\"", "t"));
        log("ignored a line without a text \"t\"");
        return;
    }
    const std::string t = msg["t"];
    MessageType type = parse_message_type(t);
    // Messages without an answer of their own.
    switch (type) {
        case MessageType::HostToken: return m_tokens.reply(msg);
        case MessageType::HostPageClosed: return on_page_closed();
        case MessageType::Cancel: return on_cancel(msg);
        case MessageType::Open:
        case MessageType::Call:
        case MessageType::Subscribe:
        case MessageType::Watch:
        case MessageType::Dispose:
        case MessageType::Unknown: break;
    }
    // From here on every path answers, which needs an id.
    if (!has_id) {
        log(fmt::format("ignored a \"{}\" message without an id", t));
        return;
    }
    try {
        switch (type) {
            case MessageType::Open: return on_open(msg);
            case MessageType::Call: return on_call(msg);
            case MessageType::Subscribe: return on_subscribe(msg);
            case MessageType::Watch: return on_watch(msg);
            case MessageType::Dispose: return on_dispose(msg);
            case MessageType::Unknown:
                return answer_error(msg["id"],
                                    unsupported_operation(t, "this local runtime does not know this message type"));
            // The first switch has already returned for these; they are listed so that this one
            // names every type.
            case MessageType::HostToken:
            case MessageType::HostPageClosed:
            case MessageType::Cancel: return;
        }
    } catch (const std::exception& e) {
        // Store failures (a locked or broken database) end the request, never the process.
        answer_error(msg["id"], internal_error(e.what()));
    }
}

// The line could not be read as a message, so the id comes from the reader. If it found none, the
// fault is only logged.
void Server::refuse_line(LineFault fault, std::optional<int64_t> id) {
    const json error = refused_line_error(fault);
    if (!id) {
        log(fmt::format("ignored a line without an id this runtime can answer: {}", error["message"].get<std::string>()));
        return;
    }
    log(fmt::format("refused the line of request {}: {}", *id, error["message"].get<std::string>()));
    m_out.line({{"t", "error"}, {"id", *id}, {"error", error}});
}

// The pointer leads into m_handles and holds until the handle is disposed; work that outlasts the
// current line must copy the Handle. A missing name and an unknown one both answer that the agent
// was closed.
RtResult<const Handle*> Server::handle_of(const json& msg) const {
    const json& name = member(msg, "handle");
    if (!name.is_null() && !name.is_string()) return Err{invalid_input("handle must be a text", "handle")};
    auto it = name.is_string() ? m_handles.find(name.get<std::string>()) : m_handles.end();
    if (it == m_handles.end()) return Err{configuration_error("This local agent was closed")};
    return &it->second;
}

// A stream's events are told apart by the request id alone, so the id must be an integer and must
// not belong to an open stream. Both are checked before the handle.
RtResult<const Handle*> Server::stream_handle(std::string_view type, const json& msg) {
    const json& id = msg["id"];
    if (!id.is_number_integer()) return Err{invalid_input(fmt::format("{} needs a numeric id", type), "id")};
    if (m_hub.streaming(id.get<int64_t>()))
        return Err{invalid_input(fmt::format("id {} belongs to a stream that is still open", id.dump()), "id")};
    return handle_of(msg);
}

// Checks all settings first and registers the handle last, so a refused open leaves no handle
// behind.
void Server::on_open(const json& msg) {
    const json& id = msg["id"];
    Fields init(member(msg, "init"));
    const json& local_value = init.get("local");
    if (!local_value.is_object()) return answer_error(id, configuration_error("open needs init.local"));
    Fields local(local_value);
    auto cwd = local.text("cwd");
    if (!cwd || !cwd.value()) return answer_error(id, configuration_error("open needs init.local.cwd"));
    Fields store(local.get("store"));
    auto path = store.text("path");
    if (!local.get("store").is_object() || store.get("kind") != "sqlite" || !path || !path.value() || path.value()->empty())
        return answer_error(id, configuration_error("open needs init.local.store {kind: \"sqlite\", path}"));
    if (init.get("mcpServers").is_object() && !init.get("mcpServers").empty())
        log("MCP servers given to open are not run by this runtime");
    // Opening the same path again reuses the Store, and recovery runs only the first time this
    // server opens it.
    auto it = m_stores.find(**path);
    if (it == m_stores.end()) {
        auto opened = Store::open(**path);
        if (!opened) return answer_error(id, configuration_error(opened.error()));
        // Recovery is done before the store is registered or any handle points to it, so no
        // request sees runs and tasks that a stopped process left unfinished.
        auto recovered = (*opened)->recover(ProcessIdentity::alive);
        (*opened)->recover_tasks(ProcessIdentity::alive);
        if (!recovered.empty()) log(fmt::format("{} run(s) left running by a stopped runtime marked failed", recovered.size()));
        // abandon_runs walks this map under the same mutex, so an insertion must not happen
        // meanwhile.
        std::lock_guard lock(m_stores_mutex);
        it = m_stores.emplace(**path, std::move(opened).value()).first;
    }
    Handle h;
    h.id = fmt::format("handle-{}", m_next_handle++);
    h.cwd = **cwd;
    auto gateway = local.text("gatewayUrl");
    // A missing, wrongly typed or empty gatewayUrl falls back to the runtime's own setting without
    // an error.
    h.gateway_url = gateway && gateway.value() && !gateway.value()->empty() ? **gateway : m_options.gateway_url;
    // The handle only borrows the store. m_stores owns it and keeps it when the handle is
    // disposed, which running work depends on.
    h.store = it->second.get();
    h.data_dir = std::filesystem::path(**path).parent_path().string();
    // Copied first because h is moved into the map on the next line.
    std::string handle_id = h.id;
    m_handles.emplace(handle_id, std::move(h));
    answer_result(id, {{"handle", handle_id}, {"capabilities", capabilities()}});
}

void Server::on_call(const json& msg) {
    const json& id = msg["id"];
    auto found = handle_of(msg);
    if (!found) return answer_error(id, found.error());
    const Handle* handle = found.value();
    if (!msg.contains("method") || !msg["method"].is_string())
        return answer_error(id, invalid_input("call needs a method", "method"));
    // Leaving args out means an empty list; any other type than a list is refused.
    json args = msg.contains("args") ? msg["args"] : json::array();
    if (!args.is_array()) return answer_error(id, invalid_input("call args must be a list", "args"));
    const std::string method = msg["method"];
    const Method* m = find_method(method);
    if (!m) return answer_error(id, unsupported_operation(method, "this local runtime does not offer it"));
    // One body serves both ways of execution. It holds its own copies of the id and the handle, as
    // a worker may still run after the message is gone and the handle disposed.
    auto answer = [this, id](Handle h, const Method* m, const json& args) {
        CallContext ctx{h, *h.store, m_runs, m_hub, m_tasks};
        // This matters most on a worker: an exception leaving a thread's function would end the
        // whole process.
        try {
            auto value = m->fn(ctx, Args(args));
            if (!value) return answer_error(id, value.error());
            answer_result(id, std::move(value).value());
        } catch (const std::exception& e) {
            answer_error(id, internal_error(e.what()));
        }
    };
    switch (m->execution) {
        case Execution::Inline: return answer(*handle, m, args);
        case Execution::Worker: break;
    }
    // Shared by the thread and its entry in m_workers. The thread sets it as its last step, which
    // tells reap_workers that a join will return at once.
    auto done = std::make_shared<std::atomic<bool>>(false);
    m_workers.push_back({std::thread([answer, h = *handle, m, args, done]() mutable {
                             platform::prepare_thread_for_crashes();
                             answer(h, m, args);
                             *done = true;
                         }),
                         done});
}

void Server::on_subscribe(const json& msg) {
    const json& id = msg["id"];
    auto found = stream_handle("subscribe", msg);
    if (!found) return answer_error(id, found.error());
    const Handle* handle = found.value();
    Fields run(member(msg, "run"));
    auto run_id = run.text("id");
    if (!run_id || !run_id.value()) return answer_error(id, invalid_input("subscribe needs run {id, threadId}", "run"));
    Fields fields(msg);
    // -1 (the page's first position) and 0 both mean from the start.
    auto from = fields.integer("from", -1);
    if (!from) return answer_error(id, invalid_input("from must be a sequence number", "from"));
    Store& store = *handle->store;
    auto row = store.run(**run_id);
    auto thread_id = run.text("threadId");
    // threadId may be left out, but if given it must be the run's thread; otherwise the run is
    // reported as not found.
    if (!row || (thread_id && thread_id.value() && **thread_id != row->thread_id))
        return answer_error(id, run_not_found(**run_id));
    m_hub.subscribe(id.get<int64_t>(), handle->id, store, **run_id, std::max<int64_t>(from->value_or(0), 0));
}

void Server::on_watch(const json& msg) {
    const json& id = msg["id"];
    auto found = stream_handle("watch", msg);
    if (!found) return answer_error(id, found.error());
    const Handle* handle = found.value();
    Fields fields(msg);
    auto thread_id = fields.text("threadId");
    if (!thread_id || !thread_id.value()) return answer_error(id, invalid_input("watch needs a threadId", "threadId"));
    Store& store = *handle->store;
    if (!store.thread(**thread_id)) return answer_error(id, thread_not_found(**thread_id));
    // Only the boolean true turns this on; 1 or the text "true" counts as off.
    m_hub.watch(id.get<int64_t>(), handle->id, store, **thread_id, fields.get("includeActive") == true);
}

void Server::on_dispose(const json& msg) {
    const json& name = member(msg, "handle");
    if (!name.is_null() && !name.is_string())
        return answer_error(msg["id"], invalid_input("handle must be a text", "handle"));
    // Disposing a handle that is not open (any more) has nothing to end.
    const std::string handle = name.is_string() ? name.get<std::string>() : std::string();
    // Streams were registered under the handle's id, so they are ended before the handle goes.
    // Calls already on a worker go on with their own copy. Disposing the same handle twice gets
    // the same null answer.
    m_hub.dispose(handle);
    m_handles.erase(handle);
    answer_result(msg["id"], nullptr);
}

// Cancel has no answer of its own, so an id that is not an integer is passed over in silence.
void Server::on_cancel(const json& msg) {
    if (!msg.contains("id") || !msg["id"].is_number_integer()) return;
    // Answered already, or a call (calls finish before the next line is read): nothing to send.
    m_hub.cancel(msg["id"].get<int64_t>());
}

// The flag is set before the check and stays set. If work is still going, the idle callbacks
// repeat the check when it ends.
void Server::on_page_closed() {
    m_page_closed = true;
    end_if_idle();
}

// Called for a closed page and from the idle callbacks of runs and tasks. All three conditions
// must hold at once, so two active runs need both to end before anything is sent.
void Server::end_if_idle() {
    // Background tasks are the user's work too (a server, a watcher): they keep the runtime.
    if (!m_page_closed.load() || m_runs.active() > 0 || m_tasks.running() > 0) return;
    // The line is written before the wake, so whoever reacts to the descriptor finds the
    // announcement already sent.
    m_out.line({{"t", "host.idle"}});
    // An eventfd takes exactly an eight-byte integer, hence the type. It is non-blocking, so this
    // write cannot hold up the thread that reports the end of its work.
    uint64_t one = 1;
    ssize_t ignored = ::write(m_wake.get(), &one, sizeof one);
    (void)ignored;
}

// The order matters. Workers use the runs, tasks and hub, so they are joined before any of these
// is shut down. The hub comes last because runs report through it, and its streams are ended
// before it stops.
void Server::shutdown() {
    m_tokens.close();
    reap_workers(true);
    m_runs.shutdown();
    m_tasks.shutdown();
    m_hub.end_all();
    m_hub.stop();
}

// The pointers are gathered under the lock, but the runs are abandoned after it is released, so
// the map is not blocked during that work. The pointers stay good because disposing a handle does
// not remove its store.
void Server::abandon_runs() {
    std::vector<Store*> stores;
    {
        std::lock_guard lock(m_stores_mutex);
        for (auto& [path, store] : m_stores) stores.push_back(store.get());
    }
    m_runs.abandon(stores);
}

}  // namespace vantorelle::runtime
