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
    session->stop();
}

void stop_local_run_if(const RunRegistry& registry, const std::string& id, const RunSession* session) {
    std::shared_ptr<RunSession> stopped;
    {
        std::lock_guard lock(registry->lock);
        auto it = registry->runs.find(id);
        if (it == registry->runs.end() || it->second.get() != session) return;
        stopped = std::move(it->second);
        registry->runs.erase(it);
    }
    stopped->stop();
}

}  // namespace vantorelle
