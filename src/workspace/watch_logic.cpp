/*
 * Turns raw folder watcher reports into the JSON messages the page receives. The handler pushes
 * reports into a mutex-guarded queue, and run_watch_loop pops them on its own thread and feeds
 * them to a WatchBatch. The batch notes touched git repositories from the raw paths, then filters
 * the paths and merges what is left into one record per path. A flush empties the batch and yields
 * its messages. Only the queue is shared between threads; the batch has no lock and must stay with
 * the thread that runs the loop.
 */
#include "workspace/watch_logic.h"

#include <algorithm>
#include <array>
#include <sys/stat.h>

#include "base/log.h"
#include "base/text.h"

namespace vantorelle::workspace {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view log_target = "vantorelle_desktop_lib::local_workspace::watch";

constexpr std::array<std::string_view, 7> heavy_names = {"node_modules", ".venv", ".next", "target",
                                                         "vendor",       "dist",  "build"};

bool is_git_state_name(std::string_view name) {
    return name == "HEAD" || name == "refs" || name == "index" || name == "packed-refs";
}

}  // namespace

bool is_heavy_folder_name(std::string_view name) {
    return std::find(heavy_names.begin(), heavy_names.end(), name) != heavy_names.end();
}

std::optional<std::vector<std::string>> components_below(const fs::path& root, const fs::path& path) {
    // Iterating a path with a trailing slash yields an empty last component. Skipping empties lets
    // root "/w/" match "/w/a", which leaves just "a".
    auto skip_empty = [](fs::path::const_iterator it, fs::path::const_iterator end) {
        while (it != end && it->empty()) ++it;
        return it;
    };
    auto r = skip_empty(root.begin(), root.end());
    auto p = skip_empty(path.begin(), path.end());
    while (r != root.end()) {
        // Whole components are compared, so "/work" is no prefix of "/workspace/a". The test is
        // purely lexical: links and ".." are not resolved.
        if (p == path.end() || *r != *p) return std::nullopt;
        r = skip_empty(std::next(r), root.end());
        p = skip_empty(std::next(p), path.end());
    }
    std::vector<std::string> rest;
    for (; p != path.end(); ++p)
        if (!p->empty()) rest.push_back(p->native());
    return rest;
}

std::optional<fs::path> git_repository_for(const fs::path& root, const fs::path& path) {
    auto components = components_below(root, path);
    if (!components) return std::nullopt;
    auto git = std::find_if(components->begin(), components->end(),
                            [](const std::string& name) { return lossy_utf8(name) == ".git"; });
    // A change of the .git folder itself names no state entry, so it gives no repository.
    if (git == components->end() || std::next(git) == components->end()) return std::nullopt;
    if (!is_git_state_name(lossy_utf8(*std::next(git)))) return std::nullopt;
    fs::path repo = root;
    // The folder is rebuilt from the raw names, since the lossy text used for matching could alter
    // a name that is not valid UTF-8. With root "/w", "/w/sub/.git/refs/heads/main" gives
    // "/w/sub", and "/w/.git/HEAD" gives "/w".
    for (auto it = components->begin(); it != git; ++it) repo /= *it;
    return repo;
}

bool filter_watch_path(const fs::path& root, const fs::path& path) {
    auto components = components_below(root, path);
    if (!components) return false;
    if (is_hidden_path(root, path)) return false;
    // The last component is left out of the check: "dist" itself passes, while "dist/app.js" is
    // dropped because of its parent.
    if (components->size() >= 2)
        for (std::size_t i = 0; i + 1 < components->size(); ++i)
            if (is_heavy_folder_name(lossy_utf8((*components)[i]))) return false;
    return true;
}

// Unlike filter_watch_path, this refuses the heavy folder itself, since accepting it would mean
// descending into it. An empty path or "." leaves no names and is accepted as the root.
bool should_watch_folder(const fs::path& relative) {
    std::vector<std::string> names;
    for (const auto& component : relative)
        if (!component.empty() && component != ".") names.push_back(component.native());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string& name = names[i];
        // The first .git decides at once, so later names are not tested: ".git/refs/heads/build"
        // is watched although "build" is a heavy name. A heavy folder above .git is met earlier in
        // the loop and still refuses.
        if (name == ".git") {
            // .git itself, and .git/refs with everything below it.
            return i + 1 == names.size() || names[i + 1] == "refs";
        }
        if (is_heavy_folder_name(name) || name == ".scratch" || name == ".attachments") return false;
        if (i > 0 && names[i - 1] == ".quarrytide" && name == "skills") return false;
    }
    return true;
}

std::string_view watch_change_name(WatchChange change) {
    switch (change) {
        case WatchChange::Create: return "create";
        case WatchChange::Modify: return "modify";
        case WatchChange::Delete: return "delete";
        case WatchChange::Move: return "move";
    }
    return "modify";
}

