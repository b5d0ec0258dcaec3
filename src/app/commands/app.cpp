// The application's own commands: the smoke-test report, the system browser and the environment
// switch.

#include "app/app_state.h"
#include "app/commands/registry.h"
#include "app/environment_switch.h"
#include "app/smoke.h"
#include "base/url.h"
#include "framework/application.h"
#include "framework/args.h"
#include "framework/main_thread.h"
#include "framework/opener.h"

#include <cstdio>

namespace vantorelle::commands {

namespace {

using framework::read_arg;

struct SmokeOkArgs {
    std::string kind;
};
Result<SmokeOkArgs, std::string> parse_smoke_ok(const Invocation& call) {
    return SmokeOkArgs{TRY(read_arg<std::string>(call, "kind"))};
}

// Outside a smoke test the report is accepted and ignored, so a page may send it in an ordinary
// run too. In a smoke test the outcome decides the line, the stream and the exit code.
void smoke_ok(Invocation& call, SmokeOkArgs args) {
    AppState& state = app_state();
    if (!state.smoke_test) return call.responder.resolve(json(nullptr));
    Config config = current_config(state);
    SmokeOutcome outcome = smoke_outcome(args.kind, config.app_version, config.os, config.arch);
    std::FILE* stream = outcome.to_stderr ? stderr : stdout;
    std::fputs(outcome.line.c_str(), stream);
    // fputs adds no newline, so the line is ended here.
    std::fputc('\n', stream);
    // The process ends before the call is answered.
    finish_smoke_test(framework::Application::instance(), outcome.exit_code);
}

struct OpenExternalArgs {
    std::string url;
};
Result<OpenExternalArgs, std::string> parse_open_external(const Invocation& call) {
    return OpenExternalArgs{TRY(read_arg<std::string>(call, "url"))};
}

void open_external(Invocation& call, OpenExternalArgs args) {
    auto parsed = parse_url(args.url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https"))
        return call.responder.reject("only http(s) links can be opened");
    // Opens the normalized form from the same parse that the scheme check read, not the page's raw
    // text, so what was checked is what gets opened.
    auto opened = framework::Opener().open_url(parsed->normalized);
    if (!opened) return call.responder.reject(opened.error());
    call.responder.resolve(json(nullptr));
}

struct SetEnvironmentArgs {
    std::string environment;
};
Result<SetEnvironmentArgs, std::string> parse_set_environment(const Invocation& call) {
    return SetEnvironmentArgs{TRY(read_arg<std::string>(call, "environment"))};
}

// A null answer means that the switch was queued, not that it has succeeded. An unknown name is
// refused before anything is posted.
void set_environment(Invocation& call, SetEnvironmentArgs args) {
    auto environment = parse_environment(args.environment);
    if (!environment) return call.responder.reject("unknown environment");
    // The switch runs after this call has been answered; the page learns of it by being replaced.
    Environment target = *environment;
    // The target is captured by value because the posted task can run after this handler has
    // returned. A false result means the task was not taken, so the call is rejected instead of
    // promising a switch that will not come.
    if (!framework::MainThread::post([target] { apply_environment_on_main_thread(framework::Application::instance(), target); }))
        return call.responder.reject("the event loop is shutting down");
    call.responder.resolve(json(nullptr));
}

}  // namespace

void register_app_commands(CommandRegistry& registry) {
    registry.add("smoke_ok", parse_smoke_ok, smoke_ok);
    registry.add("open_external", parse_open_external, open_external);
    registry.add("set_environment", parse_set_environment, set_environment);
    // The notification commands come along with this group, so one call from the caller registers
    // both.
    register_notification_commands(registry);
}

}  // namespace vantorelle::commands
