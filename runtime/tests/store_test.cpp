// The store on its own: event replay, message paging, busy runs, restart recovery.

#include "store/store.h"

#include <sqlite3.h>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "store/records.h"

using namespace vantorelle::runtime;
using vantorelle::json;

namespace {

// Exercises the store on a real SQLite file in a temporary folder. The fixture gives each test a
// fresh store with one thread; tests then start runs, append messages and events, and read them
// back by the different routes to compare. Sequence numbers tie it together: messages count up per
// thread, events per run, and readers take a number to go on from. Rows that the store's writers
// would refuse are put in with raw(), on the same connection. The last tests do without the
// fixture, because opening the store is itself what they check.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = rt_test::make_temp_dir();
        auto opened = Store::open(dir + "/agent.db");
        ASSERT_TRUE(opened.ok()) << opened.error();
        store = std::move(opened).value();
        thread = store->create_thread(dir, "");
    }
    void TearDown() override {
        // Closes the database before its folder is removed.
        store.reset();
        std::system(("rm -rf " + dir).c_str());
    }
    std::string dir;
    std::unique_ptr<Store> store;
    ThreadRow thread;
};

TEST_F(StoreTest, ThreadIdsAreLocalUuidV4) {
    EXPECT_EQ(thread.id.rfind("local-", 0), 0u);
    ASSERT_EQ(thread.id.size(), 6u + 36u);
    // After the 6 characters of "local-", position 14 of a UUID holds the version digit and
    // position 19 the variant, which is one of 8, 9, a and b.
    EXPECT_EQ(thread.id[6 + 14], '4');
    EXPECT_NE(std::string("89ab").find(thread.id[6 + 19]), std::string::npos);
    EXPECT_NE(store->create_thread(dir, "").id, thread.id);
}

// {"d": {"d": ... {}}}: an object `depth` levels deep.
json nested_object(std::size_t depth) {
    json value = json::object();
    // The innermost {} is level 1 and each turn wraps it once more, so depth 3 takes two turns and
    // gives {"d":{"d":{}}}.
    for (std::size_t i = 1; i < depth; ++i) value = json{{"d", std::move(value)}};
    return value;
}

// Runs one statement on the store's connection, as a file from elsewhere (an older runtime, a
// damaged copy) would hold it.
void raw(Store& store, const std::string& sql) {
    store.with_db([&](sqlite3* db) {
        char* error = nullptr;
        // A failed ASSERT_EQ leaves only this lambda: the failure is recorded and the calling test
        // goes on.
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    });
}

