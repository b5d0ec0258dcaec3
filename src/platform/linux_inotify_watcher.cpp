// Recursive folder watching with inotify: one watch per folder, a table from watch descriptor to
// folder path kept current across renames, moves paired by their cookie, and the two ways the
// system drops events (a full queue, no watches left) turned into rescan reports.

#include "platform/directory_watcher.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unique_fd.h"
#include "platform/crash_handler.h"

namespace vantorelle::platform {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "vantorelle::platform::directory_watcher";

// IN_ONLYDIR makes a watch on anything but a folder fail with ENOTDIR, and with IN_DONT_FOLLOW
// that includes a symbolic link to a folder. IN_EXCL_UNLINK ends the events of files that are
// deleted but still held open.
constexpr std::uint32_t watch_mask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_DONT_FOLLOW | IN_ONLYDIR | IN_EXCL_UNLINK;

// True when `path` is `prefix` or lies below it, by whole components.
bool has_prefix(const std::string& path, const std::string& prefix) {
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() == prefix.size()) return true;
    // /a/bc begins with /a/b, but the next character is no slash, so it is not below it. A prefix
    // that itself ends in a slash, such as the root "/", has already matched the separator.
    return prefix.ends_with('/') || path[prefix.size()] == '/';
}

std::string max_user_watches() {
    const UniqueFd fd(::open("/proc/sys/fs/inotify/max_user_watches", O_RDONLY | O_CLOEXEC));
    if (!fd) return "unknown";
    char buffer[32] = {};
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer - 1);
    std::string text(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text.empty() ? "unknown" : text;
}

WatchReport event_report(WatchKind kind, fs::path path) {
    WatchReport report;
    report.kind = kind;
    report.paths.push_back(std::move(path));
    return report;
}

WatchReport modify_report(ModifyKind modify, fs::path path) {
    WatchReport report = event_report(WatchKind::Modify, std::move(path));
    report.modify = modify;
    return report;
}

WatchReport rename_report(RenameMode mode, std::vector<fs::path> paths) {
    WatchReport report;
    report.kind = WatchKind::Modify;
    report.modify = ModifyKind::Name;
    report.rename = mode;
    report.paths = std::move(paths);
    return report;
}

}  // namespace

// The state behind a watcher: start() fills it, then the thread in run() works on it alone. From
// then on the other threads only write to wake, read the atomic count and join, so the folder
// table and the waiting moves need no lock.
struct DirectoryWatcher::Impl {
    fs::path root;
    // Has no trailing slash unless it is "/" itself. The paths in the folder table are built on
    // it, so prefix tests against it hold.
    std::string root_text;
    WatchHandler handler;
    DirectoryWatcherOptions options;
    UniqueFd inotify;
    // An eventfd that the destructor writes to, to get the thread out of poll.
    UniqueFd wake;
    int root_wd = -1;
    std::thread thread;
    // Kept equal to the size of the folder table, so that watch_count() can be called from another
    // thread without touching the map.
    std::atomic<std::size_t> watches{0};

    // Owned by the watcher thread once it runs (by start() before that).
    std::unordered_map<int, std::string> folders;
    bool limit_warned = false;
    // Set when the limit is met while start() scans; run() then sends the rescan, so that the
    // handler is not called on the caller's thread.
    bool rescan_at_start = false;
    bool start_cancelled = false;

    // The first half of a rename, kept until the event with the same cookie comes or the pairing
    // time runs out. Until then the watches below a moved folder stay in place.
    struct PendingMove {
        std::uint32_t cookie;
        std::string path;
        bool is_dir;
        std::chrono::steady_clock::time_point since;
    };
    std::vector<PendingMove> moves;

    void emit(WatchReport report) {
        try {
            handler(std::move(report));
        } catch (...) {
            // The handler only queues; a failure there loses this report, never the thread.
        }
    }
    void emit_rescan() {
        WatchReport report;
        report.kind = WatchKind::Other;
        report.rescan = true;
        emit(std::move(report));
    }

    // For the root /t, the path /t/a/b gives a/b and /t itself gives an empty path. The leading
    // slashes must go, or the result would be an absolute path.
    std::optional<fs::path> relative(const std::string& path) const {
        if (!has_prefix(path, root_text)) return std::nullopt;
        std::string rest = path.substr(root_text.size());
        while (!rest.empty() && rest.front() == '/') rest.erase(0, 1);
        return fs::path(rest);
    }
    bool descend(const std::string& path) const {
        if (!options.descend) return true;
        auto rel = relative(path);
        return rel && options.descend(*rel);
    }

