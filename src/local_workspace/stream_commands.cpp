/*
 * Reads the arguments of the watch and terminal commands, resolves the root where one is given,
 * calls the workspace functions and answers through the responder. Starting a watcher, opening a
 * terminal and waiting for one to close run on the blocking pool, which takes the responder along;
 * the other commands answer before they return. The handlers work on the watcher and terminal
 * registries held in the app state. Outside code reaches them by name through the lookup at the
 * end.
 */
#include "local_workspace/stream_commands.h"

#include <exception>
#include <memory>

#include <fmt/format.h>

#include "app_state.h"
#include "framework/args.h"
#include "framework/async_runtime.h"
#include "local_runtime/workspace_root.h"
#include "local_workspace/terminal.h"
#include "local_workspace/watch.h"

namespace vantorelle {

namespace {

namespace fs = std::filesystem;
using framework::Invocation;
using framework::read_arg;

// Declares var in the handler's own scope and leaves the handler on failure, so later lines may
// dereference var unchecked. It expands to two statements and so cannot be the body of an if
// without braces. For an optional argument, *var is itself still an optional.
#define READ_ARG(var, type, key)                                \
    auto var = read_arg<type>(call, key);                       \
    if (!var) return call.responder.reject(var.error())

// Must come before on_blocking_pool, which moves call.responder away; the rejection here still
// needs it.
#define RESOLVE_ROOT(var, text)                                    \
    auto var = resolve_workspace_root(app_state(), text);          \
    if (!var) return call.responder.reject(var.error().to_json())

void answer(framework::Responder& responder, const Result<void, LocalError>& result) {
    if (!result) return responder.reject(result.error().to_json());
    responder.resolve(json(nullptr));
}

// Runs `body` on the blocking pool; a body that throws rejects with "The operation failed: {}".
template <class Body>
void on_blocking_pool(Invocation& call, Body body) {
    // Shared ownership keeps the responder alive after the handler returns and lets the closure be
    // copied when body can be. From here on call.responder is moved-from, so the handler must not
    // answer through it.
    auto responder = std::make_shared<framework::Responder>(std::move(call.responder));
    framework::AsyncRuntime::instance().spawn_blocking([responder, body = std::move(body)]() mutable {
        try {
            body(*responder);
        } catch (const std::exception& e) {
            // This answers for the body, so a body should do nothing that can throw once it has
            // answered itself.
            responder->reject(bad_request_error(fmt::format("The operation failed: {}", e.what())).to_json());
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Watchers

void local_watch_start(Invocation& call) {
    READ_ARG(id, std::string, "id");
    READ_ARG(root_text, std::string, "root");
    READ_ARG(channel, framework::Channel, "onEvent");
    RESOLVE_ROOT(root, *root_text);
    // The values are captured by copy because the handler's locals may be gone when the body runs.
    on_blocking_pool(call, [id = *id, root = *root, channel = *channel](framework::Responder& responder) {
        auto watcher = workspace::local_watch_start_blocking(
            root, [channel](const json& message) mutable { return channel.send(message); });
        if (!watcher) return responder.reject(watcher.error().to_json());
        // Registered before the answer, so a stop sent once the page has its answer comes after
        // the registration. A failed start returns above and registers nothing.
        workspace::register_watcher(app_state().local.watchers, id, std::move(watcher).value());
        responder.resolve(json(nullptr));
    });
}

void local_watch_stop(Invocation& call) {
    READ_ARG(id, std::string, "id");
    // The id alone selects the watcher, so no root is resolved.
    workspace::local_watch_stop(app_state().local.watchers, *id);
    call.responder.resolve(json(nullptr));
}

// ---------------------------------------------------------------------------------------------
// Terminals

void local_terminal_open(Invocation& call) {
    READ_ARG(root_text, std::string, "root");
    READ_ARG(name, std::optional<std::string>, "name");
    READ_ARG(cwd, std::optional<std::string>, "cwd");
    READ_ARG(cols, std::uint16_t, "cols");
    READ_ARG(rows, std::uint16_t, "rows");
    READ_ARG(view_id, std::string, "viewId");
    READ_ARG(channel, framework::Channel, "onOutput");
    RESOLVE_ROOT(root, *root_text);
    // The initializers are positional and must follow the member order of the request. cols and
    // rows share a type, so swapping them would still compile.
    workspace::TerminalOpenRequest request{*name, *cwd, *cols, *rows, *view_id, workspace::channel_sink(*channel)};
    // The root was resolved before this point, so a bad one is rejected without using the pool.
    on_blocking_pool(call, [root = *root, request = std::move(request)](framework::Responder& responder) {
        auto opened = workspace::open_or_attach_terminal(app_state().local.terminals, root, request);
        if (!opened) return responder.reject(opened.error().to_json());
        responder.resolve(opened.value());
    });
}

void local_terminal_list(Invocation& call) {
    READ_ARG(root_text, std::string, "root");
    RESOLVE_ROOT(root, *root_text);
    call.responder.resolve(workspace::list_terminals(app_state().local.terminals, *root));
}

void local_terminal_input(Invocation& call) {
    READ_ARG(root_text, std::string, "root");
    READ_ARG(name, std::string, "name");
    READ_ARG(data, std::string, "data");
    RESOLVE_ROOT(root, *root_text);
    // The result decides between null and an error here, as in resize; ack and detach answer null
    // without passing on any result.
    answer(call.responder, workspace::write_terminal_input(app_state().local.terminals, *root, *name, *data));
}

void local_terminal_resize(Invocation& call) {
    READ_ARG(root_text, std::string, "root");
    READ_ARG(name, std::string, "name");
    READ_ARG(cols, std::uint16_t, "cols");
    READ_ARG(rows, std::uint16_t, "rows");
    RESOLVE_ROOT(root, *root_text);
    answer(call.responder, workspace::resize_terminal(app_state().local.terminals, *root, *name, *cols, *rows));
}

void local_terminal_ack(Invocation& call) {
    READ_ARG(root_text, std::string, "root");
    READ_ARG(name, std::string, "name");
    READ_ARG(view_id, std::string, "viewId");
    READ_ARG(bytes, std::uint64_t, "bytes");
    RESOLVE_ROOT(root, *root_text);
    // The byte count is reported for one view of the terminal, hence view_id beside the root and
    // name.
    workspace::ack_terminal_output(app_state().local.terminals, *root, *name, *view_id, *bytes);
    call.responder.resolve(json(nullptr));
}

void local_terminal_detach(Invocation& call) {
    READ_ARG(root_text, std::string, "root");
    READ_ARG(name, std::string, "name");
    READ_ARG(view_id, std::string, "viewId");
    RESOLVE_ROOT(root, *root_text);
    workspace::detach_terminal_view(app_state().local.terminals, *root, *name, *view_id);
    call.responder.resolve(json(nullptr));
}

// The shell is killed at once; the wait for its exit message (up to 15 s) happens on the
// blocking pool so the main loop keeps running meanwhile. The answer still comes only after
// every view has been handed its exit message.
void local_terminal_close(Invocation& call) {
    READ_ARG(root_text, std::string, "root");
    READ_ARG(name, std::string, "name");
    RESOLVE_ROOT(root, *root_text);
    // An error here is answered directly, while the responder still belongs to call.
    auto terminal = workspace::begin_close_terminal(app_state().local.terminals, *root, *name);
    if (!terminal) return call.responder.reject(terminal.error().to_json());
    // The body holds its own copy of the handle, so the wait needs no second lookup by root and
    // name.
    on_blocking_pool(call, [terminal = terminal.value()](framework::Responder& responder) {
        (void)workspace::wait_terminal_closed(*terminal);
        // The wait's result is discarded, so the page gets null whatever it returned.
        responder.resolve(json(nullptr));
    });
}

#undef READ_ARG
#undef RESOLVE_ROOT

}  // namespace

CommandHandler workspace_stream_command_handler(std::string_view name) {
    struct Entry {
        std::string_view name;
        CommandHandler handler;
    };
    // A new command needs a row here as well as a handler, or its name yields null.
    static constexpr Entry kHandlers[] = {
        {"local_watch_start", local_watch_start},
        {"local_watch_stop", local_watch_stop},
        {"local_terminal_list", local_terminal_list},
        {"local_terminal_open", local_terminal_open},
        {"local_terminal_input", local_terminal_input},
        {"local_terminal_resize", local_terminal_resize},
        {"local_terminal_ack", local_terminal_ack},
        {"local_terminal_detach", local_terminal_detach},
        {"local_terminal_close", local_terminal_close},
    };
    // Names must match exactly, including case.
    for (const auto& e : kHandlers)
        if (e.name == name) return e.handler;
    return nullptr;
}

}  // namespace vantorelle