TEST_F(StoreTest, ARecordDeeperThanALineCarriesIsNeitherWrittenNorReadBack) {
    auto run = store->start_run(thread.id, "m", {{"text", "x"}}, ProcessIdentity::self());
    ASSERT_TRUE(run.ok());
    const std::string run_id = run->run.id;
    // The writers refuse what their readers would refuse, and write what fits.
    json fits = {{"id", "fits"}, {"role", "ai"}, {"content", "ok"}, {"deep", nested_object(kMaxRecordDepth - 1)}};
    // The message object is a level of its own, so kMaxRecordDepth - 1 inside it just reaches the
    // limit and kMaxRecordDepth goes one over. The event below has no such wrapper, which is why
    // it needs + 1 to be refused.
    json too_deep = {{"id", "deep"}, {"role", "ai"}, {"content", "no"}, {"deep", nested_object(kMaxRecordDepth)}};
    EXPECT_EQ(store->append_message(thread.id, run_id, fits), 1);
    EXPECT_THROW(store->append_message(thread.id, run_id, too_deep), std::runtime_error);
    EXPECT_THROW(store->append_event(run_id, "custom", nested_object(kMaxRecordDepth + 1)), std::runtime_error);
    // The refused message left no row behind, so sequence number 2 is free for the raw insert that
    // follows.
    EXPECT_EQ(store->all_messages(thread.id).size(), 1u);

    // Rows that hold what no writer of this runtime writes: text 200,000 levels deep, and text
    // that is not JSON. Each reads as the stand-in of a message that could not be shown.
    const std::string deep_text = std::string(200000, '[') + std::string(200000, ']');
    raw(*store, "INSERT INTO messages(thread_id, seq, id, run_id, body) VALUES('" + thread.id + "', 2, 'm-deep', '" +
                    run_id + "', '" + deep_text + "')");
    raw(*store, "INSERT INTO messages(thread_id, seq, id, run_id, body) VALUES('" + thread.id +
                    "', 3, 'm-broken', NULL, '{\"role\":')");
    store->append_message(thread.id, run_id, {{"id", "after"}, {"role", "human"}, {"content", "later"}});
    const json deep_standin = unreadable_message("m-deep", 2, run_id);
    const json broken_standin = unreadable_message("m-broken", 3, std::nullopt);
    EXPECT_EQ(deep_standin["content"], "This message could not be shown.");
    EXPECT_EQ(deep_standin["kind"], "unreadable");
    struct Read {
        const char* name;
        std::vector<json> messages;
    } reads[] = {
        {"all", store->all_messages(thread.id)},
        {"after", store->messages_after(thread.id, 0)},
        {"page", store->messages_page(thread.id, PageQuery{}).messages},
    };
    for (const Read& r : reads) {
        SCOPED_TRACE(r.name);
        ASSERT_EQ(r.messages.size(), 4u);
        EXPECT_EQ(r.messages[0]["id"], "fits");
        EXPECT_EQ(r.messages[1], deep_standin);
        EXPECT_EQ(r.messages[2], broken_standin);
        EXPECT_EQ(r.messages[3]["content"], "later");
    }
    std::vector<json> of_run = store->run_messages(thread.id, run_id);
    // "fits", the deep row and "after"; the broken row has no run.
    ASSERT_EQ(of_run.size(), 3u);
    EXPECT_EQ(of_run[1], deep_standin);

    // An event that cannot be read is left out; its neighbours are delivered.
    store->append_event(run_id, "custom", {{"n", 1}});
    // Takes number 2 by hand, so the next append_event() gets 3 and the gap shows in the numbers
    // delivered.
    raw(*store, "INSERT INTO events(run_id, seq, method, params) VALUES('" + run_id + "', 2, 'custom', '" + deep_text + "')");
    store->append_event(run_id, "custom", {{"n", 3}});
    std::vector<int64_t> seqs;
    store->for_each_event(run_id, 0, [&](const StoredEvent& e) {
        seqs.push_back(e.seq);
        return true;
    });
    EXPECT_EQ(seqs, (std::vector<int64_t>{1, 3}));

    // An attachment's record and a run's request that cannot be read stand as what they must be.
    raw(*store, "INSERT INTO attachments(id, thread_id, record, data) VALUES('att-x', '" + thread.id + "', '" + deep_text +
                    "', x'00010203')");
    auto attachment = store->attachment(thread.id, "att-x");
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->record["id"], "att-x");
    // The record itself is lost, but the id comes from the row and the size from the data, which
    // is the 4 bytes x'00010203'.
    EXPECT_EQ(attachment->record["sizeBytes"], 4);
    EXPECT_EQ(attachment->record["mimeType"], "application/octet-stream");
    raw(*store, "UPDATE runs SET input = '" + deep_text + "' WHERE id = '" + run_id + "'");
    EXPECT_EQ(store->run_input(run_id), json::object());
}

TEST_F(StoreTest, EventsReplayInOrderFromAnySeq) {
    auto run = store->start_run(thread.id, "m", {{"text", "x"}}, ProcessIdentity::self());
    ASSERT_TRUE(run.ok());
    // append_event() returns the number it gave, starting at 1. Storing the same number in the
    // payload lets the replay check that each event came back with its own parameters.
    for (int i = 1; i <= 100; ++i) EXPECT_EQ(store->append_event(run->run.id, "custom", {{"n", i}}), i);
    // `from` is exclusive: after 50 the replay starts at 51 and gives 50 events. Starting at the
    // last number or far past it gives none and is no error; `first` is not looked at then.
    struct Case {
        int64_t from;
        int64_t first;
        size_t count;
    } cases[] = {{0, 1, 100}, {1, 2, 99}, {50, 51, 50}, {99, 100, 1}, {100, 0, 0}, {500, 0, 0}};
    for (const Case& c : cases) {
        std::vector<int64_t> seqs;
        store->for_each_event(run->run.id, c.from, [&](const StoredEvent& e) {
            EXPECT_EQ(e.params["n"], e.seq);
            seqs.push_back(e.seq);
            return true;
        });
        ASSERT_EQ(seqs.size(), c.count) << "from " << c.from;
        if (c.count) {
            EXPECT_EQ(seqs.front(), c.first);
        }
        for (size_t i = 1; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], seqs[i - 1] + 1);
    }
    EXPECT_EQ(store->last_event_seq(run->run.id), 100);
    // Another run's log starts at 1 of its own.
    store->set_run_status(run->run.id, RunStatus::Completed);
    // Possible only because the first run was completed just before; a thread with an active run
    // refuses another.
    auto second = store->start_run(thread.id, "m", {{"text", "y"}}, ProcessIdentity::self());
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(store->append_event(second->run.id, "custom", json::object()), 1);
}