std::optional<bool> probe_path(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return S_ISDIR(st.st_mode);
}

std::vector<WatchEvent> watch_records(const fs::path& root, const platform::WatchReport& report,
                                      const PathProbe& probe) {
    using platform::ModifyKind;
    using platform::RenameMode;
    using platform::WatchKind;
    std::vector<WatchEvent> records;
    if (report.error || report.rescan) return records;
    // A path that can't be read counts as a file, so a removed folder that is already gone is
    // reported with isDir false.
    auto is_dir = [&](const fs::path& path) { return probe(path).value_or(false); };

    // Only a rename that carries both ends can become a Move. The order of the paths matters:
    // source first, then destination.
    if (report.kind == WatchKind::Modify && report.modify == ModifyKind::Name && report.rename == RenameMode::Both &&
        report.paths.size() == 2) {
        const fs::path& from = report.paths[0];
        const fs::path& to = report.paths[1];
        bool from_passes = filter_watch_path(root, from);
        bool to_passes = filter_watch_path(root, to);
        // A rename across the filter's border looks one-sided to the page. Moving "a.txt" into
        // "node_modules" becomes a Delete of "a.txt", and moving it back out becomes a Create.
        if (from_passes && to_passes)
            records.push_back({slash_text(to), slash_text(from), WatchChange::Move, is_dir(to)});
        else if (from_passes)
            records.push_back({slash_text(from), std::nullopt, WatchChange::Delete, false});
        else if (to_passes)
            records.push_back({slash_text(to), std::nullopt, WatchChange::Create, is_dir(to)});
        return records;
    }

    for (const fs::path& path : report.paths) {
        if (!filter_watch_path(root, path)) continue;
        switch (report.kind) {
            case WatchKind::Create:
                records.push_back({slash_text(path), std::nullopt, WatchChange::Create, is_dir(path)});
                break;
            case WatchKind::Remove:
                records.push_back({slash_text(path), std::nullopt, WatchChange::Delete, is_dir(path)});
                break;
            case WatchKind::Modify: {
                // The disk decides what a Modify means. A missing path becomes a Delete; an
                // existing one becomes a Create when its name changed, as for a rename reported
                // with one path, and otherwise a Modify.
                std::optional<bool> exists = probe(path);
                WatchChange kind = !exists ? WatchChange::Delete
                                   : report.modify == ModifyKind::Name ? WatchChange::Create
                                                                       : WatchChange::Modify;
                records.push_back({slash_text(path), std::nullopt, kind, exists.value_or(false)});
                break;
            }
            case WatchKind::Access:
            case WatchKind::Any:
            case WatchKind::Other:
                break;
        }
    }
    return records;
}

void coalesce_watch_event(PendingWatchEvents& pending, WatchEvent record) {
    auto found = pending.find(record.path);
    if (found == pending.end()) {
        // The key is copied first because the record holding it is moved in the same call.
        std::string key = record.path;
        pending.emplace(std::move(key), std::move(record));
        return;
    }
    // The page has not heard of the new path yet, so it must still arrive as a Create.
    if (found->second.kind == WatchChange::Create && record.kind == WatchChange::Modify) return;
    // Created and deleted within one batch: the two cancel out and nothing is sent. This can leave
    // the batch empty again.
    if (found->second.kind == WatchChange::Create && record.kind == WatchChange::Delete) {
        pending.erase(found);
        return;
    }
    // In the remaining cases the newest record wins, so a Delete followed by a Create ends as a
    // Create.
    found->second = std::move(record);
}

json watch_event_json(const WatchEvent& event) {
    json value = json::object();
    if (event.kind == WatchChange::Move && event.from) value["from"] = *event.from;
    value["isDir"] = event.is_dir;
    value["kind"] = std::string(watch_change_name(event.kind));
    value["path"] = event.path;
    return value;
}

json watch_files_message(const PendingWatchEvents& pending) {
    json events = json::array();
    for (const auto& [path, event] : pending) events.push_back(watch_event_json(event));
    return json{{"events", std::move(events)}, {"type", "files"}};
}

json watch_git_message(const std::vector<std::string>& repos) {
    return json{{"repos", repos}, {"type", "git"}};
}

json watch_resync_message(const fs::path& root) { return json{{"path", slash_text(root)}, {"type", "resync"}}; }

WatchBatch::WatchBatch(fs::path root, PathProbe probe, std::chrono::milliseconds window)
    : m_root(std::move(root)), m_probe(std::move(probe)), m_window(window) {}

std::optional<WatchInstant> WatchBatch::deadline(WatchInstant wait_begins) const {
    if (!pending()) return std::nullopt;
    // The window counts from the batch's first report, so later ones don't extend it: a start at
    // 1000 ms with a 100 ms window is due at 1100 ms. The fallback serves a resync raised by an
    // error with no start recorded.
    return m_batch_start.value_or(wait_begins) + m_window;
}

