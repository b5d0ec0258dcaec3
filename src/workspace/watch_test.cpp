/*
 * Starts watchers on temporary folders and checks their messages, their threads and the registry
 * that holds them by id. local_watch_start_blocking yields a watcher that sends from its own
 * thread into a Messages collector, and register_watcher stores it until it is replaced or
 * stopped. Starts that may overlap go through begin_watch_start and finish_watch_start instead,
 * where a newer start or a stop cancels an older one. To show that stopping really ends the work,
 * the tests look for the thread's name in /proc as well as for further messages.
 */
#include "workspace/watch.h"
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

#include "app/app_state.h"
#include "workspace/paths.h"

namespace vantorelle::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous bound for the system to deliver; only reached when something is broken.
constexpr auto patience = test_support::kPatience;

// Stands in for the page's onEvent channel.
class Messages {
public:
    // The callback keeps a pointer to this object and is called on the watch thread, so the
    // collector must stay alive until the watcher using it has stopped.
    WatchSend sender() {
        return [this](const json& message) {
            std::lock_guard lock(m_mutex);
            m_messages.push_back(message);
            m_changed.notify_all();
            return true;
        };
    }
    bool wait_for_path(const std::string& path) {
        std::unique_lock lock(m_mutex);
        // The condition runs with the lock held and looks at everything received so far, so a path
        // that arrived before the call counts too.
        return m_changed.wait_for(lock, patience, [&] { return holds_path(path); });
    }
    std::vector<json> all() {
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    // The caller must hold m_mutex; taking it here would lock it twice from wait_for_path.
    bool holds_path(const std::string& path) const {
        for (const auto& m : m_messages)
            if (m.value("type", "") == "files")
                for (const auto& e : m["events"])
                    if (e["path"] == path) return true;
        return false;
    }
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<json> m_messages;
};

WatcherRegistry new_registry() { return std::make_shared<WatcherRegistryState>(); }

// Linux lists one folder per thread of this process here, with the thread's name in comm. Such
// names hold at most 15 characters, which workspace-watch fills exactly; a longer name could not
// be matched in full.
std::vector<std::string> thread_names() {
    std::vector<std::string> names;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        // A thread may end between the listing and this read. The name then stays empty, which
        // matches none of the searches.
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    return names;
}

TEST(RunningWatcher, SendsChangesFromItsOwnNamedThread) {
    test_support::TempFolder tree{"vantorelle-watchreg"};
    Messages messages;
    auto watcher = local_watch_start_blocking(tree.path(), messages.sender());
    ASSERT_TRUE(watcher.ok()) << watcher.error().message;
    // Read while the watcher is alive; later tests use the same lookup to show that the thread is
    // gone.
    auto names = thread_names();
    EXPECT_NE(std::find(names.begin(), names.end(), "workspace-watch"), names.end());

    tree.write("a.txt");
    ASSERT_TRUE(messages.wait_for_path(slash_text(tree.path() / "a.txt")));
    // Nothing else has changed in the folder, so the first message is the one for a.txt.
    json files = messages.all().front();
    EXPECT_EQ(files["type"], "files");
    EXPECT_EQ(files["events"][0]["kind"], "create");
}

TEST(RunningWatcher, MissingRootCannotBeWatched) {
    test_support::TempFolder tree{"vantorelle-watchreg"};
    Messages messages;
    // The folder is never created, so the start must come back with an error value that carries
    // the reason, not with a watcher that stays silent.
    auto watcher = local_watch_start_blocking(tree.path() / "gone", messages.sender());
    ASSERT_FALSE(watcher.ok());
    EXPECT_EQ(watcher.error().status(), 400);
    EXPECT_EQ(watcher.error().code, LocalErrorCode::BadRequest);
    EXPECT_TRUE(watcher.error().message.starts_with("Can't watch the folder: ")) << watcher.error().message;
}

TEST(WatcherRegistryUse, SameIdStartedTwiceReplacesTheFirst) {
    test_support::TempFolder tree{"vantorelle-watchreg"};
    auto registry = new_registry();
    Messages first, second;
    auto a = local_watch_start_blocking(tree.path(), first.sender());
    ASSERT_TRUE(a.ok());
    register_watcher(registry, "w", std::move(a).value());
    tree.write("one.txt");
    ASSERT_TRUE(first.wait_for_path(slash_text(tree.path() / "one.txt")));

    // Started while the first watcher is still registered and running. Starting alone replaces
    // nothing; the exchange happens in register_watcher.
    auto b = local_watch_start_blocking(tree.path(), second.sender());
    ASSERT_TRUE(b.ok());
    register_watcher(registry, "w", std::move(b).value());
    // Counted after the replacement. From here on the first collector must not grow, although its
    // folder keeps changing.
    std::size_t first_count = first.all().size();
    EXPECT_EQ(registry->watchers.size(), 1u);

    tree.write("two.txt");
    ASSERT_TRUE(second.wait_for_path(slash_text(tree.path() / "two.txt")));
    EXPECT_EQ(first.all().size(), first_count) << "the replaced watcher still sent";
    // one.txt was written before this watcher started, so the message for two.txt is the only one
    // it has.
    EXPECT_EQ(second.all().size(), 1u);

    local_watch_stop(registry, "w");
    EXPECT_TRUE(registry->watchers.empty());
    local_watch_stop(registry, "w");  // no longer registered: nothing happens
    local_watch_stop(registry, "never");
}

TEST(WatcherRegistryUse, StopWithinTheBatchWindowSendsNothing) {
    test_support::TempFolder tree{"vantorelle-watchreg"};
    auto registry = new_registry();
    Messages messages;
    // A window far longer than the test: the batch can only end by the stop.
    auto watcher = local_watch_start_blocking(tree.path(), messages.sender(), {.window = 60s});
    ASSERT_TRUE(watcher.ok());
    register_watcher(registry, "w", std::move(watcher).value());
    tree.write("a.txt");
    tree.write("b.txt", "more");
    std::this_thread::sleep_for(20ms);  // let the reports reach the batch; correctness does not depend on it

    auto before = std::chrono::steady_clock::now();
    local_watch_stop(registry, "w");
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_TRUE(messages.all().empty());
    // The duration is recorded in the test report but not asserted, so a slow machine cannot fail
    // the test.
    RecordProperty("stop_ms", std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));