    void on_limit(const std::string& folder) {
        // The warning is logged once per watcher, while each later folder that meets the limit
        // still brings its own rescan.
        if (!limit_warned) {
            limit_warned = true;
            log_warn(log_target,
                                "cannot watch {} and later folders below {}: the watch limit is reached "
                                "(fs.inotify.max_user_watches is {}); their changes come as reloads",
                                folder, root_text, max_user_watches());
        }
        if (!rescan_at_start) emit_rescan();
    }

    enum class Added { Yes, Skipped, Limit };
    Added add_watch(const std::string& folder) {
        if (options.max_watches != 0 && watches.load() >= options.max_watches) return Added::Limit;
        int wd = ::inotify_add_watch(inotify.get(), folder.c_str(), watch_mask);
        // Any other error counts as a folder to pass over: it may be unreadable, or gone since it
        // was listed.
        if (wd < 0) return errno == ENOSPC ? Added::Limit : Added::Skipped;
        // For a folder already watched the kernel returns the same descriptor. The path is then
        // only updated, and the watch is not counted twice.
        auto [it, inserted] = folders.insert_or_assign(wd, folder);
        if (inserted) watches.fetch_add(1);
        return Added::Yes;
    }

    void forget_watch(int wd) {
        if (folders.erase(wd) != 0) watches.fetch_sub(1);
    }

    // Watches `start` and the folders below it; with `report`, every entry found is reported as
    // created (it appeared before its folder's watch existed). Returns false when the start
    // folder itself could not be watched.
    bool add_tree(const std::string& start, bool report, bool during_start) {
        std::vector<std::string> stack{start};
        bool first = true;
        while (!stack.empty()) {
            // Asked before each folder is watched, the root included, and only during start();
            // scans on the watcher's thread are not cancelled this way.
            if (during_start && options.cancelled && options.cancelled()) {
                start_cancelled = true;
                return !first;
            }
            std::string folder = std::move(stack.back());
            stack.pop_back();
            // The watch has to exist before the folder is listed. An entry made in between is then
            // seen by the scan, by an event or by both; the other way round it could be missed
            // altogether.
            Added added = add_watch(folder);
            if (added == Added::Limit) {
                // Has to be set before on_limit(), which reads it to decide whether to send the
                // rescan now.
                if (during_start) rescan_at_start = true;
                on_limit(folder);
                return !first;
            }
            if (added == Added::Skipped) {
                // A start folder that cannot be watched is a failure; one further down is left out
                // and the scan goes on.
                if (first) return false;
                continue;
            }
            first = false;
            int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The folder keeps its watch even when it cannot be listed, so later changes in it are
            // still reported.
            if (fd < 0) continue;
            // On success the stream owns fd and closedir closes it; only after a failure must it
            // be closed by hand.
            DIR* dir = ::fdopendir(fd);
            if (dir == nullptr) {
                ::close(fd);
                continue;
            }
            while (dirent* entry = ::readdir(dir)) {
                std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                std::string path = folder.ends_with('/') ? folder + std::string(name) : folder + "/" + std::string(name);
                bool is_dir = entry->d_type == DT_DIR;
                // Some file systems do not give the type. Links are not followed in the check, so
                // a link to a folder counts as a file and is never entered.
                if (entry->d_type == DT_UNKNOWN) {
                    struct stat st {};
                    is_dir = ::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
                }
                // Comes before the push, which moves path away, and before descend, so a folder
                // that is not entered is reported all the same.
                if (report) emit(event_report(WatchKind::Create, path));
                if (is_dir && descend(path)) stack.push_back(std::move(path));
            }
            ::closedir(dir);
        }
        return true;
    }

    void rename_watches(const std::string& from, const std::string& to) {
        // An inotify watch stays with its folder through a rename, so only the stored text
        // changes: with /t/old renamed to /t/new, /t/old/deep becomes /t/new/deep.
        for (auto& [wd, folder] : folders)
            if (has_prefix(folder, from)) folder = to + folder.substr(from.size());
    }

    void remove_watches_under(const std::string& folder) {
        for (auto it = folders.begin(); it != folders.end();) {
            if (it->first != root_wd && has_prefix(it->second, folder)) {
                ::inotify_rm_watch(inotify.get(), it->first);
                it = folders.erase(it);
                watches.fetch_sub(1);
            } else {
                ++it;
            }
        }
    }

    bool watched(const std::string& folder) const {
        // The table is keyed by descriptor, so finding a path takes a walk through it.
        for (const auto& [wd, path] : folders)
            if (path == folder) return true;
        return false;
    }