// Walks from the newest message to the oldest by feeding each page's cursor into the next query.
// With a limit of 7 the pages hold 25 to 19, 18 to 12, 11 to 5 and 4 to 1.
TEST_F(StoreTest, MessagesPageBackwardsWithoutGapsOrRepeats) {
    for (int i = 1; i <= 25; ++i) store->append_message(thread.id, std::nullopt, {{"id", "m" + std::to_string(i)}, {"role", "human"}});
    struct Case {
        int64_t limit;
    } cases[] = {{1}, {7}, {25}, {100}};
    for (const Case& c : cases) {
        std::vector<int64_t> seen;
        std::optional<int64_t> before;
        // Bounds the walk should the cursor stop moving. The longest walk needed is 25 pages, at a
        // limit of 1.
        for (int guard = 0; guard < 100; ++guard) {
            MessagePage page = store->messages_page(thread.id, PageQuery{before, std::nullopt, c.limit});
            // Pages go backwards, but the messages within one run oldest first, so each is read
            // from its end to make one falling sequence. The appended bodies had no "seq"; the
            // store supplies it on reading.
            for (auto it = page.messages.rbegin(); it != page.messages.rend(); ++it) seen.push_back((*it)["seq"]);
            EXPECT_LE(static_cast<int64_t>(page.messages.size()), c.limit);
            if (!page.has_more) {
                EXPECT_FALSE(page.next_before_seq.has_value());
                break;
            }
            ASSERT_TRUE(page.next_before_seq.has_value());
            // The cursor is the oldest number on this page, and the next page holds only what is
            // below it. Were it inclusive, that message would appear twice.
            EXPECT_EQ(*page.next_before_seq, page.messages.front()["seq"]);
            before = page.next_before_seq;
        }
        ASSERT_EQ(seen.size(), 25u) << "limit " << c.limit;
        for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], 25 - static_cast<int64_t>(i));
    }
}

TEST_F(StoreTest, PagesLeaveOutTheActiveRun) {
    // The run ids are mere labels here; no run is started for them.
    store->append_message(thread.id, std::string("run-a"), {{"id", "a"}, {"role", "human"}});
    store->append_message(thread.id, std::string("run-b"), {{"id", "b"}, {"role", "human"}});
    PageQuery q;
    // Room for both messages, so only skip_run can account for the missing one.
    q.limit = 10;
    q.skip_run = "run-b";
    MessagePage page = store->messages_page(thread.id, q);
    ASSERT_EQ(page.messages.size(), 1u);
    EXPECT_EQ(page.messages[0]["id"], "a");
}

TEST_F(StoreTest, ASecondActiveRunIsRefusedWithTheActiveId) {
    auto first = store->start_run(thread.id, "m", json::object(), ProcessIdentity::self());
    ASSERT_TRUE(first.ok());
    // An interrupted run still counts as active: it holds its thread just as a queued or running
    // one does.
    for (RunStatus status : {RunStatus::Queued, RunStatus::Running, RunStatus::Interrupted}) {
        store->set_run_status(first->run.id, status);
        auto second = store->start_run(thread.id, "m", json::object(), ProcessIdentity::self());
        ASSERT_FALSE(second.ok()) << to_text(status);
        // The error is the id of the run in the way, not a sentence, so a caller can go straight
        // to that run.
        EXPECT_EQ(second.error(), first->run.id);
    }
    // A failed run is over, which frees the thread.
    store->set_run_status(first->run.id, RunStatus::Failed, std::string("x"));
    EXPECT_TRUE(store->start_run(thread.id, "m", json::object(), ProcessIdentity::self()).ok());
}

TEST_F(StoreTest, RecoveryFailsOnlyRunsWhoseOwnerIsGone) {
    pid_t child = fork();
    // _exit() ends the child at once, without running the test program's exit handlers a second
    // time.
    if (child == 0) _exit(0);
    int status;
    // Until it is waited for, an ended child still occupies its process id; only after this does
    // the id belong to no process.
    waitpid(child, &status, 0);
    ProcessIdentity dead{child, "12345"};
    ProcessIdentity alive = ProcessIdentity::self();
    // The second run needs a thread of its own, since one thread takes a single active run.
    ThreadRow other = store->create_thread(dir, "");
    auto orphan = store->start_run(thread.id, "m", json::object(), dead);
    auto owned = store->start_run(other.id, "m", json::object(), alive);
    ASSERT_TRUE(orphan.ok() && owned.ok());
    store->set_run_status(orphan->run.id, RunStatus::Running);
    store->set_run_status(owned->run.id, RunStatus::Running);
    // Becomes event 1 of the orphan's log. The replay below starts after it and so sees only what
    // recovery added.
    store->append_event(orphan->run.id, "lifecycle", {{"data", {{"event", "started"}}}});

    // Recovery asks this function about each owner, and fails the runs whose owner it reports
    // gone.
    auto recovered = store->recover(ProcessIdentity::alive);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0], orphan->run.id);
    auto row = store->run(orphan->run.id);
    EXPECT_EQ(row->status, RunStatus::Failed);
    EXPECT_TRUE(row->completed_at.has_value());
    EXPECT_TRUE(row->error_retryable);
    EXPECT_EQ(store->run(owned->run.id)->status, RunStatus::Running);
    std::vector<std::string> tail;
    store->for_each_event(orphan->run.id, 1, [&](const StoredEvent& e) {
        tail.push_back(e.method);
        return true;
    });
    // The error comes before the closing lifecycle event, so a reader that stops at the latter has
    // already seen the reason.
    EXPECT_EQ(tail, (std::vector<std::string>{"errors", "lifecycle"}));
    auto messages = store->all_messages(thread.id);
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["id"], "run-error-" + orphan->run.id);
    // The run is now Failed and no longer active, so a second pass finds nothing and adds no
    // second error message.
    EXPECT_TRUE(store->recover(ProcessIdentity::alive).empty());
}

