/*
 * Runs a real DirectoryWatcher over temporary folders and checks the reports it sends. Reports
 * gathers them on the watcher's thread under a mutex, while the test thread changes the tree and
 * waits, with a time limit, for the report it expects. To show that something was not reported, a
 * test first waits for a later marker file and then searches what was collected. Each Reports is
 * declared before its watcher, so the watcher's destructor has joined the thread before the
 * collector goes away.
 */
#include "platform/directory_watcher.h"
#include "base/patience.h"
#include "base/temp_folder.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace vantorelle::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto patience = test_support::kPatience;

// Collects reports; tests wait for the report they expect and then read everything before it.
class Reports {
public:
    // The handler captures this and runs on the watcher's thread, so the collector must outlive
    // the watcher that holds it.
    WatchHandler handler() {
        return [this](WatchReport report) {
            std::lock_guard lock(m_mutex);
            m_reports.push_back(std::move(report));
            m_changed.notify_all();
        };
    }
    // Waits for a report satisfying `match`; true when one came.
    template <class F>
    bool wait_for(F match) {
        std::unique_lock lock(m_mutex);
        // The condition is tested before the first sleep and looks through everything collected so
        // far, so a report that came before the call still counts. For the same reason a match
        // left over from an earlier step satisfies a later wait.
        return m_changed.wait_for(lock, patience, [&] {
            for (const auto& r : m_reports)
                if (match(r)) return true;
            return false;
        });
    }
    bool wait_for_path(WatchKind kind, const fs::path& path) {
        return wait_for([&](const WatchReport& r) {
            // Error and rescan reports carry no paths, so the emptiness test has to come before
            // back().
            return r.kind == kind && !r.paths.empty() && r.paths.back() == path;
        });
    }
    std::vector<WatchReport> all() {
        std::lock_guard lock(m_mutex);
        // A copy taken under the lock, so the caller can walk it while the watcher's thread goes
        // on adding.
        return m_reports;
    }
    bool any_path_below(const fs::path& folder) {
        // The slash keeps siblings out: for /t/old, the path /t/older/x does not match. The folder
        // itself does not match either, so its own creation or rename may be reported.
        std::string prefix = folder.string() + "/";
        for (const auto& r : all())
            for (const auto& p : r.paths)
                if (p.string().starts_with(prefix)) return true;
        return false;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<WatchReport> m_reports;
};

// Everything the watcher read before the marker has been handed over once the marker is.
void sync(const test_support::TempFolder& tree, Reports& reports, const char* name = "zz-marker") {
    // All watches of one watcher share one event queue, so the marker's event lies behind those of
    // every change made before it.
    tree.write(name);
    // A failed assertion returns from sync only; the calling test is marked as failed but goes on.
    ASSERT_TRUE(reports.wait_for_path(WatchKind::Create, tree / name)) << "no report for the marker";
}

bool is_rename(const WatchReport& r, RenameMode mode, std::vector<fs::path> paths) {
    // The paths are compared in order, so for Both the old one must come first.
    return r.kind == WatchKind::Modify && r.modify == ModifyKind::Name && r.rename == mode && r.paths == paths;
}

TEST(DirectoryWatcher, ReportsCreateWriteAndDelete) {
    test_support::TempFolder tree{"vantorelle-watch"};
    Reports reports;
    auto watcher = DirectoryWatcher::start(tree.path(), reports.handler());
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    tree.write("f.txt", "hello");
    EXPECT_TRUE(reports.wait_for_path(WatchKind::Create, tree / "f.txt"));
    // The content matters here: creating an empty file changes no data, so it is the write of
    // "hello" that brings the Data report.
    EXPECT_TRUE(reports.wait_for([&](const WatchReport& r) {
        return r.kind == WatchKind::Modify && r.modify == ModifyKind::Data && r.paths == std::vector{tree / "f.txt"};
    }));
    fs::remove(tree / "f.txt");
    EXPECT_TRUE(reports.wait_for_path(WatchKind::Remove, tree / "f.txt"));
}

TEST(DirectoryWatcher, FoldersCreatedQuicklyAreWatchedAndScanned) {
    test_support::TempFolder tree{"vantorelle-watch"};
    Reports reports;
    auto watcher = DirectoryWatcher::start(tree.path(), reports.handler());
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    // One shell command makes the whole chain, so an entry may exist before its folder has a watch
    // and then comes from the scan instead of an event. It can also come both ways, which is why
    // the test asks for a report and not for a number of them.
    ASSERT_TRUE(tree.sh("mkdir -p a/b/c && touch a/b/c/f"));
    for (const char* path : {"a", "a/b", "a/b/c", "a/b/c/f"})
        EXPECT_TRUE(reports.wait_for_path(WatchKind::Create, tree / path)) << path;
    // The deepest folder is watched too.
    tree.write("a/b/c/g");
    EXPECT_TRUE(reports.wait_for_path(WatchKind::Create, tree / "a/b/c/g"));
    // The root, a, a/b and a/b/c.
    EXPECT_EQ(watcher.value()->watch_count(), 4u);
}

TEST(DirectoryWatcher, MovesArePairedAndFoldersRePrefixed) {
    test_support::TempFolder tree{"vantorelle-watch"};
    fs::create_directories(tree / "inside/old/deep");
    // The watched root is only a part of the temporary folder, so things can be moved across its
    // border by a plain rename.
    fs::create_directories(tree / "outside");
    Reports reports;
    auto watcher = DirectoryWatcher::start(tree / "inside", reports.handler());
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    const fs::path in = tree / "inside";

    tree.write("inside/a.txt");
    fs::rename(in / "a.txt", in / "b.txt");
    EXPECT_TRUE(reports.wait_for([&](const WatchReport& r) {
        return is_rename(r, RenameMode::Both, {in / "a.txt", in / "b.txt"});
    }));

    // A renamed folder keeps its watches under the new name, down the tree.
    fs::rename(in / "old", in / "new");
    EXPECT_TRUE(reports.wait_for([&](const WatchReport& r) {
        return is_rename(r, RenameMode::Both, {in / "old", in / "new"});
    }));
    // The watch on deep was set while its path was inside/old/deep; a report under inside/new
    // shows that the stored path was rewritten.
    tree.write("inside/new/deep/f");
    EXPECT_TRUE(reports.wait_for_path(WatchKind::Create, in / "new/deep/f"));
    EXPECT_FALSE(reports.any_path_below(in / "old"));

    // Out of and into the watched tree: one path each.
    fs::rename(in / "b.txt", tree / "outside/b.txt");
    // No second half follows within the tree, so this report comes only after the pairing time has
    // run out.
    EXPECT_TRUE(reports.wait_for([&](const WatchReport& r) { return is_rename(r, RenameMode::From, {in / "b.txt"}); }));
    // sub exists before the move, so no event tells of it: only the scan of the folder moved in
    // can find it and watch it.
    fs::create_directories(tree / "outside/brought/sub");
    fs::rename(tree / "outside/brought", in / "brought");
    EXPECT_TRUE(reports.wait_for([&](const WatchReport& r) { return is_rename(r, RenameMode::To, {in / "brought"}); }));
    // The To report is sent before the folder is watched, so x may be found by the scan or come as
    // an event. Either way it is a Create.
    tree.write("inside/brought/sub/x");
    EXPECT_TRUE(reports.wait_for_path(WatchKind::Create, in / "brought/sub/x"));

    // A folder moved out is no longer watched: its later changes name nothing inside.
    fs::rename(in / "new", tree / "outside/new");
    EXPECT_TRUE(reports.wait_for([&](const WatchReport& r) { return is_rename(r, RenameMode::From, {in / "new"}); }));
    // The watcher removes the folder's watches right after sending the From report and before it
    // reads again. Even if this write is quicker, its event then belongs to a forgotten watch and
    // is dropped.
    tree.write("outside/new/deep/late");
    tree.write("inside/zz-marker");
    ASSERT_TRUE(reports.wait_for_path(WatchKind::Create, in / "zz-marker"));
    for (const auto& r : reports.all())
        for (const auto& p : r.paths) EXPECT_NE(p.filename(), "late") << p;
    // Three at the start, two more with brought and sub, two fewer once new and new/deep have
    // left.
    EXPECT_EQ(watcher.value()->watch_count(), 3u);  // inside, brought, brought/sub
}

TEST(DirectoryWatcher, DescendOnlyWhereAllowed) {
    test_support::TempFolder tree{"vantorelle-watch"};
    fs::create_directories(tree / ".git/objects/ab");
    fs::create_directories(tree / "src");
    Reports reports;
    DirectoryWatcherOptions options;
    // Any component decides, so a folder is refused at whatever depth it lies. With .git/objects
    // refused, the scan never gets as far as ab below it.
    options.descend = [](const fs::path& relative) {
        for (const auto& c : relative)
            if (c == "node_modules" || c == "objects") return false;
        return true;
    };
    auto watcher = DirectoryWatcher::start(tree.path(), reports.handler(), options);
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    EXPECT_EQ(watcher.value()->watch_count(), 3u);  // root, .git, src
    ASSERT_TRUE(tree.sh("mkdir -p node_modules/pkg && touch node_modules/pkg/index.js && touch .git/objects/ab/cd"));
    // The checks that follow are for reports that must not come, and mean something only once the
    // earlier changes have been read.
    sync(tree, reports);
    // This creation is an event of the root's watch, so it is reported although the folder itself
    // gets no watch.
    EXPECT_TRUE(reports.wait_for_path(WatchKind::Create, tree / "node_modules"));
    EXPECT_FALSE(reports.any_path_below(tree / "node_modules"));
    EXPECT_FALSE(reports.any_path_below(tree / ".git/objects"));
    EXPECT_EQ(watcher.value()->watch_count(), 3u);
}

TEST(DirectoryWatcher, WatchLimitBecomesARescan) {
    test_support::TempFolder tree{"vantorelle-watch"};
    fs::create_directories(tree / "a");
    fs::create_directories(tree / "b");
    Reports reports;
    DirectoryWatcherOptions options;
    // The root, a and b use up the three watches, so the start stays within the limit and c is the
    // first folder beyond it.
    options.max_watches = 3;
    auto watcher = DirectoryWatcher::start(tree.path(), reports.handler(), options);
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    EXPECT_EQ(watcher.value()->watch_count(), 3u);
    fs::create_directories(tree / "c");
    EXPECT_TRUE(reports.wait_for([](const WatchReport& r) { return r.rescan; }));
    // The creation is reported before a watch on c is tried, so reaching the limit does not lose
    // it.
    EXPECT_TRUE(reports.wait_for_path(WatchKind::Create, tree / "c"));
}

TEST(DirectoryWatcher, WatchLimitAtStartIsReportedFirst) {
    test_support::TempFolder tree{"vantorelle-watch"};
    for (const char* d : {"a", "b", "c", "d"}) fs::create_directories(tree / d);
    Reports reports;
    DirectoryWatcherOptions options;
    // Room for the root and one of the four folders; the scan stops at the next one.
    options.max_watches = 2;
    auto watcher = DirectoryWatcher::start(tree.path(), reports.handler(), options);
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    ASSERT_TRUE(reports.wait_for([](const WatchReport& r) { return r.rescan; }));
    // The limit is met during start(), but the handler hears of it only from the watcher's thread,
    // ahead of the first event.
    EXPECT_TRUE(reports.all().front().rescan);
}

TEST(DirectoryWatcher, QueueOverflowBecomesARescan) {
    std::ifstream limit_file("/proc/sys/fs/inotify/max_queued_events");
    long limit = 0;
    // The test has to create more files than the queue holds, so it is run only where that number
    // is moderate.
    if (!(limit_file >> limit) || limit <= 0 || limit > 200000) GTEST_SKIP() << "queue limit unknown or too large";

    test_support::TempFolder tree{"vantorelle-watch"};
    Reports reports;
    // The first report holds the watcher's thread until the system queue has overflowed.
    std::mutex gate_mutex;
    std::condition_variable gate_open;
    bool open = false, held = false;
    WatchHandler collect = reports.handler();
    auto watcher = DirectoryWatcher::start(tree.path(), [&](WatchReport report) {
        {
            std::unique_lock lock(gate_mutex);
            held = true;
            gate_open.notify_all();
            // While this waits, nothing reads the inotify queue. open stays true once set, so
            // later reports pass straight through.
            gate_open.wait(lock, [&] { return open; });
        }
        collect(std::move(report));
    });
    ASSERT_TRUE(watcher.ok()) << watcher.error();
    tree.write("first");
    {
        std::unique_lock lock(gate_mutex);
        // Files made before the thread is held could still be read from the queue, and it might
        // never fill.
        ASSERT_TRUE(gate_open.wait_for(lock, patience, [&] { return held; }));
    }
    // Every file queues a creation with a name of its own, so the kernel cannot merge them as it
    // does equal neighbouring events. A limit of 1000 gives 1064 files.
    for (long i = 0; i < limit + 64; ++i) std::ofstream(tree.path() / fmt::format("f{}", i));
    {
        std::lock_guard lock(gate_mutex);
        open = true;
        gate_open.notify_all();
    }
    EXPECT_TRUE(reports.wait_for([](const WatchReport& r) { return r.rescan; }));
}

TEST(DirectoryWatcher, DroppingStopsAndReleasesTheHandler) {
    test_support::TempFolder tree{"vantorelle-watch"};
    auto token = std::make_shared<int>(0);
    Reports reports;
    WatchHandler collect = reports.handler();
    auto watcher = DirectoryWatcher::start(tree.path(), [token, collect](WatchReport r) { collect(std::move(r)); });
    ASSERT_TRUE(watcher.ok());
    // One reference is the test's and one the handler's; a copy of the handler left over from the
    // start would make it 3.
    EXPECT_EQ(token.use_count(), 2);
    // The reset returns only after the thread has been joined and the handler destroyed, so the
    // count can be read at once.
    std::move(watcher).value().reset();
    EXPECT_EQ(token.use_count(), 1);
    tree.write("after");
    // With the thread gone no report can still be on its way, so there is nothing to wait for.
    EXPECT_TRUE(reports.all().empty());
}

TEST(DirectoryWatcher, StartFailures) {
    test_support::TempFolder tree{"vantorelle-watch"};
    tree.write("file");
    struct Case {
        fs::path root;
        const char* contains;
    };
    // The first two texts are the system's, for ENOENT and for the ENOTDIR that IN_ONLYDIR brings
    // about; the third is start()'s own check, made before any system call.
    const Case cases[] = {
        {tree / "missing", "No such file"},
        {tree / "file", "Not a directory"},
        {"relative/path", "not an absolute path"},
    };
    for (const Case& c : cases) {
        auto watcher = DirectoryWatcher::start(c.root, [](WatchReport) {});
        ASSERT_FALSE(watcher.ok()) << c.root;
        EXPECT_NE(watcher.error().find(c.contains), std::string::npos) << watcher.error();
    }
}

// A start whose caller no longer wants it ends its scan between two folders and fails.
TEST(DirectoryWatcher, ACancelledStartEndsItsScanAndFails) {
    test_support::TempFolder tree{"vantorelle-watch"};
    for (int i = 0; i < 50; ++i) fs::create_directories(tree / ("d" + std::to_string(i)) / "e");
    int asked = 0;
    DirectoryWatcherOptions options;
    // True at the tenth question only, so a scan that went on after the yes would leave asked at
    // 11 or more.
    options.cancelled = [&] { return ++asked == 10; };
    auto watcher = DirectoryWatcher::start(tree.path(), [](WatchReport) {}, options);
    ASSERT_FALSE(watcher.ok());
    EXPECT_EQ(watcher.error(), kWatchStartCancelled);
    EXPECT_EQ(asked, 10);

    asked = 0;
    // Counts without ever cancelling, since asked is never below 0 here.
    options.cancelled = [&] { return ++asked < 0; };
    auto whole = DirectoryWatcher::start(tree.path(), [](WatchReport) {}, options);
    ASSERT_TRUE(whole.ok()) << whole.error();
    // The root, 50 folders d0 to d49 and an e in each: 1 + 50 + 50.
    EXPECT_EQ((*whole)->watch_count(), 101u);
    EXPECT_EQ(asked, 101) << "asked once per folder: the root and the 100 below it";
}

TEST(DirectoryWatcher, RemovedRootIsAnError) {
    test_support::TempFolder tree{"vantorelle-watch"};
    fs::create_directories(tree / "root");
    Reports reports;
    auto watcher = DirectoryWatcher::start(tree / "root", reports.handler());
    ASSERT_TRUE(watcher.ok());
    // The parent folder is not watched, so the removal is known only through the root's own watch.
    fs::remove(tree / "root");
    EXPECT_TRUE(reports.wait_for([](const WatchReport& r) { return r.error.has_value(); }));
}

}  // namespace
}  // namespace vantorelle::platform