void WatchBatch::add_error(std::string_view text) {
    log_warn(log_target, "workspace watch: {}", text);
    m_resync = true;
}

void WatchBatch::add(const platform::WatchReport& report, WatchInstant now) {
    if (report.error) {
        add_error(*report.error);
        return;
    }
    // Tested before anything is added, so the first report sets the start. If earlier reports were
    // filtered out or cancelled out, the batch is still empty and the next report sets it anew.
    if (!pending()) m_batch_start = now;
    if (report.rescan) {
        m_resync = true;
        return;
    }
    // Repositories are taken from the unfiltered paths, so a git change counts even when it yields
    // no file record. Each is kept once, in order of first appearance.
    for (const fs::path& path : report.paths) {
        auto repo = git_repository_for(m_root, path);
        if (!repo) continue;
        std::string text = slash_text(*repo);
        if (std::find(m_repos.begin(), m_repos.end(), text) == m_repos.end()) m_repos.push_back(std::move(text));
    }
    for (WatchEvent& record : watch_records(m_root, report, m_probe)) coalesce_watch_event(m_pending, std::move(record));
}

std::vector<json> WatchBatch::flush() {
    PendingWatchEvents pending = std::exchange(m_pending, {});
    std::vector<std::string> repos = std::exchange(m_repos, {});
    bool resync = std::exchange(m_resync, false);
    // A start left over here could make a later batch that begins with an error due too early.
    m_batch_start.reset();

    std::vector<json> messages;
    // The limit applies to merged records: 500 are still listed, 501 become a resync. The git
    // message below is sent in either case.
    if (resync || pending.size() > max_listed_changes) messages.push_back(watch_resync_message(m_root));
    else if (!pending.empty()) messages.push_back(watch_files_message(pending));
    if (!repos.empty()) messages.push_back(watch_git_message(repos));
    return messages;
}

void WatchReportQueue::push(platform::WatchReport report) {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_reports.push_back(std::move(report));
    m_ready.notify_one();
}

void WatchReportQueue::close() {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_ready.notify_all();
}

WatchReportQueue::Popped WatchReportQueue::pop(std::optional<WatchInstant> deadline, platform::WatchReport& out) {
    std::unique_lock lock(m_mutex);
    // Checked under the lock on each wakeup, so a spurious one doesn't end the wait.
    auto ready = [&] { return !m_reports.empty() || m_closed; };
    if (deadline) {
        // The result is that of the condition, so a report already queued when the deadline passes
        // is returned rather than a timeout.
        if (!m_ready.wait_until(lock, *deadline, ready)) return Popped::Timeout;
    } else {
        m_ready.wait(lock, ready);
    }
    // No report after a successful wait means the queue is closed. Testing for reports first is
    // what lets a closed queue drain.
    if (m_reports.empty()) return Popped::Closed;
    out = std::move(m_reports.front());
    m_reports.pop_front();
    return Popped::Report;
}

// The guard shares one count among all copies of the handler and doesn't free the queue. Its
// deleter holds a real owner, which keeps the queue alive until close has run.
platform::WatchHandler make_watch_handler(std::shared_ptr<WatchReportQueue> queue) {
    // The guard closes the queue when the last copy of the handler is destroyed.
    std::shared_ptr<WatchReportQueue> guard(queue.get(), [queue](WatchReportQueue* q) { q->close(); });
    return [guard](platform::WatchReport report) { guard->push(std::move(report)); };
}

void run_watch_loop(WatchReportQueue& queue, WatchBatch& batch, const std::function<bool(const json&)>& send,
                    const std::function<WatchInstant()>& now) {
    for (;;) {
        WatchInstant wait_begins = now();
        std::optional<WatchInstant> deadline = batch.deadline(wait_begins);
        // A batch whose time is up is flushed before anything else is read, so a steady stream of
        // reports never holds its messages back.
        if (deadline && wait_begins >= *deadline) {
            for (const json& message : batch.flush()) (void)send(message);
            // The batch is empty now, so the next round has no deadline and waits until a report
            // or the close arrives.
            continue;
        }
        platform::WatchReport report;
        switch (queue.pop(deadline, report)) {
            case WatchReportQueue::Popped::Closed:
                // Batches can still fall due and be sent while a closed queue drains, so a caller
                // that needs silence at once must make its send refuse first.
                return;
            case WatchReportQueue::Popped::Timeout:
                for (const json& message : batch.flush()) (void)send(message);
                break;
            case WatchReportQueue::Popped::Report:
                // The clock is read again after the wait. With wait_begins, a report arriving
                // after five idle seconds would open a batch that is already overdue.
                batch.add(report, now());
                break;
        }
    }
}

}  // namespace vantorelle::workspace
