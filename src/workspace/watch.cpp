#include "workspace/watch.h"

#include <atomic>
#include <pthread.h>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/crash_handler.h"
#include "workspace/watch_logic.h"

namespace vantorelle::workspace {
namespace fs = std::filesystem;

namespace {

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
    registry->watchers.erase(id);
}

}  // namespace vantorelle::workspace
