#include "workspace/watch.h"

#include <atomic>
#include <mutex>
#include <pthread.h>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/crash_handler.h"
#include "workspace/watch_logic.h"

namespace vantorelle::workspace {
namespace fs = std::filesystem;

namespace {

std::mutex g_probe_lock;
std::function<void()> g_scan_probe;

void run_scan_probe() {
    std::function<void()> probe;
    {
        std::lock_guard lock(g_probe_lock);
        probe = g_scan_probe;
    }
    if (probe) probe();
}

LocalError cannot_watch(std::string_view why) {
    return bad_request_error(fmt::format("Can't watch the folder: {}", why));
}

class LiveWatcher final : public RunningWatcher {
public:
    LiveWatcher() = default;
    ~LiveWatcher() override { stop(); }

    void stop() {
        // Refuse sends first: from here on nothing reaches the page, whatever the thread is doing.
        m_stopped->store(true);
        // Dropping the folder watcher drops its handler, which closes the queue; the thread reads
        // what is left, discards the pending batch and ends.
        m_watcher.reset();
        if (m_thread.joinable()) m_thread.join();
    }

    std::size_t watch_count() const override { return m_watcher ? m_watcher->watch_count() : 0; }

    std::shared_ptr<std::atomic<bool>> m_stopped = std::make_shared<std::atomic<bool>>(false);
    std::unique_ptr<platform::DirectoryWatcher> m_watcher;
    std::thread m_thread;
};

}  // namespace

Result<std::unique_ptr<RunningWatcher>, LocalError> local_watch_start_blocking(const fs::path& root, WatchSend send,
                                                                             const WatchOptions& options) {
    auto queue = std::make_shared<WatchReportQueue>();
    platform::DirectoryWatcherOptions watcher_options;
    watcher_options.descend = should_watch_folder;
    watcher_options.max_watches = options.max_watches;
    watcher_options.cancelled = [cancelled = options.cancelled] {
        run_scan_probe();
        return cancelled && cancelled();
    };
    auto watcher = platform::DirectoryWatcher::start(root, make_watch_handler(queue), std::move(watcher_options));
    if (!watcher) return Err{cannot_watch(watcher.error())};

    auto live = std::make_unique<LiveWatcher>();
    live->m_watcher = std::move(watcher).value();
    auto stopped = live->m_stopped;
    auto guarded_send = [stopped, send = std::move(send)](const json& message) {
        if (stopped->load()) return false;
        return send(message);
    };
    try {
        live->m_thread = std::thread([queue, root, guarded_send = std::move(guarded_send), window = options.window] {
            platform::prepare_thread_for_crashes();
            WatchBatch batch(root, probe_path, window);
            run_watch_loop(*queue, batch, guarded_send);
        });
        // Named from here so the name is in place by the time the start returns.
        pthread_setname_np(live->m_thread.native_handle(), "workspace-watch");
    } catch (const std::system_error& e) {
        // `live` goes here, and with it the folder watcher.
        return Err{cannot_watch(e.code().message())};
    }
    return std::unique_ptr<RunningWatcher>(std::move(live));
}

void register_watcher(const WatcherRegistry& registry, const std::string& id, std::unique_ptr<WatcherEntry> watcher) {
    std::lock_guard lock(registry->lock);
    // The replaced watcher is stopped here, under the lock, so a stop or start of the same id that
    // follows never finds it still sending.
    registry->watchers[id] = std::move(watcher);
}

void local_watch_stop(const WatcherRegistry& registry, const std::string& id) {
    std::lock_guard lock(registry->lock);
    if (auto starting = registry->starting.find(id); starting != registry->starting.end()) {
        starting->second->cancel();
        registry->starting.erase(starting);
    }
    registry->watchers.erase(id);
}

std::shared_ptr<WatchStartTicket> begin_watch_start(const WatcherRegistry& registry, const std::string& id) {
    auto ticket = std::make_shared<WatchStartTicket>();
    std::lock_guard lock(registry->lock);
    auto& latest = registry->starting[id];
    if (latest) latest->cancel();
    latest = ticket;
    return ticket;
}

bool finish_watch_start(const WatcherRegistry& registry, const std::string& id,
                        const std::shared_ptr<WatchStartTicket>& ticket, std::unique_ptr<WatcherEntry> watcher) {
    {
        std::lock_guard lock(registry->lock);
        auto starting = registry->starting.find(id);
        if (starting != registry->starting.end() && starting->second == ticket) {
            registry->starting.erase(starting);
            if (watcher && !ticket->cancelled()) {
                registry->watchers[id] = std::move(watcher);
                return true;
            }
        }
    }
    // Overtaken (or nothing was started): what was started stops here, outside the lock.
    watcher.reset();
    return false;
}

std::map<std::string, std::unique_ptr<WatcherEntry>> take_all_watchers(const WatcherRegistry& registry) {
    std::map<std::string, std::unique_ptr<WatcherEntry>> taken;
    std::lock_guard lock(registry->lock);
    for (auto& [id, ticket] : registry->starting) ticket->cancel();
    registry->starting.clear();
    taken.swap(registry->watchers);
    return taken;
}

void set_watch_scan_probe(std::function<void()> probe) {
    std::lock_guard lock(g_probe_lock);
    g_scan_probe = std::move(probe);
}

}  // namespace vantorelle::workspace
