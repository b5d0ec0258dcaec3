// The commands of local run sessions: local_runtime_open, local_runtime_send, local_runtime_close.
// They adapt the bridge to the runtime relay and its message policy.

#include "app/app_state.h"
#include "app/commands/registry.h"
#include "agent_relay/message_policy.h"
#include "agent_relay/runtime_locator.h"
#include "agent_relay/runtime_relay.h"
#include "auth/auth_service.h"
#include "base/log.h"
#include "framework/args.h"
#include "mcp/mcp_config.h"
#include "platform/paths.h"


namespace vantorelle::commands {

namespace {

using framework::read_arg;

constexpr std::uint64_t kPageBacklog = 64ull * 1024 * 1024;

RuntimePolicyContext policy_context(const AppState& state) {
    return RuntimePolicyContext{gateway_origin(current_config(state).api_base_url), state.local.library_dir,
                                state.local.agent_db};
}

struct RuntimeOpenArgs {
    std::string id;
    framework::Channel on_message;
};
Result<RuntimeOpenArgs, std::string> parse_runtime_open(const Invocation& call) {
    RuntimeOpenArgs args;
    args.id = TRY(read_arg<std::string>(call, "id"));
    args.on_message = TRY(read_arg<framework::Channel>(call, "onMessage"));
    return args;
}

// Runs on the asynchronous runtime.
void local_runtime_open(Invocation& call, RuntimeOpenArgs args) {
    AppState& state = app_state();

    // A session already open under this id is stopped first.
    stop_local_run(state.local.runs, args.id);

    auto dir = platform::executable_dir();
    if (!dir) return call.responder.reject(dir.error());
    if (dir->empty()) return call.responder.reject("no executable folder");
    auto program = runtime_command_in(*dir);
    if (!program) return call.responder.reject("The local runtime is not installed with this build");

    Config config = current_config(state);
    // Token replies go only to runs of the environment that started them: after a switch the
    // runtime gets null, never the new environment's token.
    Environment environment = config.environment;
    RuntimeTokenSource token = [environment]() -> std::optional<std::string> {
        auto service = current_auth_service(app_state());
        if (!service || service->environment() != environment) return std::nullopt;
        return service->valid_access_token();
    };
    framework::Channel on_message = args.on_message;
    RuntimeRelayOptions options;
    options.program = *program;
    // The runtime reads the user's mcp.json from the folder the host's own MCP commands use.
    auto user_folder = mcp_user_folder();
    if (!user_folder) log_warn("vantorelle_desktop_lib::local_runtime", "no folder for the user's mcp.json: {}", user_folder.error());
    options.environment = runtime_environment(gateway_origin(config.api_base_url),
                                              user_folder ? std::optional(user_folder.value()) : std::nullopt);
    options.on_message = [on_message](std::string line) mutable { on_message.send(json(std::move(line))); };
    // A page that falls behind slows the runtime (its output waits in the pipe) instead of letting
    // the host's queue grow without bound.
    options.page_behind = [on_message] { return on_message.alive() && on_message.queued_bytes() > kPageBacklog; };
    options.token = std::move(token);
    options.page_alive = [on_message] { return on_message.alive(); };
    // The login-path step has nothing to do on this platform.

    auto started = start_and_register(state.local.runs, args.id, std::move(options));
    if (!started) return call.responder.reject(started.error());
    call.responder.resolve(json(nullptr));
}

struct RuntimeSendArgs {
    std::string id;
    std::string line;
};
Result<RuntimeSendArgs, std::string> parse_runtime_send(const Invocation& call) {
    RuntimeSendArgs args;
    args.id = TRY(read_arg<std::string>(call, "id"));
    args.line = TRY(read_arg<std::string>(call, "line"));
    return args;
}

// Runs on the main thread; the check and the push do not.
void local_runtime_send(Invocation& call, RuntimeSendArgs args) {
    AppState& state = app_state();
    auto responder = std::make_shared<framework::Responder>(std::move(call.responder));
    send_runtime_message_in_order(state.local.runs, state.local.folders, policy_context(state), args.id,
                                  std::move(args.line), [responder](Result<void, std::string> sent) {
                                      if (!sent) return responder->reject(sent.error());
                                      responder->resolve(json(nullptr));
                                  });
}

struct RuntimeCloseArgs {
    std::string id;
};
Result<RuntimeCloseArgs, std::string> parse_runtime_close(const Invocation& call) {
    return RuntimeCloseArgs{TRY(read_arg<std::string>(call, "id"))};
}

void local_runtime_close(Invocation& call, RuntimeCloseArgs args) {
    stop_local_run(app_state().local.runs, args.id);
    call.responder.resolve(json(nullptr));
}

}  // namespace

void register_agent_relay_commands(CommandRegistry& registry) {
    registry.add("local_runtime_open", parse_runtime_open, local_runtime_open);
    registry.add("local_runtime_send", parse_runtime_send, local_runtime_send);
    registry.add("local_runtime_close", parse_runtime_close, local_runtime_close);
}

}  // namespace vantorelle::commands
