#pragma once
// The registry of local runs kept in AppState: one runtime relay per page port, by the port's id,
// behind its own mutex.

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace vantorelle {

// One local runtime process as the registry sees it.
class RunSession {
public:
    virtual ~RunSession() = default;
    // Closes the input queue and starts the background kill-and-wait; returns at once.
    virtual void stop() = 0;
};

struct RunRegistryState {
    std::mutex lock;
    std::map<std::string, std::shared_ptr<RunSession>> runs;
};
using RunRegistry = std::shared_ptr<RunRegistryState>;

// Removes the run and stops it; nothing for an id that is no longer registered.
void stop_local_run(const RunRegistry& registry, const std::string& id);

}  // namespace vantorelle