    // The stop ended the thread: nothing arrives later either.
    tree.write("c.txt");
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(messages.all().empty());
    // Silence alone could also come from an idle thread. The missing name shows that the thread
    // itself has ended.
    auto names = thread_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "workspace-watch"), names.end());
}

TEST(WatcherRegistryUse, StopLocalActivityEndsEveryWatcher) {
    test_support::TempFolder tree{"vantorelle-watchreg"};
    LocalRuntimeState local;
    // stop_local_activity takes the whole state, so the run and terminal registries are filled in
    // too, although this test puts nothing into them.
    local.runs = std::make_shared<RunRegistryState>();
    local.terminals = std::make_shared<TerminalRegistryState>();
    local.watchers = new_registry();
    Messages messages;
    for (const char* id : {"a", "b"}) {
        // Both watchers follow the same folder and share one collector. With a 60 s window the
        // change below is still pending when they are stopped, so any message at all means a batch
        // was sent on the way out.
        auto watcher = local_watch_start_blocking(tree.path(), messages.sender(), {.window = 60s});
        ASSERT_TRUE(watcher.ok());
        register_watcher(local.watchers, id, std::move(watcher).value());
    }
    tree.write("x.txt");
    stop_local_activity(local);
    EXPECT_TRUE(local.watchers->watchers.empty());
    EXPECT_TRUE(messages.all().empty());
    auto names = thread_names();
    EXPECT_EQ(std::find(names.begin(), names.end(), "workspace-watch"), names.end());
}

// Stands in for a running watcher; says when it is stopped.
class CountedWatcher : public WatcherEntry {
public:
    explicit CountedWatcher(int& stopped) : m_stopped(stopped) {}
    // Destruction is what counts as stopping, so the counter shows exactly when the registry lets
    // go of an entry.
    ~CountedWatcher() override { ++m_stopped; }

private:
    // Refers to the test's counter, which must outlive every entry made with it.
    int& m_stopped;
};

