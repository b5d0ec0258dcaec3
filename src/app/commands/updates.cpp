// The update commands. Checking for and installing updates is not built yet: `update_pending`
// answers the pending-update slot, `update_apply` is left to the table's "not available" answer.

#include "app/commands/registry.h"
#include "updates/pending_update.h"

namespace vantorelle::commands {

namespace {

void update_pending(Invocation& call) {
    auto pending = pending_update_version();
    call.responder.resolve(pending ? json(*pending) : json(nullptr));
}

}  // namespace

void register_update_commands(CommandRegistry& registry) { registry.add("update_pending", update_pending); }

}  // namespace vantorelle::commands
