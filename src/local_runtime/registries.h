#pragma once
// The registries of local activity kept in AppState: runtime sessions, terminals and watchers.
// Each is shared and guarded by its own mutex; the subsystems that own the entries fill them.

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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

// One terminal as the registry sees it. Its own lock guards its state.
class TerminalEntry {
public:
    virtual ~TerminalEntry() = default;
    std::mutex lock;
    // Asks the shell to be killed (the caller holds the terminal's lock); failures are ignored.
    virtual void kill_shell() = 0;
    // Sends every attached view the exit message without a code, clears the views, wakes waiters.
    virtual void finish_without_code() = 0;
};

struct TerminalRegistryState {
    std::mutex lock;
    std::map<std::string, std::vector<std::shared_ptr<TerminalEntry>>> by_root;
};
using TerminalRegistry = std::shared_ptr<TerminalRegistryState>;

// A running watcher; discarding it stops it.
class WatcherEntry {
public:
    virtual ~WatcherEntry() = default;
};

struct WatcherRegistryState {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<WatcherEntry>> watchers;
};
using WatcherRegistry = std::shared_ptr<WatcherRegistryState>;

}  // namespace vantorelle
