#pragma once
// Running workspace watchers: a recursive folder watcher on the root feeding the
// "workspace-watch" thread, which batches its reports (watch_logic.h) and sends the batch's
// messages to the page.
//
//   auto watcher = local_watch_start_blocking(root, [channel](const json& m) mutable { return channel.send(m); });
//   if (watcher) register_watcher(registry, id, std::move(watcher).value());  // replaces that id
//   local_watch_stop(registry, id);                                           // stops it at once
//
// Stopping (or replacing) a watcher closes its sending side first, so once it returns the old
// channel receives nothing more, not even the batch that was pending.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "core/local_error.h"
#include "workspace/registries.h"
#include "platform/directory_watcher.h"
#include "base/json.h"
#include "base/result.h"

namespace vantorelle::workspace {

using WatchSend = std::function<bool(const json& message)>;

struct WatchOptions {
    std::chrono::milliseconds window{100};
    // Watches beyond which the watcher asks for a resync; 0 leaves the system's limit.
    std::size_t max_watches = 0;
};

// A running watcher with what the benchmarks and tests look at.
class RunningWatcher : public WatcherEntry {
public:
    virtual std::size_t watch_count() const = 0;
};

// Starts the folder watcher on `root` (canonical) and the thread that batches and sends.
// Failures: bad_request 400 "Can't watch the folder: {}".
Result<std::unique_ptr<RunningWatcher>, LocalError> local_watch_start_blocking(const std::filesystem::path& root,
                                                                             WatchSend send,
                                                                             const WatchOptions& options = {});

// Registers `watcher` under `id`; a watcher already registered there is stopped.
void register_watcher(const WatcherRegistry& registry, const std::string& id, std::unique_ptr<WatcherEntry> watcher);
// Removes and stops the watcher of `id`; nothing for an id that is not registered.
void local_watch_stop(const WatcherRegistry& registry, const std::string& id);

}  // namespace vantorelle::workspace
