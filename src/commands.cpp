/*
 * Turns a named call from the page into a running handler. invoke_handler looks the name up in the
 * fixed command table, asks handler_for for the function behind it, and then either runs that
 * function on the calling thread or moves the call into a runtime task, as the table's kind says.
 * Each handler reads its arguments from the Invocation and answers through its responder. Most
 * shared state is reached through app_state(), and work on the window or the environment is posted
 * to the main thread.
 */
#include "commands.h"

#include "api_fetch.h"
#include "app_state.h"
#include "auth/auth_service.h"
#include "local_commands.h"
#include "local_runtime/runtime_commands.h"
#include "local_workspace/stream_commands.h"
#include "main_window.h"
#include "mcp_commands.h"
#include "environment_switch.h"
#include "framework/application.h"
#include "framework/async_runtime.h"
#include "framework/main_thread.h"
#include "framework/args.h"
#include "framework/opener.h"
#include "sentry_tunnel.h"
#include "smoke.h"
#include "updater.h"
#include "base/url.h"

#include <array>
#include <thread>
#include <fmt/format.h>

namespace vantorelle {

namespace {

using framework::Invocation;
using framework::read_arg;

// A name missing here is reported as not handled even if handler_for knows it, because the table
// is searched first. A new entry needs the array size raised, and its name length must lie within
// kShortest and kLongest.
constexpr std::array<CommandInfo, 42> kCommands{{
    {"smoke_ok", CommandKind::Inline},
    {"notify_run", CommandKind::Sync},
    {"open_external", CommandKind::Inline},
    {"update_pending", CommandKind::Inline},
    {"update_apply", CommandKind::Async},
    {"set_environment", CommandKind::Inline},
    {"auth_state", CommandKind::Inline},
    {"auth_sign_in", CommandKind::Async},
    {"auth_sign_out", CommandKind::Async},
    {"api_fetch", CommandKind::Async},
    {"api_abort", CommandKind::Sync},
    {"sentry_envelope", CommandKind::Async},
    {"local_folders_list", CommandKind::Sync},
    {"local_folder_pick", CommandKind::Async},
    {"local_folder_forget", CommandKind::Sync},
    {"local_folder_reveal", CommandKind::Sync},
    {"local_folder_set_approval", CommandKind::Inline},
    {"local_runtime_open", CommandKind::Async},
    {"local_runtime_send", CommandKind::Sync},
    {"local_runtime_close", CommandKind::Sync},
    {"local_workspace_open", CommandKind::Inline},
    {"local_fs_tree", CommandKind::Async},
    {"local_fs_read", CommandKind::Async},
    {"local_fs_write", CommandKind::Async},
    {"local_fs_mkdir", CommandKind::Async},
    {"local_fs_rename", CommandKind::Async},
    {"local_fs_remove", CommandKind::Async},
    {"local_fs_upload", CommandKind::Async},
    {"local_fs_download", CommandKind::Async},
    {"local_watch_start", CommandKind::Async},
    {"local_watch_stop", CommandKind::Sync},
    {"local_terminal_list", CommandKind::Sync},
    {"local_terminal_open", CommandKind::Async},
    {"local_terminal_input", CommandKind::Sync},
    {"local_terminal_resize", CommandKind::Sync},
    {"local_terminal_ack", CommandKind::Sync},
    {"local_terminal_detach", CommandKind::Sync},
    {"local_terminal_close", CommandKind::Sync},
    {"local_mcp_config_open", CommandKind::Inline},
    {"local_mcp_config_read", CommandKind::Sync},
    {"local_mcp_config_write", CommandKind::Inline},
    {"oauth_return_listen", CommandKind::Async},
}};

// The lengths of "smoke_ok" (8) and "local_folder_set_approval" (25), kept in step with the table
// by hand. A shorter name would be listed but never found; a longer one would index past the
// buckets while the index is built.
constexpr std::size_t kShortest = 8;
constexpr std::size_t kLongest = 25;

// Names grouped by length, built once: matching compares only names of the right length.
struct ByLength {
    // One bucket for each length from 0 to kLongest, so a name's size is its index without any
    // offset.
    std::array<std::vector<const CommandInfo*>, kLongest + 1> buckets;
    ByLength() {
        // The pointers stay good for the life of the program because kCommands has static storage.
        for (const auto& c : kCommands) buckets[c.name.size()].push_back(&c);
    }
};

// Outside a smoke test this answers null and does nothing else, so the page can send it without
// knowing how the program was started. In a smoke test it prints the outcome line and ends the
// process with the outcome's exit code.
void smoke_ok(Invocation& call) {
    auto kind = read_arg<std::string>(call, "kind");
    if (!kind) return call.responder.reject(kind.error());
    AppState& state = app_state();
    if (!state.smoke_test) return call.responder.resolve(json(nullptr));
    Config config = current_config(state);
    SmokeOutcome outcome = smoke_outcome(*kind, config.app_version, config.os, config.arch);
    std::FILE* stream = outcome.to_stderr ? stderr : stdout;
    std::fputs(outcome.line.c_str(), stream);
    std::fputc('\n', stream);
    // The process ends before the call is answered.
    finish_smoke_test(framework::Application::instance(), outcome.exit_code);
}

void open_external(Invocation& call) {
    auto url = read_arg<std::string>(call, "url");
    if (!url) return call.responder.reject(url.error());
    auto parsed = parse_url(*url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
        return call.responder.reject("only http(s) links can be opened");
    auto opened = framework::Opener().open_url(parsed->normalized);
    if (!opened) return call.responder.reject(opened.error());
    call.responder.resolve(json(nullptr));
}

// Null tells the page that no update is waiting; otherwise it gets the version.
void update_pending(Invocation& call) {
    auto pending = pending_update_version();
    call.responder.resolve(pending ? json(*pending) : json(nullptr));
}

void set_environment(Invocation& call) {
    auto name = read_arg<std::string>(call, "environment");
    if (!name) return call.responder.reject(name.error());
    auto environment = parse_environment(*name);
    if (!environment) return call.responder.reject("unknown environment");
    // The switch runs after this call has been answered; the page learns of it by being replaced.
    Environment target = *environment;
    // The closure holds a copy of the target because it runs after this function has returned. A
    // failed post means it will not run, so the call is rejected instead of reporting a switch.
    if (!framework::MainThread::post([target] { apply_environment_on_main_thread(framework::Application::instance(), target); }))
        return call.responder.reject("the event loop is shutting down");
    call.responder.resolve(json(nullptr));
}

// Sign-in commands. The attempt can wait minutes for the browser, so it and sign-out run on
// threads of their own rather than on the runtime's few threads.
void auth_state(Invocation& call) { call.responder.resolve(current_auth_service(app_state())->snapshot().to_json()); }

// The responder is moved into the thread, since the Invocation may be gone as soon as this handler
// returns. The runtime task that called it ends right away and its thread is free again.
void auth_sign_in(Invocation& call) {
    std::thread([responder = std::move(call.responder)]() mutable {
        AuthState outcome = current_auth_service(app_state())->sign_in();
        // Only a successful attempt brings the window forward. The answer goes out in either case
        // and carries the resulting state, so the page reads a failure from the state and not from
        // a rejection.
        if (outcome.status == AuthState::Status::SignedIn)
            framework::MainThread::post([] { show_main_window(framework::Application::instance()); });
        responder.resolve(outcome.to_json());
    }).detach();
}

void auth_sign_out(Invocation& call) {
    std::thread([responder = std::move(call.responder)]() mutable {
        AppState& state = app_state();
        // Local activity is stopped before the sign-out starts, and the page is answered only
        // after both have returned.
        stop_local_activity(state.local);
        current_auth_service(state)->sign_out();
        responder.resolve(json(nullptr));
    }).detach();
}

using Handler = void (*)(Invocation&);

// The commands built so far; the others are recognised and answered as not available yet.
Handler handler_for(std::string_view name) {
    if (name == "smoke_ok") return smoke_ok;
    if (name == "open_external") return open_external;
    if (name == "update_pending") return update_pending;
    if (name == "set_environment") return set_environment;
    if (name == "auth_state") return auth_state;
    if (name == "auth_sign_in") return auth_sign_in;
    if (name == "auth_sign_out") return auth_sign_out;
    if (name == "api_fetch") return api_fetch_command;
    if (name == "api_abort") return api_abort_command;
    if (name == "sentry_envelope") return sentry_envelope_command;
    // Names not matched above are offered to each command group in turn, and the first handler
    // found wins. When no group knows the name, the null result makes invoke_handler reject the
    // call as not available.
    if (auto h = runtime_command_handler(name)) return h;
    if (auto local = local_command_handler(name)) return local;
    if (auto h = workspace_stream_command_handler(name)) return h;
    if (auto h = mcp_command_handler(name)) return h;
    return nullptr;
}

}  // namespace

std::span<const CommandInfo> command_table() { return kCommands; }

const CommandInfo* find_command(std::string_view name) {
    // Built on the first lookup; the language guarantees that this happens once even when threads
    // race to it.
    static const ByLength index;
    // This check also keeps the index below in range: a 30-character name would otherwise read
    // past the last bucket.
    if (name.size() < kShortest || name.size() > kLongest) return nullptr;
    for (const CommandInfo* c : index.buckets[name.size()])
        if (c->name == name) return c;
    return nullptr;
}

// The result says whether the command is known, not whether it succeeded. On false the call has
// not been answered here; on true the answer has been given or is left to the handler.
bool invoke_handler(Invocation& call) {
    const CommandInfo* command = find_command(call.command);
    if (!command) return false;
    Handler handler = handler_for(command->name);
    if (!handler) {
        // Recognised, but its owner is not part of this build yet: answer so that no call hangs.
        call.responder.reject(fmt::format("command `{}` is not available in this build yet", command->name));
        return true;
    }
    // Inline and Sync take the same path below, on the caller's thread, so a slow handler of
    // either kind holds that thread up.
    if (command->kind == CommandKind::Async) {
        // The task answers when it ends; the dispatcher returns at once.
        auto task = std::make_shared<Invocation>(std::move(call));
        // The closure shares ownership of the moved call, which keeps it alive until the handler
        // returns. The caller's `call` is moved from by now and must not be answered again.
        framework::AsyncRuntime::instance().spawn([handler, task] { handler(*task); });
        return true;
    }
    handler(call);
    return true;
}

}  // namespace vantorelle
