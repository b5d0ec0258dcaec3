#pragma once
// Running workspace watchers: a recursive folder watcher on the root feeding the
// "workspace-watch" thread, which batches its reports (watch_logic.h) and sends the batch's
// messages to the page.
//
//   auto ticket = begin_watch_start(registry, id);   // cancels an older start of `id` under way
//   WatchOptions options;
//   options.cancelled = [ticket] { return ticket->cancelled(); };
//   auto watcher = local_watch_start_blocking(root, [channel](const json& m) mutable { return channel.send(m); },
//                                             options);
//   finish_watch_start(registry, id, ticket, watcher ? std::move(watcher).value() : nullptr);  // replaces that id
//   local_watch_stop(registry, id);                   // stops it at once, and a start under way
//
// Stopping (or replacing) a watcher closes its sending side first, so once it returns the old
// channel receives nothing more, not even the batch that was pending. Starts of one id do not
// pile up: each start scans the whole tree, and one that a newer start (or a stop) overtook
// would only be replaced, so it ends its scan early and registers nothing.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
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
    // Asked between the folders the start scans: true ends the start, which then fails.
    std::function<bool()> cancelled;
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
// Removes and stops the watcher of `id`, and cancels a start of `id` under way; nothing for an
// id that is neither registered nor starting.
void local_watch_stop(const WatcherRegistry& registry, const std::string& id);

// Takes up a start of `id`; an older start of it still under way is cancelled.
std::shared_ptr<WatchStartTicket> begin_watch_start(const WatcherRegistry& registry, const std::string& id);
// Ends the start of `ticket`. While it is still the latest start of `id`, `watcher` (when there
// is one) is registered there, replacing and stopping the watcher there; otherwise `watcher` is
// stopped. True when it was registered.
bool finish_watch_start(const WatcherRegistry& registry, const std::string& id,
                        const std::shared_ptr<WatchStartTicket>& ticket, std::unique_ptr<WatcherEntry> watcher);
// Takes every registered watcher out of the registry for the caller to drop, and cancels every
// start under way.
std::map<std::string, std::unique_ptr<WatcherEntry>> take_all_watchers(const WatcherRegistry& registry);

// For tests: called between the folders a watcher start scans, on the thread that scans.
// Process-wide; an empty function for none.
void set_watch_scan_probe(std::function<void()> probe);

}  // namespace vantorelle::workspace
