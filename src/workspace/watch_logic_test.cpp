/*
 * Checks folder watching from the bottom up, starting with path rules tried against literal tables
 * and ending with real folders. A WatchReport becomes WatchEvent records in watch_records,
 * coalesce_watch_event merges records of one path, WatchBatch gathers them with the touched git
 * repositories, and run_watch_loop sends what a flush returns as JSON. The middle tests supply
 * their own probe, clock and queue, so they need no disk or real timing. The last tests join a
 * directory watcher, the queue, a batch and a thread in Pipeline, then change a temporary folder
 * through shell commands. There a marker file made last shows that earlier changes have been
 * handled.
 */
#include "workspace/watch_logic.h"
#include "base/log_capture.h"
#include "base/patience.h"
#include "base/temp_folder.h"

#include <map>
#include <set>
#include <string>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>
#include <future>

#include <gtest/gtest.h>

#include <algorithm>

namespace vantorelle::workspace {
namespace {

namespace fs = std::filesystem;
using platform::ModifyKind;
using platform::RenameMode;
using platform::WatchKind;
using platform::WatchReport;

// Used with literal paths and table probes, so no such folder has to exist on disk. The
// real-folder tests declare a local root that hides this one.
const fs::path root = "/w/proj";

// Builds a report as a watcher would deliver it. The rescan flag keeps its default, so a test that
// needs it sets it afterwards. For a rename of mode Both, the old path comes first and the new one
// second.
WatchReport event(WatchKind kind, std::vector<fs::path> paths, ModifyKind modify = ModifyKind::Any,
                  RenameMode rename = RenameMode::Any) {
    WatchReport report;
    report.kind = kind;
    report.modify = modify;
    report.rename = rename;
    report.paths = std::move(paths);
    return report;
}

// A probe over a fixed table: folders, files, and everything else missing.
PathProbe table_probe(std::set<std::string> folders, std::set<std::string> files) {
    // The sets are moved into the closure, so the probe stays usable after the arguments are gone.
    // Lookup is by exact text: true means folder, false means file and nullopt means missing.
    return [folders = std::move(folders), files = std::move(files)](const fs::path& path) -> std::optional<bool> {
        if (folders.contains(path.string())) return true;
        if (files.contains(path.string())) return false;
        return std::nullopt;
    };
}

TEST(WatchGitDetection, NamesTheRepositoryOfGitStateChanges) {
    struct Case {
        const char* path;
        std::optional<std::string> repo;
    };
    // A change counts when the first .git below the root is followed by exactly HEAD, index,
    // packed-refs or refs, and the answer is the folder holding that .git. Lock files, objects and
    // other letter case give nothing. /w/projx shares the text prefix /w/proj but lies outside the
    // root, so the comparison has to go by whole path components.
    const Case cases[] = {
        {"/w/proj/.git/HEAD", "/w/proj"},
        {"/w/proj/.git/index", "/w/proj"},
        {"/w/proj/.git/packed-refs", "/w/proj"},
        {"/w/proj/.git/refs/heads/main", "/w/proj"},
        {"/w/proj/sub/.git/packed-refs", "/w/proj/sub"},
        {"/w/proj/a/b/.git/refs", "/w/proj/a/b"},
        {"/w/proj/node_modules/x/.git/HEAD", "/w/proj/node_modules/x"},
        {"/w/proj/.git/objects/ab/cdef", std::nullopt},
        {"/w/proj/.git/HEAD.lock", std::nullopt},
        {"/w/proj/.git/head", std::nullopt},
        {"/w/proj/.git", std::nullopt},
        {"/w/proj/.GIT/HEAD", std::nullopt},
        {"/w/proj/src/main.rs", std::nullopt},
        {"/w/proj", std::nullopt},
        // Only the first .git counts.
        {"/w/proj/.git/modules/.git/HEAD", std::nullopt},
        {"/w/other/.git/HEAD", std::nullopt},
        {"/w/projx/.git/HEAD", std::nullopt},
    };
    for (const Case& c : cases) {
        auto repo = git_repository_for(root, c.path);
        // Stops the test on a mismatch, so that below *c.repo is read just when both sides hold a
        // value.
        ASSERT_EQ(repo.has_value(), c.repo.has_value()) << c.path;
        if (repo) {
            EXPECT_EQ(slash_text(*repo), *c.repo) << c.path;
        }
    }
}

TEST(WatchFilter, KeepsVisiblePathsAndHeavyFoldersThemselves) {
    struct Case {
        const char* path;
        bool passes;
    };
    // A heavy folder passes itself but nothing under it does: node_modules is reported,
    // node_modules/pkg is not. Hidden folders such as .git fail together with their contents.
    // /w/proj/.git/HEAD is therefore rejected here although git_repository_for names a repository
    // for it, which is how git state reaches a git message without also appearing as a file.
    const Case cases[] = {
        {"/w/proj", true},
        {"/w/proj/src/main.rs", true},
        {"/w/proj/node_modules", true},
        {"/w/proj/node_modules/pkg/index.js", false},
        {"/w/proj/node_modules/pkg", false},
        {"/w/proj/a/target", true},
        {"/w/proj/a/target/debug", false},
        {"/w/proj/.venv/bin", false},
        {"/w/proj/dist", true},
        {"/w/proj/Build/x", true},  // exact names only
        {"/w/proj/.git", false},
        {"/w/proj/.git/HEAD", false},
        {"/w/proj/x/.scratch/n", false},
        {"/w/proj/.attachments", false},
        {"/w/proj/.quarrytide/skills/a", false},
        {"/w/proj/.quarrytide/other", true},
        {"/w/proj/.Quarrytide/skills", true},
        {"/w/proj/.GIT/HEAD", true},
        {"/w/projx/file", false},
        {"/w/other", false},
        {"/", false},
    };
    for (const Case& c : cases) EXPECT_EQ(filter_watch_path(root, c.path), c.passes) << c.path;
}

TEST(WatchFilter, HiddenRuleStopsAtTheFirstNameThatIsNotUtf8) {
    // The walk goes from the root downwards. Here the undecodable name comes first, so .git behind
    // it is never reached and the path counts as visible; in the next line .git is met first and
    // decides.
    EXPECT_FALSE(is_hidden_path(root, fs::path("/w/proj/bad\xff/.git/HEAD")));
    EXPECT_TRUE(is_hidden_path(root, fs::path("/w/proj/.git/bad\xff")));
}

TEST(WatchFolders, DescendsWhereChangesCanMatter) {
    struct Case {
        const char* relative;
        bool watched;
    };
    // Paths are relative to the root, and the empty one is the root itself. Watching a folder and
    // reporting its files are separate questions: .git and .git/refs must be watched for ref
    // changes to be noticed, though filter_watch_path rejects their contents. node_modules is the
    // reverse case, reported as an entry of its parent but not entered.
    const Case cases[] = {
        {"", true},           {"src", true},           {"src/deep/er", true},      {"node_modules", false},
        {"a/vendor", false},  {".git", true},          {".git/refs", true},        {".git/refs/heads", true},
        {".git/objects", false}, {".git/objects/ab", false}, {".git/logs", false}, {"sub/.git", true},
        {".scratch", false},  {".quarrytide", true},   {".quarrytide/skills", false},
    };
    for (const Case& c : cases) EXPECT_EQ(should_watch_folder(c.relative), c.watched) << c.relative;
}

TEST(WatchRecords, FollowTheEventKindAndWhatExists) {
    // Paths left out of this table, such as /w/proj/gone and /w/proj/old, probe as missing. That
    // turns a modify into a delete, and it gives deleted paths false for the folder flag because
    // nothing is left to ask.
    auto probe = table_probe({"/w/proj/dir", "/w/proj/node_modules", "/w/proj/new"}, {"/w/proj/f.txt", "/w/proj/g"});
    struct Case {
        const char* name;
        WatchReport report;
        std::vector<WatchEvent> records;
    };
    // Records list path, origin, change and folder flag. A rename with two visible ends becomes
    // one Move under the new path: olddir to dir gives path dir, origin olddir, and true because
    // dir probes as a folder. If one end is hidden, the visible end alone is reported, as a Delete
    // when the file went into hiding and as a Create when it came out. If both are hidden, nothing
    // remains.
    const std::vector<Case> cases = {
        {"create of a file", event(WatchKind::Create, {"/w/proj/f.txt"}),
         {{"/w/proj/f.txt", std::nullopt, WatchChange::Create, false}}},
        {"create of a folder", event(WatchKind::Create, {"/w/proj/dir"}),
         {{"/w/proj/dir", std::nullopt, WatchChange::Create, true}}},
        {"heavy folder itself", event(WatchKind::Create, {"/w/proj/node_modules"}),
         {{"/w/proj/node_modules", std::nullopt, WatchChange::Create, true}}},
        {"inside a heavy folder", event(WatchKind::Create, {"/w/proj/node_modules/pkg/index.js"}), {}},
        {"remove", event(WatchKind::Remove, {"/w/proj/gone"}), {{"/w/proj/gone", std::nullopt, WatchChange::Delete, false}}},
        {"modify of data", event(WatchKind::Modify, {"/w/proj/f.txt"}, ModifyKind::Data),
         {{"/w/proj/f.txt", std::nullopt, WatchChange::Modify, false}}},
        {"modify of a missing path", event(WatchKind::Modify, {"/w/proj/gone"}, ModifyKind::Metadata),
         {{"/w/proj/gone", std::nullopt, WatchChange::Delete, false}}},
        {"moved in", event(WatchKind::Modify, {"/w/proj/new"}, ModifyKind::Name, RenameMode::To),
         {{"/w/proj/new", std::nullopt, WatchChange::Create, true}}},
        {"moved out", event(WatchKind::Modify, {"/w/proj/old"}, ModifyKind::Name, RenameMode::From),
         {{"/w/proj/old", std::nullopt, WatchChange::Delete, false}}},
        {"rename, both visible",
         event(WatchKind::Modify, {"/w/proj/olddir", "/w/proj/dir"}, ModifyKind::Name, RenameMode::Both),
         {{"/w/proj/dir", "/w/proj/olddir", WatchChange::Move, true}}},
        {"rename into a hidden folder",
         event(WatchKind::Modify, {"/w/proj/f.txt", "/w/proj/.git/f.txt"}, ModifyKind::Name, RenameMode::Both),
         {{"/w/proj/f.txt", std::nullopt, WatchChange::Delete, false}}},
        {"rename out of a hidden folder",
         event(WatchKind::Modify, {"/w/proj/.scratch/g", "/w/proj/g"}, ModifyKind::Name, RenameMode::Both),
         {{"/w/proj/g", std::nullopt, WatchChange::Create, false}}},
        {"rename inside a hidden folder",
         event(WatchKind::Modify, {"/w/proj/.git/a", "/w/proj/.git/b"}, ModifyKind::Name, RenameMode::Both), {}},
        {"both mode with one path is per path",
         event(WatchKind::Modify, {"/w/proj/g"}, ModifyKind::Name, RenameMode::Both),
         {{"/w/proj/g", std::nullopt, WatchChange::Create, false}}},
        {"several paths", event(WatchKind::Remove, {"/w/proj/a", "/w/proj/.git/x", "/w/proj/b"}),
         {{"/w/proj/a", std::nullopt, WatchChange::Delete, false}, {"/w/proj/b", std::nullopt, WatchChange::Delete, false}}},
        {"access", event(WatchKind::Access, {"/w/proj/f.txt"}), {}},
        {"any", event(WatchKind::Any, {"/w/proj/f.txt"}), {}},
        {"other", event(WatchKind::Other, {"/w/proj/f.txt"}), {}},
        {"outside the root", event(WatchKind::Create, {"/elsewhere/f"}), {}},
    };
    // Compares the whole list, so extra records and a changed order fail as well as missing ones.
    for (const Case& c : cases) EXPECT_EQ(watch_records(root, c.report, probe), c.records) << c.name;
}

TEST(WatchCoalescing, MergesRecordsOfOnePath) {
    const WatchChange C = WatchChange::Create, M = WatchChange::Modify, D = WatchChange::Delete, V = WatchChange::Move;
    struct Case {
        std::vector<WatchChange> sequence;
        std::optional<WatchChange> result;
    };
    // The merged kind is what a receiver needs who has heard nothing of the batch yet. Create then
    // modify is still a create, and create then delete cancels out. In create, delete, create, the
    // first two erase the entry and the last starts a new one.
    const Case cases[] = {
        {{C}, C},       {{C, M}, C},    {{C, D}, std::nullopt}, {{D, C}, C},    {{M, D}, D},
        {{M, M}, M},    {{V, M}, M},    {{C, M, D}, std::nullopt}, {{C, D, C}, C}, {{D, M}, M},
        {{C, V}, V},    {{V, D}, D},
    };
    for (const Case& c : cases) {
        PendingWatchEvents pending;
        // A move gets an origin path here as real move records do; the other kinds carry none.
        for (WatchChange kind : c.sequence)
            coalesce_watch_event(pending, {"/w/proj/f", kind == V ? std::optional<std::string>("/w/proj/e") : std::nullopt,
                                           kind, false});
        std::string name;
        for (WatchChange kind : c.sequence) name += std::string(watch_change_name(kind)) + " ";
        if (!c.result) {
            EXPECT_TRUE(pending.empty()) << name;
            continue;
        }
        // Must be fatal, because the next line dereferences begin(), which is not allowed on an
        // empty map.
        ASSERT_EQ(pending.size(), 1u) << name;
        EXPECT_EQ(pending.begin()->second.kind, *c.result) << name;
    }
}

TEST(WatchCoalescing, MoveIsKeyedByItsNewPathAndLeavesTheOldOne) {
    PendingWatchEvents pending;
    coalesce_watch_event(pending, {"/w/proj/a", std::nullopt, WatchChange::Create, false});
    // The earlier create of a stays pending although the file has moved on to b. A move adds or
    // merges an entry under its new path and does not look up its origin, so the result is two
    // entries.
    coalesce_watch_event(pending, {"/w/proj/b", "/w/proj/a", WatchChange::Move, false});
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_EQ(pending.at("/w/proj/a").kind, WatchChange::Create);
    EXPECT_EQ(pending.at("/w/proj/b").kind, WatchChange::Move);
}

TEST(WatchMessages, JsonMembersInNameOrder) {
    WatchEvent move{"/w/proj/b", "/w/proj/a", WatchChange::Move, true};
    // The origin given here must not show up in the output, since from is written for a move and
    // left out for a create.
    WatchEvent create{"/w/proj/c", "/ignored", WatchChange::Create, false};
    EXPECT_EQ(dump_json(watch_event_json(move)), R"({"from":"/w/proj/a","isDir":true,"kind":"move","path":"/w/proj/b"})");
    EXPECT_EQ(dump_json(watch_event_json(create)), R"({"isDir":false,"kind":"create","path":"/w/proj/c"})");
    EXPECT_EQ(dump_json(watch_git_message({"/w/proj", "/w/proj/sub"})), R"({"repos":["/w/proj","/w/proj/sub"],"type":"git"})");
    EXPECT_EQ(dump_json(watch_resync_message(root)), R"({"path":"/w/proj","type":"resync"})");
    // A name that is not UTF-8 is reported with a replacement character, never a throw.
    WatchEvent odd{slash_text(fs::path("/w/proj/bad\xff")), std::nullopt, WatchChange::Create, false};
    // An ordinary literal with escaped quotes is used because a raw string would keep the \x
    // sequences as text instead of turning them into bytes.
    EXPECT_EQ(dump_json(watch_event_json(odd)), "{\"isDir\":false,\"kind\":\"create\",\"path\":\"/w/proj/bad\xEF\xBF\xBD\"}");
}

// A batch fed with reports as the folder watcher would send them.
class WatchBatchTest : public ::testing::Test {
protected:
    // With both tables empty the probe answers missing for every path. Create and Remove reports
    // still give records in these tests, so batching can be checked without listing files.
    WatchBatch batch{root, table_probe({}, {})};
    // An hour past the clock's epoch, so it cannot be confused with a default WatchInstant.
    WatchInstant t0 = WatchInstant{} + std::chrono::hours(1);

