#pragma once
// What the workspace watcher makes of the folder watcher's reports: which repositories changed,
// which paths the page may hear about, one record per changed path, merged over a 100 ms batch,
// and the channel messages a batch ends in.
//
//   WatchBatch batch(root);
//   batch.add(report, now);                         // for every report of the folder watcher
//   for (const json& message : batch.flush()) channel.send(message);
//
// Nothing here touches the system except probe_path (the metadata read behind isDir).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/paths.h"  // lossy_text, slash_text, is_hidden_path
#include "platform/directory_watcher.h"
#include "base/json.h"

namespace vantorelle::workspace {

using WatchClock = std::chrono::steady_clock;
using WatchInstant = WatchClock::time_point;

inline constexpr std::chrono::milliseconds watch_batch_window{100};
inline constexpr std::size_t max_listed_changes = 500;  // a larger batch is answered with a resync

// Folder names that are listed but never descended into.
bool is_heavy_folder_name(std::string_view name);

// The components of `path` below `root` (whole-component prefix), as raw names; empty for the
// root itself; none when the path is not below the root.
std::optional<std::vector<std::string>> components_below(const std::filesystem::path& root,
                                                         const std::filesystem::path& path);

// The repository whose state a change of `path` touches: the folder holding the first ".git"
// component, when the component after it is HEAD, refs, index or packed-refs.
std::optional<std::filesystem::path> git_repository_for(const std::filesystem::path& root,
                                                        const std::filesystem::path& path);

// True when a change of `path` may be reported: below the root, not hidden, not below a heavy
// folder (the heavy folder itself passes).
bool filter_watch_path(const std::filesystem::path& root, const std::filesystem::path& path);

// Which folders the folder watcher descends into (given relative to the root): none below a
// heavy folder or a hidden one, and inside .git only .git itself and its refs (what git
// detection reads), never .git/objects.
bool should_watch_folder(const std::filesystem::path& relative);

enum class WatchChange { Create, Modify, Delete, Move };
std::string_view watch_change_name(WatchChange change);

struct WatchEvent {
    std::string path;                 // slash form
    std::optional<std::string> from;  // slash form; only for Move
    WatchChange kind = WatchChange::Modify;
    bool is_dir = false;
    bool operator==(const WatchEvent&) const = default;
};

// Whether a path exists and is then a folder (links followed): none when its metadata cannot
// be read, else true for a folder.
using PathProbe = std::function<std::optional<bool>(const std::filesystem::path&)>;
std::optional<bool> probe_path(const std::filesystem::path& path);

// The records one event of the folder watcher gives (none for errors and rescans).
std::vector<WatchEvent> watch_records(const std::filesystem::path& root, const platform::WatchReport& report,
                                      const PathProbe& probe = probe_path);

// Pending changes of one batch, one per path, in byte order of the path.
using PendingWatchEvents = std::map<std::string, WatchEvent>;
void coalesce_watch_event(PendingWatchEvents& pending, WatchEvent record);

// Channel messages; members come out in name order.
json watch_event_json(const WatchEvent& event);
json watch_files_message(const PendingWatchEvents& pending);
json watch_git_message(const std::vector<std::string>& repos);
json watch_resync_message(const std::filesystem::path& root);

// The state of one batch: pending changes, changed repositories, resync, batch start.
class WatchBatch {
public:
    explicit WatchBatch(std::filesystem::path root, PathProbe probe = probe_path,
                        std::chrono::milliseconds window = watch_batch_window);

    bool pending() const { return !m_pending.empty() || !m_repos.empty() || m_resync; }
    // When the batch must be flushed, for a wait that begins at `wait_begins`; none when
    // nothing is pending.
    std::optional<WatchInstant> deadline(WatchInstant wait_begins) const;

    // An error of the folder watcher: logged, answered with a resync. Records no batch start.
    void add_error(std::string_view text);
    // An event (or an error report) of the folder watcher, received at `now`.
    void add(const platform::WatchReport& report, WatchInstant now);

    // The batch's messages in sending order (resync or files, then git), and a fresh batch.
    std::vector<json> flush();

    const PendingWatchEvents& pending_events() const { return m_pending; }
    const std::vector<std::string>& repos() const { return m_repos; }

private:
    std::filesystem::path m_root;
    PathProbe m_probe;
    PendingWatchEvents m_pending;
    std::vector<std::string> m_repos;
    bool m_resync = false;
    std::optional<WatchInstant> m_batch_start;
    std::chrono::milliseconds m_window;
};

// The unbounded queue between the folder watcher's thread and the watch thread. Closed when the
// last copy of the handler made by make_watch_handler goes (the watcher was dropped); reports
// queued before that are still read.
class WatchReportQueue {
public:
    void push(platform::WatchReport report);
    void close();

    enum class Popped { Report, Timeout, Closed };
    // Waits for a report until `deadline` (none: no limit).
    Popped pop(std::optional<WatchInstant> deadline, platform::WatchReport& out);

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<platform::WatchReport> m_reports;
    bool m_closed = false;
};

platform::WatchHandler make_watch_handler(std::shared_ptr<WatchReportQueue> queue);

// The body of the watch thread: batches reports and sends each flush's messages with `send`
// (a failed send is ignored) until the queue is closed; what is pending then is discarded.
void run_watch_loop(WatchReportQueue& queue, WatchBatch& batch, const std::function<bool(const json&)>& send,
                    const std::function<WatchInstant()>& now = WatchClock::now);

}  // namespace vantorelle::workspace