// Starts of one id overtake each other in the order they were taken up; a stop overtakes them
// all. Only the latest start registers, and what an overtaken start made is stopped.
TEST(WatcherRegistryUse, TheLatestStartOfAnIdIsTheOneThatRegisters) {
    auto registry = new_registry();
    int stopped = 0;
    // The second start of w cancels the first as soon as it begins, before either has a watcher.
    // The start of other is untouched because ids are independent.
    auto first = begin_watch_start(registry, "w");
    auto second = begin_watch_start(registry, "w");
    auto other = begin_watch_start(registry, "other");
    EXPECT_TRUE(first->cancelled());
    EXPECT_FALSE(second->cancelled());
    EXPECT_FALSE(other->cancelled());

    EXPECT_TRUE(finish_watch_start(registry, "w", second, std::make_unique<CountedWatcher>(stopped)));
    // The overtaken start finishes last and still loses. Its watcher is destroyed instead of
    // replacing the newer one, which takes the counter to 1.
    EXPECT_FALSE(finish_watch_start(registry, "w", first, std::make_unique<CountedWatcher>(stopped)));
    EXPECT_EQ(stopped, 1) << "the overtaken start's watcher is stopped";
    EXPECT_EQ(registry->watchers.size(), 1u);

    // A newer start replaces the registered watcher only once it registers.
    auto third = begin_watch_start(registry, "w");
    EXPECT_EQ(stopped, 1);
    // Registering destroys the watcher from the second start, so the counter goes from 1 to 2.
    // Until this point the old watcher kept running, leaving no gap while the new one was being
    // prepared.
    EXPECT_TRUE(finish_watch_start(registry, "w", third, std::make_unique<CountedWatcher>(stopped)));
    EXPECT_EQ(stopped, 2);

    // A stop cancels the start under way and the watcher registered.
    auto fourth = begin_watch_start(registry, "w");
    // One call does two things: it destroys the registered third watcher (2 to 3) and cancels the
    // fourth start. When that start finishes, its own watcher is destroyed as well (3 to 4).
    local_watch_stop(registry, "w");
    EXPECT_TRUE(fourth->cancelled());
    EXPECT_EQ(stopped, 3);
    EXPECT_FALSE(finish_watch_start(registry, "w", fourth, std::make_unique<CountedWatcher>(stopped)));
    EXPECT_EQ(stopped, 4);
    EXPECT_EQ(registry->watchers.count("w"), 0u);

    // A start that ends without a watcher leaves nothing behind.
    EXPECT_FALSE(finish_watch_start(registry, "other", other, nullptr));
    // Empty for w as well as for other, so finished and cancelled starts do not pile up in the
    // registry.
    EXPECT_TRUE(registry->starting.empty());

    // Taking all watchers cancels every start under way too.
    auto last = begin_watch_start(registry, "w");
    // Registers x in one step, giving one finished watcher beside the unfinished start of w. That
    // is why one entry is taken below.
    EXPECT_TRUE(finish_watch_start(registry, "x", begin_watch_start(registry, "x"), std::make_unique<CountedWatcher>(stopped)));
    auto taken = take_all_watchers(registry);
    EXPECT_TRUE(last->cancelled());
    EXPECT_EQ(taken.size(), 1u);
    EXPECT_TRUE(registry->watchers.empty());
    EXPECT_TRUE(registry->starting.empty());
}

// A start overtaken while it scans ends early with the watcher's failure and nothing running.
TEST(RunningWatcher, ACancelledStartStopsItsScan) {
    test_support::TempFolder tree{"vantorelle-watchreg"};
    // Gives the scan folders to walk, so there is work for the cancellation to cut short.
    for (int i = 0; i < 20; ++i) fs::create_directories(tree / ("d" + std::to_string(i)));
    Messages messages;
    WatchOptions options;
    // Answers true from the first question on, which stands for a start that was overtaken before
    // its scan began.
    options.cancelled = [] { return true; };
    const auto watch_threads = [] {
        // Compares counts before and after rather than asking for zero, so the check concerns just
        // the thread this start might have left behind.
        auto names = thread_names();
        return std::count(names.begin(), names.end(), "workspace-watch");
    };
    const auto before = watch_threads();
    auto watcher = local_watch_start_blocking(tree.path(), messages.sender(), options);
    ASSERT_FALSE(watcher.ok());
    EXPECT_EQ(watcher.error().status(), 400);
    EXPECT_EQ(watch_threads(), before);
}

TEST(RunningWatcher, GitCommitThroughTheWholeChain) {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "git is not installed";
    test_support::TempFolder tree{"vantorelle-watchreg"};
    Messages messages;
    auto watcher = local_watch_start_blocking(tree.path(), messages.sender());
    ASSERT_TRUE(watcher.ok());
    // The identity and branch name are given in the script, so the commit does not depend on the
    // user's git configuration. The quotes keep a path with spaces in one piece.
    std::string script = fmt::format(
        "cd '{}' && git init -q -b main && echo hi > f.txt && git add f.txt && "
        "git -c user.name=t -c user.email=t@example.invalid commit -qm first",
        tree.path().string());
    ASSERT_EQ(std::system(script.c_str()), 0);
    ASSERT_TRUE(messages.wait_for_path(slash_text(tree.path() / "f.txt")));
    // Let the commit's last writes land in a batch.
    std::string repo = slash_text(tree.path());
    auto deadline = std::chrono::steady_clock::now() + patience;
    bool named = false;
    // Polls because wait_for_path looks at files messages alone, while the repository is named in
    // a git message that may come later. The comparison wants this one repository and no other in
    // the list.
    while (!named && std::chrono::steady_clock::now() < deadline) {
        for (const auto& m : messages.all())
            if (m["type"] == "git" && m["repos"] == json::array({repo})) named = true;
        if (!named) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(named);
    // The commit writes many files under .git, and none of them may be listed as a changed file.
    for (const auto& m : messages.all()) {
        if (m["type"] != "files") continue;
        for (const auto& e : m["events"])
            EXPECT_EQ(e["path"].get<std::string>().find("/.git"), std::string::npos) << e.dump();
    }
}

}  // namespace
}  // namespace vantorelle::workspace