    // Stamps every report with the same instant. The tests that use it call flush themselves, so
    // the batch window plays no part in them.
    void add(WatchKind kind, std::vector<fs::path> paths, ModifyKind modify = ModifyKind::Any) {
        batch.add(event(kind, std::move(paths), modify), t0);
    }
};

TEST_F(WatchBatchTest, FilesComeInByteOrderOfPath) {
    for (const char* path : {"/w/proj/a.txt", "/w/proj/B.txt", "/w/proj/\xC3\xA9.txt", "/w/proj/_x", "/w/proj/Z"})
        add(WatchKind::Create, {path});
    auto messages = batch.flush();
    ASSERT_EQ(messages.size(), 1u);
    std::vector<std::string> order;
    for (const auto& e : messages[0]["events"]) order.push_back(e["path"]);
    // Order follows byte values, not the alphabet: B (0x42), Z (0x5A), _ (0x5F), a (0x61), then
    // the name starting with 0xC3. The files were added in a different order, so insertion order
    // would fail.
    EXPECT_EQ(order, (std::vector<std::string>{"/w/proj/B.txt", "/w/proj/Z", "/w/proj/_x", "/w/proj/a.txt",
                                               "/w/proj/\xC3\xA9.txt"}));
    EXPECT_EQ(messages[0]["type"], "files");
    // A flush empties the batch, leaving it ready for the next round.
    EXPECT_FALSE(batch.pending());
}

TEST_F(WatchBatchTest, MoreThanFiveHundredPathsBecomeOneResync) {
    struct Case {
        int paths;
        const char* type;
    };
    // Tests both sides of the limit: 500 paths are still listed one by one, while 501 are replaced
    // by a single resync. Both cases use the same batch, so the second also depends on the first
    // flush having reset it.
    for (Case c : {Case{500, "files"}, Case{501, "resync"}}) {
        // The names have to differ, because repeated records of one path merge into one entry and
        // would not raise the count.
        for (int i = 0; i < c.paths; ++i) add(WatchKind::Create, {root / fmt::format("f{}", i)});
        auto messages = batch.flush();
        ASSERT_EQ(messages.size(), 1u) << c.paths;
        EXPECT_EQ(messages[0]["type"], c.type) << c.paths;
        if (c.paths == 500) EXPECT_EQ(messages[0]["events"].size(), 500u);
        else EXPECT_EQ(dump_json(messages[0]), R"({"path":"/w/proj","type":"resync"})");
    }
}

TEST_F(WatchBatchTest, ErrorGivesResyncAndTheGitMessageStillFollows) {
    // This record is pending when the error arrives. The flush below returns a resync in place of
    // a files message, since the receiver has to read the folder again anyway.
    add(WatchKind::Create, {"/w/proj/f"});
    add(WatchKind::Modify, {"/w/proj/.git/index"}, ModifyKind::Data);
    {
        // Capture is limited to this block, so the comparison sees just what add_error logs.
        test_support::LogCapture log;
        batch.add_error("the queue overflowed");
        EXPECT_EQ(log.lines(), std::vector<std::string>{
                                   "WARN vantorelle_desktop_lib::local_workspace::watch workspace watch: the queue overflowed"});
    }
    auto messages = batch.flush();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["type"], "resync");
    EXPECT_EQ(dump_json(messages[1]), R"({"repos":["/w/proj"],"type":"git"})");
}

TEST_F(WatchBatchTest, CommitNamesTheRepositoryOnceAndNoFiles) {
    // Six reports lead to one message. The lock file and the object name no repository and are
    // hidden as files; index, the branch ref and HEAD all name /w/proj, which is kept once;
    // packed-refs adds /w/proj/sub.
    add(WatchKind::Create, {"/w/proj/.git/index.lock"});
    add(WatchKind::Modify, {"/w/proj/.git/index"}, ModifyKind::Data);
    add(WatchKind::Modify, {"/w/proj/.git/refs/heads/main"}, ModifyKind::Data);
    add(WatchKind::Modify, {"/w/proj/.git/HEAD"}, ModifyKind::Data);
    add(WatchKind::Create, {"/w/proj/.git/objects/ab/cdef"});
    add(WatchKind::Modify, {"/w/proj/sub/.git/packed-refs"}, ModifyKind::Data);
    auto messages = batch.flush();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(dump_json(messages[0]), R"({"repos":["/w/proj","/w/proj/sub"],"type":"git"})");
}

TEST_F(WatchBatchTest, RescanFlagIgnoresTheRestOfTheEvent) {
    // Without the flag, the first path would name a repository and the second would give a create.
    // With it neither is recorded, and the flush asks for a resync alone.
    WatchReport report = event(WatchKind::Create, {"/w/proj/.git/HEAD", "/w/proj/f"});
    report.rescan = true;
    batch.add(report, t0);
    EXPECT_TRUE(batch.repos().empty());
    EXPECT_TRUE(batch.pending_events().empty());
    auto messages = batch.flush();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["type"], "resync");
}