    void moved_out(const PendingMove& move) {
        emit(rename_report(RenameMode::From, {move.path}));
        if (move.is_dir) remove_watches_under(move.path);
    }

    void flush_moves(bool all) {
        auto now = std::chrono::steady_clock::now();
        auto limit = std::chrono::milliseconds(options.move_pairing_ms);
        for (auto it = moves.begin(); it != moves.end();) {
            // With the default of 10 ms, a move is given up at the first flush that finds it 10 ms
            // old or older.
            if (all || now - it->since >= limit) {
                PendingMove move = std::move(*it);
                it = moves.erase(it);
                moved_out(move);
            } else {
                ++it;
            }
        }
    }

    void moved_in(std::uint32_t cookie, const std::string& path, bool is_dir) {
        for (auto it = moves.begin(); it != moves.end(); ++it) {
            // The kernel gives both halves of a rename the same cookie.
            if (it->cookie != cookie) continue;
            std::string from = it->path;
            moves.erase(it);
            emit(rename_report(RenameMode::Both, {from, path}));
            if (!is_dir) return;
            rename_watches(from, path);
            // The new name may be judged differently from the old one. A folder renamed to a
            // refused name loses its watches; one that comes from a refused name has none yet, and
            // is scanned and watched now.
            if (!descend(path)) remove_watches_under(path);
            else if (!watched(path)) add_tree(path, true, false);
            return;
        }
        // Whatever is written into a folder moved in before its watches exist is caught by the
        // scan, as for a folder just created.
        emit(rename_report(RenameMode::To, {path}));
        // A move whose first half was given up also ends here. It was reported as From and its
        // watches were removed, so the folder is watched anew.
        if (is_dir && descend(path)) add_tree(path, true, false);
    }

    void handle(const inotify_event& event) {
        // Tested before the lookup, because an overflow event belongs to no watch and has the
        // descriptor -1.
        if (event.mask & IN_Q_OVERFLOW) {
            log_warn(log_target, "the change queue of {} overflowed; the folder is read again", root_text);
            emit_rescan();
            return;
        }
        auto found = folders.find(event.wd);
        // Events still queued for a removed watch end here, among them the IN_IGNORED that
        // inotify_rm_watch itself causes.
        if (found == folders.end()) return;
        // The kernel has ended this watch, for example because the folder was deleted, so its
        // entry goes too.
        if (event.mask & IN_IGNORED) {
            forget_watch(event.wd);
            return;
        }
        // A copy, because the calls below can add to the table or erase from it, which would leave
        // a reference into it dangling.
        const std::string folder = found->second;
        if (event.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) {
            if (event.wd == root_wd) {
                WatchReport report;
                report.error = fmt::format("{} was removed or moved", root_text);
                emit(std::move(report));
            }
            // For a folder below the root nothing is sent, as its parent's watch reports the
            // removal or the move.
            return;
        }
        // Read up to its NUL and not by len, which counts the padding after the name. There is no
        // name when the event concerns the watched folder itself.
        std::string name = event.len > 0 ? std::string(event.name) : std::string();
        std::string path = name.empty() ? folder : (folder.ends_with('/') ? folder + name : folder + "/" + name);
        bool is_dir = (event.mask & IN_ISDIR) != 0;
        if (event.mask & IN_CREATE) {
            emit(event_report(WatchKind::Create, path));
            if (is_dir && descend(path)) add_tree(path, true, false);
        }
        if (event.mask & IN_DELETE) emit(event_report(WatchKind::Remove, path));
        if (event.mask & IN_MODIFY) emit(modify_report(ModifyKind::Data, path));
        if (event.mask & IN_ATTRIB) emit(modify_report(ModifyKind::Metadata, path));
        if (event.mask & IN_MOVED_FROM) {
            // Keeps the list at 64 entries or fewer: when it is full, all waiting moves are
            // reported as moves out, and a second half that comes later counts as a move in.
            if (moves.size() >= 64) flush_moves(true);
            moves.push_back({event.cookie, path, is_dir, std::chrono::steady_clock::now()});
        }
        if (event.mask & IN_MOVED_TO) moved_in(event.cookie, path, is_dir);
    }

