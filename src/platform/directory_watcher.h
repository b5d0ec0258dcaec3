#pragma once
// Recursive watching of a folder tree. The watcher runs its own thread and hands every report to
// the handler from there; dropping the watcher stops the thread and drops the handler.
//
//   auto watcher = DirectoryWatcher::start(root, [&](WatchReport report) { queue.push(...); });
//
// Reports carry absolute paths below the root. A folder that appears is watched at once and
// scanned, so entries created in it before its watch existed are reported as creations. A
// rename inside the tree comes as one report with both paths (old, then new); a move out of or
// into the tree comes with one path (mode From or To). When the system drops events (its queue
// overflowed, or no more watches could be added), a report with `rescan` set stands for them.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantorelle::platform {

enum class WatchKind { Create, Remove, Modify, Access, Any, Other };
enum class ModifyKind { Data, Metadata, Name, Any, Other };
enum class RenameMode { From, To, Both, Any, Other };

struct WatchReport {
    // Set for an error report; the other members are then unused.
    std::optional<std::string> error;
    WatchKind kind = WatchKind::Other;
    ModifyKind modify = ModifyKind::Any;  // for kind Modify
    RenameMode rename = RenameMode::Any;  // for modify Name
    std::vector<std::filesystem::path> paths;
    bool rescan = false;
};

using WatchHandler = std::function<void(WatchReport)>;

struct DirectoryWatcherOptions {
    // Whether a folder below the root (given by its path relative to the root) gets a watch and
    // is descended into; its own appearance is reported either way. Unset: every folder.
    std::function<bool(const std::filesystem::path& relative)> descend;
    // A cap on the watches of this watcher, 0 for none: beyond it the watcher behaves as when
    // the system's own limit is reached (a rescan report and a logged warning).
    std::size_t max_watches = 0;
    // How long a move out of a folder waits for its other half before it counts as a move out
    // of the tree.
    int move_pairing_ms = 10;
    // Asked between folders while start() scans the tree (on the caller's thread): true ends
    // the scan, and start() fails with kWatchStartCancelled. Unset: the scan runs to its end.
    std::function<bool()> cancelled;
};

// The failure text of a start whose `cancelled` said so.
inline constexpr std::string_view kWatchStartCancelled = "the start was cancelled";

class DirectoryWatcher {
public:
    // Watches `root` (a folder, by absolute path) and everything below it that `descend` allows.
    // Symbolic links are never followed. Fails when the root cannot be watched.
    static Result<std::unique_ptr<DirectoryWatcher>, std::string> start(const std::filesystem::path& root,
                                                                         WatchHandler handler,
                                                                         DirectoryWatcherOptions options = {});
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;
    ~DirectoryWatcher();

    // Folders watched at this moment.
    std::size_t watch_count() const;

    struct Impl;

private:
    explicit DirectoryWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> m_impl;
};

}  // namespace vantorelle::platform