TEST_F(WatchBatchTest, DeadlineCountsFromTheFirstEvent) {
    EXPECT_FALSE(batch.deadline(t0).has_value());
    batch.add_error("boom");  // an error records no batch start
    // With an error but no batch start, the deadline counts from the time passed in: asked at t0 +
    // 5 s, it answers t0 + 5 s plus the window.
    EXPECT_EQ(batch.deadline(t0 + std::chrono::seconds(5)), t0 + std::chrono::seconds(5) + watch_batch_window);
    batch.flush();
    batch.add(event(WatchKind::Create, {"/w/proj/f"}), t0);
    // A later report must not push the deadline back, or a steady stream of changes could delay
    // sending without end. The batch started at t0, so asking at 80 ms still gives t0 plus the
    // window, not 70 ms plus the window.
    batch.add(event(WatchKind::Create, {"/w/proj/g"}), t0 + std::chrono::milliseconds(70));
    EXPECT_EQ(batch.deadline(t0 + std::chrono::milliseconds(80)), t0 + watch_batch_window);
}

TEST_F(WatchBatchTest, CreatedThenDeletedIsNotReported) {
    add(WatchKind::Create, {"/w/proj/f"});
    add(WatchKind::Remove, {"/w/proj/f"});
    EXPECT_TRUE(batch.pending_events().empty());
    // When everything cancels out, no message is produced at all, rather than a files message with
    // an empty list.
    EXPECT_TRUE(batch.flush().empty());
}