    void run() {
        if (rescan_at_start) emit_rescan();
        rescan_at_start = false;
        // The alignment is needed because events are read in place through a cast pointer.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {wake.get(), POLLIN, 0}};
            // Sleeps without limit unless a move is waiting. The minimum of 1 matters for an
            // option of 0 or less: 0 would make the loop spin, and -1 would leave the move waiting
            // until the next event.
            int timeout = moves.empty() ? -1 : std::max(1, options.move_pairing_ms);
            int rc = ::poll(fds, 2, timeout);
            if (rc < 0 && errno == EINTR) continue;
            if (rc < 0) {
                WatchReport report;
                report.error = fmt::format("waiting for changes failed: {}", std::strerror(errno));
                emit(std::move(report));
                return;
            }
            // Checked before the events, so a dropped watcher stops without handling what is still
            // queued or reporting moves that wait.
            if (fds[1].revents != 0) return;
            if (rc == 0 || !(fds[0].revents & POLLIN)) {
                flush_moves(false);
                continue;
            }
            ssize_t n = ::read(inotify.get(), buffer, sizeof buffer);
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (n <= 0) {
                WatchReport report;
                // A read of 0 bytes sets no errno, so EIO is reported for it.
                report.error = fmt::format("reading changes failed: {}", std::strerror(n < 0 ? errno : EIO));
                emit(std::move(report));
                return;
            }
            for (ssize_t offset = 0; offset + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
                handle(*event);
                // len includes the padding, so the sum is the start of the next event.
                offset += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
            // Done after the whole batch, so a second half that lies further on in the same buffer
            // is paired before its first half can expire.
            flush_moves(false);
        }
    }
};

DirectoryWatcher::DirectoryWatcher(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

Result<std::unique_ptr<DirectoryWatcher>, std::string> DirectoryWatcher::start(const fs::path& root,
                                                                               WatchHandler handler,
                                                                               DirectoryWatcherOptions options) {
    if (!root.is_absolute()) return Err{fmt::format("{} is not an absolute path", root.string())};
    auto impl = std::make_unique<Impl>();
    impl->root = root.lexically_normal();
    impl->root_text = impl->root.string();
    while (impl->root_text.size() > 1 && impl->root_text.ends_with('/')) impl->root_text.pop_back();
    impl->handler = std::move(handler);
    impl->options = std::move(options);
    impl->inotify.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!impl->inotify) {
        int error = errno;
        if (error == EMFILE)
            return Err{std::string("too many folder watchers are open (fs.inotify.max_user_instances)")};
        return Err{fmt::format("cannot start watching: {}", std::strerror(error))};
    }
    impl->wake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!impl->wake) return Err{fmt::format("cannot start watching: {}", std::strerror(errno))};

    // The root gets its watch here rather than in add_tree, which only tells that a folder failed
    // and not why.
    int wd = ::inotify_add_watch(impl->inotify.get(), impl->root_text.c_str(), watch_mask);
    if (wd < 0) {
        // Saved at once, since max_user_watches() makes system calls that may change errno.
        int error = errno;
        if (error == ENOSPC)
            return Err{fmt::format("cannot watch {}: the watch limit is reached (fs.inotify.max_user_watches is {})",
                                   impl->root_text, max_user_watches())};
        return Err{fmt::format("cannot watch {}: {}", impl->root_text, std::strerror(error))};
    }
    impl->root_wd = wd;
    impl->folders.emplace(wd, impl->root_text);
    impl->watches.store(1);
    // The root's own watch exists; add_tree finds it again and goes on below it.
    impl->add_tree(impl->root_text, false, true);
    // No thread runs yet, so returning simply destroys the Impl and closes its descriptors.
    if (impl->start_cancelled) return Err{std::string(kWatchStartCancelled)};

    // Moving the unique_ptr does not move the Impl, and the destructor joins the thread before
    // freeing it, so the pointer holds for as long as the thread runs.
    Impl* raw = impl.get();
    try {
        impl->thread = std::thread([raw] {
            prepare_thread_for_crashes();
            raw->run();
        });
    } catch (const std::system_error& error) {
        return Err{fmt::format("cannot start the watch thread: {}", error.what())};
    }
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<DirectoryWatcher>(new DirectoryWatcher(std::move(impl)));
}

// Wakes the thread and waits for it, so no handler call is running or can follow afterwards. A
// handler that blocks holds this up, and the handler must not destroy its own watcher, because a
// thread cannot join itself.
DirectoryWatcher::~DirectoryWatcher() {
    std::uint64_t one = 1;
    (void)!::write(m_impl->wake.get(), &one, sizeof one);
    if (m_impl->thread.joinable()) m_impl->thread.join();
}

std::size_t DirectoryWatcher::watch_count() const { return m_impl->watches.load(); }

}  // namespace vantorelle::platform
