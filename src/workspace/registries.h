#pragma once
// The registries of workspace streams kept in AppState: terminals by root and watchers by id,
// each shared and guarded by its own mutex.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vantorelle {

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

// A start of a watcher, from the moment its command takes it up until it registers its watcher
// or gives up. A newer start of the same id, or a stop of it, cancels it.
class WatchStartTicket {
public:
    bool cancelled() const { return m_cancelled.load(); }
    void cancel() { m_cancelled.store(true); }

private:
    std::atomic<bool> m_cancelled{false};
};

struct WatcherRegistryState {
    std::mutex lock;
    std::map<std::string, std::unique_ptr<WatcherEntry>> watchers;
    // The latest start of each id that is still under way.
    std::map<std::string, std::shared_ptr<WatchStartTicket>> starting;
};
using WatcherRegistry = std::shared_ptr<WatcherRegistryState>;

}  // namespace vantorelle
