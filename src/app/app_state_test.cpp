/*
 * Checks that stop_local_activity ends runs, terminals and watchers in that order and leaves
 * registries that are empty but usable. The fakes derive from the registries' entry types and
 * write to one shared Log, so the order across the three kinds can be compared as a single list.
 * They hold that Log by reference, so it has to outlive any call or destructor that still writes
 * to it.
 */
#include "app/app_state.h"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

struct Log {
    std::vector<std::string> events;
};

struct FakeRun : RunSession {
    FakeRun(Log& log, std::string id) : log(log), id(std::move(id)) {}
    void stop() override { log.events.push_back("stop run " + id); }
    Log& log;
    std::string id;
};

struct FakeTerminal : TerminalEntry {
    FakeTerminal(Log& log, std::string name) : log(log), name(std::move(name)) {}
    void kill_shell() override {
        // The caller holds this terminal's lock while asking for the kill.
        EXPECT_FALSE(lock.try_lock());
        log.events.push_back("kill " + name);
    }
    void finish_without_code() override { log.events.push_back("exit view of " + name); }
    Log& log;
    std::string name;
};

struct FakeWatcher : WatcherEntry {
    FakeWatcher(Log& log, std::string id) : log(log), id(std::move(id)) {}
    // stop_local_activity calls nothing on a watcher and just discards it, so the destructor is
    // the place where the test can see it end.
    ~FakeWatcher() override { log.events.push_back("drop watcher " + id); }
    Log& log;
    std::string id;
};

// The registries are shared pointers that start out null, and stop_local_activity locks through
// them straight away, so even an empty one needs its state object.
LocalRuntimeState empty_local() {
    LocalRuntimeState local;
    local.runs = std::make_shared<RunRegistryState>();
    local.folders = std::make_shared<LocalFolderSetState>();
    local.terminals = std::make_shared<TerminalRegistryState>();
    local.watchers = std::make_shared<WatcherRegistryState>();
    return local;
}

TEST(StopLocalActivity, StopsRunsThenTerminalsThenWatchersAndLeavesEmptyRegistries) {
    Log log;
    auto local = empty_local();
    local.runs->runs["r1"] = std::make_shared<FakeRun>(log, "r1");
    local.runs->runs["r2"] = std::make_shared<FakeRun>(log, "r2");
    local.terminals->by_root["/a"] = {std::make_shared<FakeTerminal>(log, "a1"), std::make_shared<FakeTerminal>(log, "a2")};
    local.terminals->by_root["/b"] = {std::make_shared<FakeTerminal>(log, "b1")};
    local.watchers->watchers["w1"] = std::make_unique<FakeWatcher>(log, "w1");

    stop_local_activity(local);

    // Each terminal is killed and finished before the next is touched, hence "exit view of a1"
    // before "kill a2". Root "/a" precedes "/b" because the map is ordered by key.
    EXPECT_EQ(log.events, (std::vector<std::string>{"stop run r1", "stop run r2", "kill a1", "exit view of a1", "kill a2",
                                                   "exit view of a2", "kill b1", "exit view of b1", "drop watcher w1"}));
    EXPECT_TRUE(local.runs->runs.empty());
    EXPECT_TRUE(local.terminals->by_root.empty());
    EXPECT_TRUE(local.watchers->watchers.empty());

    // The registries serve again at once.
    local.runs->runs["r3"] = std::make_shared<FakeRun>(log, "r3");
    stop_local_activity(local);
    EXPECT_EQ(log.events.back(), "stop run r3");
}

TEST(StopLocalActivity, NothingRegisteredIsANoOpAndAVanishedRunIsSkipped) {
    auto local = empty_local();
    stop_local_activity(local);
    EXPECT_TRUE(local.runs->runs.empty());

    Log log;
    // stop_local_activity copies the ids and releases the lock before stopping them, so a run can
    // vanish in between. Stopping one id twice reproduces that case without a race.
    local.runs->runs["gone"] = std::make_shared<FakeRun>(log, "gone");
    stop_local_run(local.runs, "gone");
    stop_local_run(local.runs, "gone");  // already removed: nothing happens
    EXPECT_EQ(log.events, std::vector<std::string>{"stop run gone"});
}

}  // namespace
}  // namespace vantorelle