TEST(WatchLoop, SendsBatchesAndDiscardsWhatIsPendingAtTheEnd) {
    auto queue = std::make_shared<WatchReportQueue>();
    WatchBatch batch(root, table_probe({}, {}));
    std::vector<json> sent;
    std::mutex sent_mutex;
    // A fake clock that jumps past the window on every call keeps the test free of sleeps.
    WatchInstant now{};
    // Returns 60 ms, 120 ms, 180 ms and so on, so the grouping of reports depends on how often the
    // loop reads the clock. A change to the number of reads per round would shift the batches
    // expected below.
    auto clock = [&] { return now += std::chrono::milliseconds(60); };
    {
        platform::WatchHandler handler = make_watch_handler(queue);
        handler(event(WatchKind::Create, {"/w/proj/a"}));
        handler(event(WatchKind::Create, {"/w/proj/b"}));
        handler(event(WatchKind::Create, {"/w/proj/c"}));
    }  // the last handler copy is gone: the queue is closed, its reports still read
    // Runs on the test's own thread. It returns because the queue is already closed and the loop
    // ends once the remaining reports have been read.
    run_watch_loop(*queue, batch, [&](const json& m) {
        std::lock_guard lock(sent_mutex);
        sent.push_back(m);
        return false;  // a failed send changes nothing
    }, clock);
    // a (t=120) and b (t=240) share a batch whose deadline (220) passed before c was read;
    // c's batch is pending when the queue is found closed, and is discarded.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["events"].size(), 2u);
}

