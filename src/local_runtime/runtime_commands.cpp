/*
 * Opens, feeds and closes local runtime processes on behalf of the page, each known by an id the
 * page supplies. Opening wires two callbacks into the process: one relays its lines to the page's
 * channel, the other fetches access tokens. Sending passes through the message policy, with a
 * context built from the current configuration. The run registry in AppState links the three
 * commands, since a session registered by the open is what later sends and closes look up.
 */
#include "local_runtime/runtime_commands.h"

#include "app_state.h"
#include "auth/auth_service.h"
#include "framework/args.h"
#include "local_runtime/policy.h"
#include "local_runtime/runtime_locator.h"
#include "local_runtime/sidecar.h"
#include "platform/paths.h"
#include "base/url.h"

#include <array>
#include <chrono>
#include <thread>

namespace vantorelle {

namespace {

using framework::Invocation;
using framework::read_arg;

// 64 MiB, or 67,108,864 bytes, may wait for the page before the relay starts to pause.
constexpr std::uint64_t kPageBacklog = 64ull * 1024 * 1024;

// Built anew for each send, so the gateway address follows a change of configuration, even for a
// run that was opened earlier.
RuntimePolicyContext policy_context(const AppState& state) {
    return RuntimePolicyContext{gateway_origin(current_config(state).api_base_url), state.local.library_dir,
                                state.local.agent_db};
}

// Runs on the asynchronous runtime.
void local_runtime_open(Invocation& call) {
    // Both arguments are read before anything is stopped, so a malformed call leaves a running
    // session alone. A later failure, such as a missing runtime program, comes after the old
    // session has ended.
    auto id = read_arg<std::string>(call, "id");
    if (!id) return call.responder.reject(id.error());
    auto channel = read_arg<framework::Channel>(call, "onMessage");
    if (!channel) return call.responder.reject(channel.error());
    AppState& state = app_state();

    // A session already open under this id is stopped first.
    stop_local_run(state.local.runs, *id);

    auto dir = platform::executable_dir();
    if (!dir) return call.responder.reject(dir.error());
    if (dir->empty()) return call.responder.reject("no executable folder");
    auto program = runtime_command_in(*dir);
    if (!program) return call.responder.reject("The local runtime is not installed with this build");

    Config config = current_config(state);
    // Token replies go only to runs of the environment that started them: after a switch the
    // runtime gets null, never the new environment's token.
    Environment environment = config.environment;
    // The service is looked up at each request, because it can be replaced while the run lives.
    // Only the environment is captured, by value, as the callback outlives this call.
    RuntimeTokenSource token = [environment]() -> std::optional<std::string> {
        auto service = current_auth_service(app_state());
        if (!service || service->environment() != environment) return std::nullopt;
        return service->valid_access_token();
    };
    framework::Channel on_message = *channel;
    SidecarOptions options;
    options.program = *program;
    options.environment = runtime_environment(gateway_origin(config.api_base_url));
    options.on_message = [on_message](std::string line) mutable {
        // A page that falls behind slows the relay (and so the runtime) instead of letting the
        // host's queue grow without bound.
        for (int waited = 0; waited < 10000 && on_message.queued_bytes() > kPageBacklog && on_message.alive(); ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        on_message.send(json(std::move(line)));
    };
    options.token = std::move(token);
    // The login-path step has nothing to do on this platform.

    auto started = start_and_register(state.local.runs, *id, std::move(options));
    if (!started) return call.responder.reject(started.error());
    call.responder.resolve(json(nullptr));
}

void local_runtime_send(Invocation& call) {
    auto id = read_arg<std::string>(call, "id");
    if (!id) return call.responder.reject(id.error());
    auto line = read_arg<std::string>(call, "line");
    if (!line) return call.responder.reject(line.error());
    AppState& state = app_state();
    // Success means the line passed the policy and was queued for the runtime, not that the
    // runtime has read or answered it.
    auto sent = send_runtime_message(state.local.runs, state.local.folders, policy_context(state), *id, *line);
    if (!sent) return call.responder.reject(sent.error());
    call.responder.resolve(json(nullptr));
}

void local_runtime_close(Invocation& call) {
    auto id = read_arg<std::string>(call, "id");
    if (!id) return call.responder.reject(id.error());
    // Closing an id that is not registered does nothing and still resolves, so the page may close
    // twice.
    stop_local_run(app_state().local.runs, *id);
    call.responder.resolve(json(nullptr));
}

}  // namespace

// Path, query and user part are left out. With scheme https, host h and port 8443 the result ends
// in "h:8443"; with an empty port it ends in "h".
std::string gateway_origin(std::string_view api_base_url) {
    auto url = parse_url(api_base_url);
    if (!url) return "";
    static constexpr std::array<std::string_view, 5> kTupleOrigin{"http", "https", "ws", "wss", "ftp"};
    bool tuple = false;
    for (auto s : kTupleOrigin) tuple = tuple || url->scheme == s;
    // A scheme outside the list, such as file, or an empty host gives the literal text "null",
    // distinct from the empty string for text that does not parse.
    if (!tuple || url->host.empty()) return "null";
    std::string origin = url->scheme + "://" + url->host;
    if (!url->port.empty()) origin += ":" + url->port;
    return origin;
}

CommandHandler runtime_command_handler(std::string_view name) {
    if (name == "local_runtime_open") return local_runtime_open;
    if (name == "local_runtime_send") return local_runtime_send;
    if (name == "local_runtime_close") return local_runtime_close;
    return nullptr;
}

}  // namespace vantorelle