TEST_F(StoreTest, ReopeningKeepsEverythingAndUsesWal) {
    auto run = store->start_run(thread.id, "m", {{"text", "keep"}}, ProcessIdentity::self());
    store->append_event(run->run.id, "custom", json::object());
    store.reset();
    auto again = Store::open(dir + "/agent.db");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ((*again)->run_input(run->run.id)["text"], "keep");
    EXPECT_TRUE((*again)->run(run->run.id)->input.empty()) << "rows are read without their input";
    EXPECT_EQ((*again)->last_event_seq(run->run.id), 1);
    // Checked while the store is open, because SQLite normally removes this file when the last
    // connection closes.
    EXPECT_EQ(access((dir + "/agent.db-wal").c_str(), F_OK), 0);
    EXPECT_TRUE((*again)->delete_thread(thread.id));
    EXPECT_FALSE((*again)->run(run->run.id).has_value());
    // Deleting the thread took its runs and their events with it; a run without events reports 0.
    EXPECT_EQ((*again)->last_event_seq(run->run.id), 0);
}

TEST(StoreOpen, AFolderThatCannotHoldTheStoreIsAnError) {
    // SQLite creates a missing file but not a missing folder. The failure comes back as a value,
    // not as an exception.
    auto r = Store::open("/nonexistent-folder/agent.db");
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("could not open the store"), std::string::npos);
}

// Processes that open one new store at the same moment all get it: the journal switch and the
// schema meet the other processes' at every step, round after round.
TEST(StoreOpen, ProcessesOpeningOneNewStoreTogetherAllOpenIt) {
    const std::string dir = rt_test::make_temp_dir();
    constexpr int kRounds = 40;
    constexpr int kProcesses = 6;
    int failed = 0;
    std::string errors;
    for (int round = 0; round < kRounds; ++round) {
        // A new path each round, because the race exists only while the file is being created. 40
        // rounds of 6 processes make 240 opens.
        const std::string path = dir + "/agent-" + std::to_string(round) + ".db";
        // `go` is the starting gate and `report` carries the children's error texts back to the
        // parent.
        int go[2], report[2];
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(report), 0);
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                // Each child must close its own copy of the write end; while one is open, no read
                // on the gate would see the end of the pipe.
                close(go[1]);
                close(report[0]);
                char c;
                // Blocks until the parent closes the gate. That reads as 0 bytes, so only a real
                // read error leaves here.
                if (read(go[0], &c, 1) < 0) _exit(2);  // all start together
                std::string error;
                try {
                    auto opened = Store::open(path);
                    if (opened) {
                        // Writing a row shows that the schema is in place, beyond the file having
                        // been opened.
                        opened.value()->create_thread(dir, "");
                        _exit(0);
                    }
                    error = opened.error();
                } catch (const std::exception& e) {
                    error = e.what();
                }
                error += "\n";
                ssize_t ignored = write(report[1], error.data(), error.size());
                (void)ignored;
                _exit(1);
            }
            children.push_back(child);
        }
        close(go[0]);
        // With the parent's copy closed, the read loop below ends once the last child has gone.
        close(report[1]);
        // Opens the gate: closing the last write end wakes all the waiting children together.
        close(go[1]);
        for (pid_t child : children) {
            int status = 0;
            waitpid(child, &status, 0);
            // A child ended by a signal has no exit code, so that is tested first and counts as a
            // failure too.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
        }
        char buf[4096];
        for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;) errors.append(buf, static_cast<size_t>(n));
        close(report[0]);
    }
    EXPECT_EQ(failed, 0) << errors;
    std::system(("rm -rf " + dir).c_str());
}

}  // namespace
