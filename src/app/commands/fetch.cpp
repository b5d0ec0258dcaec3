// The fetch proxy's commands and the crash-report tunnel.

#include "app/app_state.h"
#include "app/commands/registry.h"
#include "auth/auth_service.h"
#include "fetch/api_fetch.h"
#include "fetch/crash_report_tunnel.h"
#include "framework/args.h"

#include <memory>

namespace vantorelle::commands {

namespace {

using framework::read_arg;

struct ApiFetchArgs {
    std::string id;
    json request;
    framework::Channel on_body;
};
// The arguments are read in this order and TRY returns at the first failure, so a call lacking
// both `id` and `request` is refused for `id`.
Result<ApiFetchArgs, std::string> parse_api_fetch(const Invocation& call) {
    ApiFetchArgs args;
    args.id = TRY(read_arg<std::string>(call, "id"));
    args.request = TRY(read_arg<json>(call, "request"));
    args.on_body = TRY(read_arg<framework::Channel>(call, "onBody"));
    return args;
}

// Only starts the fetch. The settings and clients are gathered from the state now; the answer
// comes later through the responder and the body through the page's channel, both by way of the
// callbacks in `page`.
void api_fetch(Invocation& call, ApiFetchArgs args) {
    AppState& state = app_state();
    Config config = current_config(state);
    FetchEnvironment environment;
    environment.pending = state.pending_fetches;
    environment.auth = current_auth_service(state);
    environment.api_base_url = config.api_base_url;
    environment.server_url = config.server_url;
    environment.client = state.api_client;

    // The answer may come after this function has returned and `call` is gone, so the responder
    // moves into shared ownership with the callback. `call.responder` must not be used below this
    // line.
    auto responder = std::make_shared<framework::Responder>(std::move(call.responder));
    framework::Channel body = args.on_body;
    FetchPage page;
    page.answer = [responder](Result<ordered_json, std::string> result) {
        if (result) return responder->resolve(*result);
        responder->reject(result.error());
    };
    // Each callback holds its own copy of the channel, so none refers to a local of this function.
    // Those that send are mutable because they change their copy.
    page.send_chunk = [body](std::string bytes) mutable { return body.send_bytes(std::move(bytes)); };
    page.send_close = [body](const json& message) mutable { return body.send(message); };
    page.queued_bytes = [body] { return body.queued_bytes(); };
    page.alive = [body] { return body.alive(); };
    page.when_drained = [body](std::uint64_t level, std::function<void()> callback) mutable {
        body.when_drained(level, std::move(callback));
    };
    start_api_fetch(std::move(environment), std::move(args.id), args.request, std::move(page));
}

struct ApiAbortArgs {
    std::string id;
};
Result<ApiAbortArgs, std::string> parse_api_abort(const Invocation& call) {
    return ApiAbortArgs{TRY(read_arg<std::string>(call, "id"))};
}

// Answers null whatever the abort came to, so the page cannot learn from it whether a fetch with
// that id was still pending.
void api_abort(Invocation& call, ApiAbortArgs args) {
    abort_api_fetch(app_state().pending_fetches, args.id);
    call.responder.resolve(json(nullptr));
}

struct SentryEnvelopeArgs {
    std::string body;
};
Result<SentryEnvelopeArgs, std::string> parse_sentry_envelope(const Invocation& call) {
    return SentryEnvelopeArgs{TRY(read_arg<std::string>(call, "body"))};
}

// The status is resolved as a number whatever its value, and only an error rejects; a page that
// cares about a 429, say, must look at the number itself. As in api_fetch, the responder is shared
// with a callback that may run later.
void sentry_envelope(Invocation& call, SentryEnvelopeArgs args) {
    auto responder = std::make_shared<framework::Responder>(std::move(call.responder));
    CrashReportTarget target;
    target.domain = std::string(crash_report_domain());
    target.development_service = app_state().overrides.crash_report_url;
    forward_envelope(app_state().auth_client, target, args.body, [responder](Result<long, std::string> status) {
        if (status) return responder->resolve(json(*status));
        responder->reject(status.error());
    });
}

}  // namespace

// Each parser is paired with the handler that takes the struct it yields. The names must be in the
// command table and not yet registered, or the registry ends the process.
void register_fetch_commands(CommandRegistry& registry) {
    registry.add("api_fetch", parse_api_fetch, api_fetch);
    registry.add("api_abort", parse_api_abort, api_abort);
    registry.add("sentry_envelope", parse_sentry_envelope, sentry_envelope);
}

}  // namespace vantorelle::commands