TEST(WatchLoop, ClosedQueueEndsTheLoopAtOnce) {
    // Closed while idle, and closed while a batch waits for a deadline an hour away: the loop
    // ends within moments either time and sends nothing of what was pending.
    for (bool pending : {false, true}) {
        SCOPED_TRACE(pending ? "a batch pending" : "idle");
        WatchReportQueue queue;
        WatchBatch batch(root, table_probe({}, {}));
        std::atomic<int> sent{0};
        // The injected clock runs an hour ahead of the real one, so a deadline computed from it
        // lies far beyond the time this test is willing to wait. Nothing but closing the queue can
        // end the loop in time.
        auto later = [] { return WatchClock::now() + std::chrono::hours(1); };
        // The loop uses queue, batch and sent by reference. The future is declared after them, and
        // its destructor waits for the thread, so they outlive the loop.
        auto loop = std::async(std::launch::async, [&] {
            // The comma expression counts the call and then reports a successful send.
            run_watch_loop(queue, batch, [&](const json&) { return ++sent, true; }, later);
        });
        if (pending) queue.push(event(WatchKind::Create, {"/w/proj/a"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the loop is waiting now
        queue.close();
        ASSERT_EQ(loop.wait_for(test_support::kPatience), std::future_status::ready) << "the loop did not end";
        EXPECT_EQ(sent.load(), 0);
    }
}

// ---------------------------------------------------------------------------------------------
// The whole path on a real folder: inotify watcher, queue, batches, messages.

class TempRoot : public test_support::TempFolder {
public:
    TempRoot() : TempFolder("vantorelle-wl") {}
    // Gives a path in the text form that messages carry, so tests can compare it directly.
    std::string slash(const char* relative) const { return slash_text(path() / relative); }
    // The qualified call is needed because this method hides the inherited one and would otherwise
    // call itself. A failed assertion leaves this function but not the calling test, which carries
    // on with the failure recorded.
    void sh(const std::string& script) const { ASSERT_TRUE(TempFolder::sh(script)) << script; }
};

// Runs the full chain for one folder. The watcher's handler fills the queue, a thread turns the
// queue into messages, and the test reads those messages under a mutex. The thread captures this,
// so the object has to stay in place until stop() has joined it.
class Pipeline {
public:
    explicit Pipeline(const fs::path& root, std::chrono::milliseconds window = watch_batch_window)
        : m_batch(root, probe_path, window) {
        auto queue = std::make_shared<WatchReportQueue>();
        platform::DirectoryWatcherOptions options;
        // Uses the production rule for which folders to enter, so the tests cover the descent as
        // well as the filter.
        options.descend = should_watch_folder;
        auto watcher = platform::DirectoryWatcher::start(root, make_watch_handler(queue), options);
        // Thrown before the thread starts. The destructor does not run for a half-built object, so
        // a running thread would not be joined here.
        if (!watcher.ok()) throw std::runtime_error(watcher.error());
        m_watcher = std::move(watcher).value();
        // Started last, when the mutex, the condition variable and the message list already exist.
        // The queue is captured by value because the constructor's own pointer is gone once it
        // returns.
        m_thread = std::thread([this, queue] {
            run_watch_loop(*queue, m_batch, [this](const json& message) {
                std::lock_guard lock(m_mutex);
                m_messages.push_back(message);
                m_changed.notify_all();
                return true;
            });
        });
    }
    // Joining has to come before the members are destroyed: the thread uses them, and destroying a
    // joinable std::thread terminates the process.
    ~Pipeline() { stop(); }
    // Drops the watcher (which closes the queue) and waits for the watch thread to end.
    void stop() {
        // The order matters. Joining first would wait on a queue that the living watcher still
        // holds open. A second call does nothing, so a test may stop early and leave the
        // destructor to call this again.
        m_watcher.reset();
        if (m_thread.joinable()) m_thread.join();
    }
    // Waits until a files message lists `path`.
    bool wait_for_path(const std::string& path) {
        std::unique_lock lock(m_mutex);
        // The condition scans all messages from the start, so a path that arrived before the call
        // is found at once. It returns false when the patience runs out.
        return m_changed.wait_for(lock, test_support::kPatience, [&] {
            for (const auto& m : m_messages)
                if (m["type"] == "files")
                    for (const auto& e : m["events"])
                        if (e["path"] == path) return true;
            return false;
        });
    }
    std::vector<json> messages() {
        // Returns a copy, so the caller can walk it while the watch thread goes on adding.
        std::lock_guard lock(m_mutex);
        return m_messages;
    }
    // Every event of every files message, in order.
    std::vector<json> events() {
        std::vector<json> all;
        for (const auto& m : messages())
            if (m["type"] == "files")
                for (const auto& e : m["events"]) all.push_back(e);
        return all;
    }
    // Returns the earliest record of the path. A later modify in another batch therefore does not
    // hide the create that tests ask about.
    std::optional<json> first_event(const std::string& path) {
        for (const auto& e : events())
            if (e["path"] == path) return e;
        return std::nullopt;
    }

private:
    // Belongs to the watch thread once that runs. The other methods do not touch it, so it needs
    // no lock.
    WatchBatch m_batch;
    std::unique_ptr<platform::DirectoryWatcher> m_watcher;
    std::thread m_thread;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<json> m_messages;
};

TEST(WatchOnRealFolders, CreateAndWriteIsOneCreate) {
    // Declared before the pipeline here and in the tests below, so the pipeline is stopped before
    // the folder object is destroyed.
    TempRoot root;
    Pipeline pipeline(root.path());
    // The shell creates the file and then writes to it. In one batch the two merge into a create;
    // in two batches the create still comes first.
    root.sh("printf hello > f.txt");
    ASSERT_TRUE(pipeline.wait_for_path(root.slash("f.txt")));
    EXPECT_EQ(pipeline.first_event(root.slash("f.txt"))->at("kind"), "create");
}

TEST(WatchOnRealFolders, CreateAndDeleteIsNothingOrADelete) {
    TempRoot root;
    Pipeline pipeline(root.path());
    // Absence cannot be waited for directly. The marker is made last in the same folder, so once
    // it is reported the earlier changes have been handled too.
    root.sh("touch gone && rm gone && touch zz-marker");
    ASSERT_TRUE(pipeline.wait_for_path(root.slash("zz-marker")));
    // In one batch the pair cancels out; split over two, the second is a delete. A create looked
    // at once the file had already gone is no create, so the delete may come alone.
    std::vector<std::string> kinds;
    for (const auto& e : pipeline.events())
        if (e["path"] == root.slash("gone")) kinds.push_back(e["kind"].get<std::string>());
    const std::vector<std::vector<std::string>> outcomes = {{}, {"delete"}, {"create", "delete"}};
    // The sequence has to match one outcome exactly. A lone create fails, for instance, because it
    // would leave the receiver believing the file still exists.
    EXPECT_NE(std::find(outcomes.begin(), outcomes.end(), kinds), outcomes.end()) << ::testing::PrintToString(kinds);
}

TEST(WatchOnRealFolders, NestedFoldersCreatedAtOnceAreAllReported) {
    TempRoot root;
    Pipeline pipeline(root.path());
    // inotify does not watch subfolders by itself, so b, c and f may exist before a watch on their
    // parent is in place. They must be reported all the same.
    root.sh("mkdir -p a/b/c && touch a/b/c/f");
    for (const char* path : {"a", "a/b", "a/b/c", "a/b/c/f"})
        EXPECT_TRUE(pipeline.wait_for_path(root.slash(path))) << path;
    EXPECT_EQ(pipeline.first_event(root.slash("a/b"))->at("isDir"), true);
    EXPECT_EQ(pipeline.first_event(root.slash("a/b/c/f"))->at("isDir"), false);
}

TEST(WatchOnRealFolders, HeavyFolderIsReportedButNotDescended) {
    TempRoot root;
    Pipeline pipeline(root.path());
    root.sh("mkdir -p node_modules/pkg && touch node_modules/pkg/index.js && touch zz-marker");
    ASSERT_TRUE(pipeline.wait_for_path(root.slash("zz-marker")));
    ASSERT_TRUE(pipeline.first_event(root.slash("node_modules")));
    EXPECT_EQ(pipeline.first_event(root.slash("node_modules"))->at("isDir"), true);
    // The trailing slash in the prefix exempts node_modules itself and catches anything below it.
    for (const auto& e : pipeline.events())
        EXPECT_FALSE(e["path"].get<std::string>().starts_with(root.slash("node_modules/"))) << e;
}

TEST(WatchOnRealFolders, MovesIncludingIntoAHiddenFolder) {
    TempRoot root;
    // Set up before the pipeline starts, so none of these creations is among the events.
    root.sh("mkdir -p dir .scratch && touch f g");
    Pipeline pipeline(root.path());
    // One command covers three outcomes: a folder move that keeps its origin, a move into a hidden
    // folder that shows as a delete of f, and a plain file move.
    root.sh("mv dir renamed && mv f .scratch/f && mv g h");
    ASSERT_TRUE(pipeline.wait_for_path(root.slash("renamed")));
    ASSERT_TRUE(pipeline.wait_for_path(root.slash("f")));
    ASSERT_TRUE(pipeline.wait_for_path(root.slash("h")));
    EXPECT_EQ(dump_json(*pipeline.first_event(root.slash("renamed"))),
              dump_json(json{{"from", root.slash("dir")}, {"isDir", true}, {"kind", "move"}, {"path", root.slash("renamed")}}));
    EXPECT_EQ(pipeline.first_event(root.slash("f"))->at("kind"), "delete");
    EXPECT_EQ(pipeline.first_event(root.slash("h"))->at("kind"), "move");
}

TEST(WatchOnRealFolders, GitCommitsNameTheirRepositoryAndNoGitFiles) {
    TempRoot root;
    Pipeline pipeline(root.path());
    // Passes the identity and branch name on the command line, so commits work without any git
    // configuration on the machine.
    const std::string git = "git -c user.name=t -c user.email=t@example.invalid -c init.defaultBranch=main";
    root.sh(git + " init -q && echo a > a.txt && " + git + " add a.txt && " + git + " commit -qm one");
    // This repository appears while the watcher is running, so its .git folder has to be picked up
    // on the way for sub to be named.
    root.sh(git + " init -q sub && cd sub && " + git + " commit -q --allow-empty -m nested");
    root.sh("touch zz-marker");
    ASSERT_TRUE(pipeline.wait_for_path(root.slash("zz-marker")));
    // After this the thread has ended, and the checks below all read the same final list.
    pipeline.stop();
    std::vector<std::string> named;
    for (const auto& m : pipeline.messages()) {
        if (m["type"] != "git") continue;
        for (const auto& repo : m["repos"]) named.push_back(repo);
        // A repository is named once in a message.
        std::set<std::string> unique(m["repos"].begin(), m["repos"].end());
        EXPECT_EQ(unique.size(), m["repos"].size()) << m;
    }
    EXPECT_NE(std::find(named.begin(), named.end(), slash_text(root.path())), named.end());
    EXPECT_NE(std::find(named.begin(), named.end(), root.slash("sub")), named.end());
    // Several messages may name the same repository, but nothing other than the outer folder and
    // sub may be named.
    for (const auto& repo : named) EXPECT_TRUE(repo == slash_text(root.path()) || repo == root.slash("sub")) << repo;
    for (const auto& e : pipeline.events())
        EXPECT_EQ(e["path"].get<std::string>().find("/.git"), std::string::npos) << e;
    EXPECT_TRUE(pipeline.first_event(root.slash("a.txt")));
}

TEST(WatchOnRealFolders, StoppedBeforeTheBatchEndsSendsNothing) {
    TempRoot root;
    // A long window stands in for "stopped within 100 ms" without racing the clock.
    Pipeline pipeline(root.path(), std::chrono::minutes(10));
    root.sh("touch a b c");
    // Whether the three reports had already reached the batch makes no difference: the window is
    // still open, and closing the queue discards what is pending.
    pipeline.stop();
    EXPECT_TRUE(pipeline.messages().empty());
}

}  // namespace
}  // namespace vantorelle::workspace
