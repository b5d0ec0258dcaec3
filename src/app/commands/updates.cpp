// The update commands: the pending release's version, and its install.

#include "app/commands/registry.h"
#include "app/updates.h"
#include "framework/application.h"
#include "updates/pending_update.h"

namespace vantorelle::commands {

namespace {

void update_pending(Invocation& call) {
    auto pending = pending_update_version();
    call.responder.resolve(pending ? json(*pending) : json(nullptr));
}

void update_apply(Invocation& call) {
    updates::UpdateHost& host = update_host(framework::Application::instance());
    // The download and the unpacking wait on the network and the disk.
    host.spawn([&host, responder = std::make_shared<framework::Responder>(std::move(call.responder))] {
        auto installed = updates::install_pending_update(host);
        if (!installed) return responder->reject(rejection(installed.error()));
        responder->resolve(json(nullptr));
    });
}

}  // namespace

void register_update_commands(CommandRegistry& registry) {
    registry.add("update_pending", update_pending);
    registry.add("update_apply", update_apply);
}

}  // namespace vantorelle::commands
