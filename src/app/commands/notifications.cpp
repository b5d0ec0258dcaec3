// The run-notification command: the page's notice of a run that needs the user.

#include "app/commands/registry.h"
#include "app/run_notifications.h"
#include "framework/args.h"

namespace vantorelle::commands {

namespace {

Result<RawNotice, std::string> parse_notify_run(const Invocation& call) {
    json value = TRY(framework::read_arg<json>(call, "notice"));
    auto notice = parse_raw_notice(value);
    if (!notice) return Err{framework::invalid_args_message("notice", call.command, notice.error())};
    return std::move(notice).value();
}

void notify_run(Invocation& call, RawNotice notice) {
    // Answered null once read, also when the notice is discarded.
    vantorelle::notify_run(framework::Application::instance(), notice);
    call.responder.resolve(json(nullptr));
}

}  // namespace

void register_notification_commands(CommandRegistry& registry) { registry.add("notify_run", parse_notify_run, notify_run); }

}  // namespace vantorelle::commands
