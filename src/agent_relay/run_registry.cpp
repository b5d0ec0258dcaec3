/*
 * Unregisters a run by its id and then stops it, so a second call with the same id finds nothing.
 */
#include "agent_relay/run_registry.h"

namespace vantorelle {

void stop_local_run(const RunRegistry& registry, const std::string& id) {
    std::shared_ptr<RunSession> session;
    {
        std::lock_guard lock(registry->lock);
        auto it = registry->runs.find(id);
        if (it == registry->runs.end()) return;
        session = std::move(it->second);
        registry->runs.erase(it);
    }
    // Called after the registry's lock is released, so that lookups of other runs need not wait
    // for it.
    session->stop();
}

}  // namespace vantorelle
