/*
 * Checks the workspace commands at three depths: the argument parsers alone, a file command run
 * with a body of the test's own, and calls that go through the registered handlers. The watcher
 * tests hold the scans of many starts at a gate, make a file call meanwhile, then open the gate
 * and check the answers and the registry. Answers arrive on other threads, so they are collected
 * under a lock and awaited with a time limit. The app state is shared by the tests, so each links
 * its own folder, and the watcher tests stop the watchers they started.
 */
#include "app/commands/workspace.h"

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "app/commands/command_test_support.h"
#include "base/patience.h"
#include "framework/async_runtime.h"
#include "framework/webview_ipc.h"
#include "workspace/watch.h"

#include <gtest/gtest.h>

namespace vantorelle::commands {
namespace {

// The ASSERT leaves just this helper, which keeps error() from being read on a success; the
// calling test carries on with its next line.
template <class T>
void expect_error(const Result<T, LocalError>& result, int status, const std::string& message) {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().status(), status);
    EXPECT_EQ(result.error().message, message);
}

// One call is completed step by step, so each expectation shows which check comes next: root,
// path, then raw bytes.
TEST(WorkspaceTransfer, UploadRequestHeadersAndBody) {
    framework::Invocation call;
    call.command = "local_fs_upload";
    auto missing = parse_fs_upload(call);
    expect_error(missing, 400, "x-vantorelle-root is missing");
    // Sent encoded as the page would send it; the decoded form is checked once the whole request
    // is accepted.
    call.headers["x-vantorelle-root"] = "%2Fw%2Fa";
    expect_error(parse_fs_upload(call), 400, "x-vantorelle-path is missing");
    call.headers["x-vantorelle-path"] = "%2Fw%2Fa%2Fimg%20one.png";
    expect_error(parse_fs_upload(call), 400, "The upload must be raw bytes");
    call.raw = true;
    auto request = parse_fs_upload(call);
    ASSERT_TRUE(request.ok());
    EXPECT_EQ(request->root, "/w/a");
    EXPECT_EQ(request->path, "/w/a/img one.png");
    // Everything else is valid by now, so the refusal shows that this flag alone is enough and is
    // looked at before the headers.
    call.headers_too_large = true;
    expect_error(parse_fs_upload(call), 400, "The upload's headers are too large");
}

TEST(WorkspaceArgs, ReadersUseTheFrameworkMessages) {
    framework::Invocation call;
    call.command = "local_fs_tree";
    // 300 does not fit the eight-bit depth. Root and path are valid, so the error can come from
    // the depth alone.
    call.args = json{{"root", "/w"}, {"path", "/w/a"}, {"depth", 300}};
    auto refused = parse_fs_tree(call);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("`depth`"), std::string::npos) << refused.error();
    // An explicit null has to read as no depth, and the cursor has to stay the text it was.
    call.args = json{{"root", "/w"}, {"path", "/w/a"}, {"depth", nullptr}, {"cursor", "5000"}};
    auto tree = parse_fs_tree(call);
    ASSERT_TRUE(tree.ok());
    EXPECT_FALSE(tree->depth);
    EXPECT_EQ(tree->cursor, "5000");

    call.command = "local_fs_rename";
    // Null must end up as false, not as an error and not as permission to overwrite.
    call.args = json{{"root", "/w"}, {"from", "/w/a"}, {"to", "/w/b"}, {"overwrite", nullptr}};
    auto rename = parse_fs_rename(call);
    ASSERT_TRUE(rename.ok());
    EXPECT_FALSE(rename->overwrite);
    call.command = "local_fs_write";
    // Lacks `text`, which is required, so the write is refused before the etag is read.
    call.args = json{{"root", "/w"}, {"path", "/w/a"}};
    EXPECT_FALSE(parse_fs_write(call).ok());
}

}  // namespace
}  // namespace vantorelle::commands

namespace vantorelle::commands {
namespace {

TEST(FileCommands, ABodyThatThrowsIsAnsweredWithTheLocalError) {
    // The folder has to be linked, or the call would end at the root check and never reach the
    // body. The file a.txt is never created, as the body throws without opening it.
    const auto folder = test_support::link_test_folder("throwing");
    workspace::ReadArgs args;
    args.root = folder.string();
    args.path = (folder / "a.txt").string();
    // A promise cannot be copied, so the callback shares it through a pointer, which also keeps it
    // alive until the pool thread has answered.
    auto answered = std::make_shared<std::promise<framework::Answer>>();
    framework::Invocation call;
    call.responder = framework::make_responder([answered](framework::Answer a) { answered->set_value(std::move(a)); });
    // The return type is spelled out because a lambda that just throws would deduce void, and
    // file_command needs a result that it can pass to `answer`.
    file_command(call, args, [](const std::filesystem::path&, const workspace::ReadArgs&) -> Result<json, LocalError> {
        throw std::runtime_error("the disk caught fire");
    });
    auto future = answered->get_future();
    // Checked before get(), which would block for good if the exception were lost and no answer
    // came.
    ASSERT_EQ(future.wait_for(vantorelle::test_support::kPatience), std::future_status::ready);
    const framework::Answer answer = future.get();
    EXPECT_EQ(answer.kind, framework::Answer::Kind::Reject);
    // The whole text is compared, so the code, the status, the prefix and the exception's own
    // message are all pinned.
    EXPECT_EQ(answer.body, R"({"code":"bad_request","message":"The operation failed: the disk caught fire","status":400})");
}

TEST(FileCommands, ThroughTheDispatcherArgumentsRootAndBodyAnswerInTurn) {
    const auto folder = test_support::link_test_folder("dispatch");
    // The stream is a temporary, so the file is flushed and closed at the end of this line, before
    // any command reads it.
    std::ofstream(folder / "note.txt") << "hello";
    struct Case {
        const char* name;
        json args;
        framework::Answer::Kind kind;
        std::string body_part;
    };
    // Each case gets one stage further: the first fails in the parser, the second has good
    // arguments but a root that is not linked, and the third reaches the body and returns the
    // file's text.
    const Case cases[] = {
        {"missing argument", json{{"root", folder.string()}}, framework::Answer::Kind::Reject,
         "invalid args `path` for command `local_fs_read`: missing required key path"},
        {"unlinked root", json{{"root", "/"}, {"path", "/etc/passwd"}}, framework::Answer::Kind::Reject, "outside_root"},
        {"read", json{{"root", folder.string()}, {"path", (folder / "note.txt").string()}}, framework::Answer::Kind::Resolve,
         R"("text":"hello")"},
    };
    for (const auto& c : cases) {
        const framework::Answer answer = test_support::call_command("local_fs_read", c.args);
        EXPECT_EQ(answer.kind, c.kind) << c.name << ": " << answer.body;
        EXPECT_NE(answer.body.find(c.body_part), std::string::npos) << c.name << ": " << answer.body;
    }
}

}  // namespace
}  // namespace vantorelle::commands

namespace vantorelle::commands {
namespace {

using namespace std::chrono_literals;

// Guards against a hang only; every wait below is for something that comes at once when all is well.
constexpr auto kGuard = ::vantorelle::test_support::kPatience;

// Holds every watch start's scan at its first folder until opened, as a slow disk would. Its
// state outlives it: a scan may still be on its way out of the gate when the test ends.
class ScanGate {
public:
    ScanGate() {
        // The probe captures the shared state and not `this`, so a scan that still holds a copy of
        // the probe can use it after the gate is gone.
        workspace::set_watch_scan_probe([state = m_state] {
            std::unique_lock lock(state->mutex);
            // Counted before the wait, so the folder a scan is held at is included, and the
            // notification wakes reached().
            ++state->folders;
            state->changed.notify_all();
            // Waiting releases the mutex, so further scans can come in and be counted. Once the
            // gate is open the condition holds at once and the scans pass without stopping.
            state->changed.wait_for(lock, kGuard, [&] { return state->open; });
        });
    }
    // Opens first, because taking the probe away does not wake the scans already waiting inside
    // it; they would sit there until the time limit.
    ~ScanGate() {
        open();
        workspace::set_watch_scan_probe({});
    }
    void open() {
        std::lock_guard lock(m_state->mutex);
        // Set under the mutex, so a scan between checking the flag and going to sleep cannot miss
        // the notification. The gate never closes again.
        m_state->open = true;
        m_state->changed.notify_all();
    }
    // Waits until some scan has reached the gate.
    bool reached() {
        std::unique_lock lock(m_state->mutex);
        // False means the time ran out with no scan at a folder; the count never falls, so a scan
        // that arrived before this call is seen as well.
        return m_state->changed.wait_for(lock, kGuard, [this] { return m_state->folders > 0; });
    }
    // Folders the scans came to, together.
    int folders() {
        std::lock_guard lock(m_state->mutex);
        return m_state->folders;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int folders = 0;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// The answers of a batch of calls, in the order they came.
class Answers {
public:
    // The callback keeps a plain pointer to this object, so the object has to outlive the calls it
    // made responders for. The index tells the answers apart, as they may arrive in any order.
    framework::Responder responder(std::size_t index) {
        return framework::make_responder([this, index](framework::Answer answer) {
            std::lock_guard lock(m_mutex);
            m_answers.emplace_back(index, std::move(answer));
            m_changed.notify_all();
        });
    }
    bool wait_for_count(std::size_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, kGuard, [&] { return m_answers.size() >= count; });
    }
    // Returns a copy, so a test can walk through it without the lock while further answers come
    // in.
    std::vector<std::pair<std::size_t, framework::Answer>> all() {
        std::lock_guard lock(m_mutex);
        return m_answers;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::pair<std::size_t, framework::Answer>> m_answers;
};

// Counts this process's threads through /proc, which exists on Linux. The kernel keeps 15
// characters of a thread name, and "workspace-watch" is exactly that long; a longer name would be
// cut and never match. A thread that ends during the listing yields an empty line and is not
// counted.
std::size_t threads_named(const std::string& name) {
    std::size_t n = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        std::getline(comm, line);
        if (line == name) ++n;
    }
    return n;
}

// A burst of starts of one id on a large tree: the file calls behind it are answered while the
// starts' scans are held, and of all the starts only the last one's watcher is left.
TEST(WatchCommands, ABurstOfStartsOfOneIdLeavesFileCallsAnsweredAndOneWatcher) {
    const auto folder = test_support::link_test_folder("watch-burst");
    constexpr int kOuter = 30, kInner = 100;
    // The root, 30 outer folders and 3000 inner ones: 3031 folders for one whole scan.
    constexpr int kFolders = 1 + kOuter + kOuter * kInner;
    for (int a = 0; a < kOuter; ++a)
        for (int b = 0; b < kInner; ++b) std::filesystem::create_directories(folder / fmt::format("a{}/b{}", a, b));
    std::ofstream(folder / "note.txt") << "read me";
    const WatcherRegistry& registry = test_support::command_test_state().local.watchers;
    // Taken before the starts, so the later checks compare with this count and threads that were
    // already running do not matter.
    const std::size_t watch_threads = threads_named("workspace-watch");

    auto ipc = std::make_shared<framework::WebViewIpc>("main", nullptr);
    ipc->begin_load();
    constexpr std::size_t kStarts = 40;
    // Looked up once and called directly, which keeps the calls on this thread and in a known
    // order.
    const Handler* start = host_commands().find("local_watch_start");
    ASSERT_NE(start, nullptr);
    Answers starts;
    std::vector<framework::Channel> channels;
    // Declared after `starts`, so it is destroyed first and the gate is opened before the
    // collector of the answers goes away.
    ScanGate gate;
    {
        // Taken up one after another on this thread, so the last of them is known.
        for (std::size_t i = 0; i < kStarts; ++i) {
            // The ids run from 1000 to 1039, one for each start, so it can be seen which start's
            // channel received a message.
            const std::uint32_t channel = static_cast<std::uint32_t>(1000 + i);
            channels.push_back(ipc->channel(channel));
            framework::Invocation call;
            call.command = "local_watch_start";
            call.window_label = "main";
            call.webview = ipc;
            call.args = json{{"id", "burst"}, {"root", folder.string()}, {"onEvent", fmt::format("__CHANNEL__:{}", channel)}};
            call.responder = starts.responder(i);
            (*start)(call);
        }
        // Without this the read could be answered before any scan began, and the test would pass
        // without showing anything.
        ASSERT_TRUE(gate.reached()) << "no watch start began its scan";

        const framework::Answer read = test_support::call_command(
            "local_fs_read", json{{"root", folder.string()}, {"path", (folder / "note.txt").string()}});
        EXPECT_EQ(read.kind, framework::Answer::Kind::Resolve) << read.body;
        EXPECT_NE(read.body.find(R"("text":"read me")"), std::string::npos) << read.body;
        // The last start still waits behind the held scans: the read did not wait for them.
        for (const auto& [index, answer] : starts.all()) EXPECT_NE(index, kStarts - 1);
    }
    gate.open();
    // Overtaken starts are answered too, so all 40 answers are due and not just the last one's.
    ASSERT_TRUE(starts.wait_for_count(kStarts)) << "answered: " << starts.all().size() << " of " << kStarts;
    // The overtaken starts ended their scans early or never began them: all of them together
    // came to fewer folders than one more whole scan.
    EXPECT_LT(gate.folders(), 2 * kFolders);
    // The last start is never overtaken, so its scan has to visit all 3031 folders; the bound
    // above allows fewer than 6062 for all the starts together.
    EXPECT_GE(gate.folders(), kFolders);
    for (const auto& [index, answer] : starts.all()) {
        EXPECT_EQ(answer.kind, framework::Answer::Kind::Resolve) << index << ": " << answer.body;
        EXPECT_EQ(answer.body, "null") << index;
    }
    {
        // The registry is read under its own lock, as the commands work on it from other threads.
        std::lock_guard lock(registry->lock);
        EXPECT_EQ(registry->watchers.count("burst"), 1u);
        // Each start, finished or overtaken, must have handed its ticket back.
        EXPECT_TRUE(registry->starting.empty());
    }
    EXPECT_EQ(threads_named("workspace-watch"), watch_threads + 1);

    // Only the last start's channel hears of a change.
    std::ofstream(folder / "a7/b7/changed.txt") << "x";
    // The change is noticed on the watcher's thread and nothing signals the test, so the queue of
    // the last channel is polled up to a deadline.
    const auto until = std::chrono::steady_clock::now() + kGuard;
    while (channels.back().queued_bytes() == 0 && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(10ms);
    EXPECT_GT(channels.back().queued_bytes(), 0u) << "the last start's channel heard nothing";
    // Checked after the last channel has heard the change; a watcher left over from an earlier
    // start would have put bytes in one of these.
    for (std::size_t i = 0; i + 1 < kStarts; ++i) EXPECT_EQ(channels[i].queued_bytes(), 0u) << "channel of start " << i;

    EXPECT_EQ(test_support::call_command("local_watch_stop", json{{"id", "burst"}}).body, "null");
    // Counted straight after the answer, so the stop has to have ended the watcher's thread by the
    // time it answers.
    EXPECT_EQ(threads_named("workspace-watch"), watch_threads);
    std::filesystem::remove_all(folder);
}

// Starts of different ids are not overtaken by each other, and together they still leave half
// of the blocking pool to the file calls.
TEST(WatchCommands, StartsOfManyIdsLeaveHalfThePoolToFileCalls) {
    const auto folder = test_support::link_test_folder("watch-many");
    std::filesystem::create_directories(folder / "sub");
    std::ofstream(folder / "note.txt") << "read me too";
    const WatcherRegistry& registry = test_support::command_test_state().local.watchers;

    auto ipc = std::make_shared<framework::WebViewIpc>("main", nullptr);
    ipc->begin_load();
    // Twice as many starts as the pool has threads: with 8 threads that would be 16 starts, of
    // which the lane lets 4 run and keeps 12 waiting.
    constexpr std::size_t kIds = framework::AsyncRuntime::kBlockingThreads * 2;
    Answers starts;
    ScanGate gate;
    {
        for (std::size_t i = 0; i < kIds; ++i) {
            framework::Invocation call;
            call.command = "local_watch_start";
            call.window_label = "main";
            call.webview = ipc;
            // Each start has an id of its own, so none cancels another and each has to end with a
            // watcher.
            call.args = json{{"id", fmt::format("many-{}", i)},
                             {"root", folder.string()},
                             {"onEvent", fmt::format("__CHANNEL__:{}", 2000 + i)}};
            call.responder = starts.responder(i);
            (*host_commands().find("local_watch_start"))(call);
        }
        ASSERT_TRUE(gate.reached()) << "no watch start began its scan";
        const framework::Answer read = test_support::call_command(
            "local_fs_read", json{{"root", folder.string()}, {"path", (folder / "note.txt").string()}});
        EXPECT_EQ(read.kind, framework::Answer::Kind::Resolve) << read.body;
        EXPECT_NE(read.body.find(R"("text":"read me too")"), std::string::npos) << read.body;
        // With no start overtaken there is no early null, so an answer here would mean that a scan
        // had slipped past the gate.
        EXPECT_TRUE(starts.all().empty()) << "a start was answered while every scan was held";
    }
    gate.open();
    ASSERT_TRUE(starts.wait_for_count(kIds)) << "answered: " << starts.all().size() << " of " << kIds;
    for (const auto& [index, answer] : starts.all()) EXPECT_EQ(answer.body, "null") << index;
    for (std::size_t i = 0; i < kIds; ++i) {
        {
            std::lock_guard lock(registry->lock);
            // Each id must have kept its watcher, in contrast to the burst, where a single one is
            // left.
            EXPECT_EQ(registry->watchers.count(fmt::format("many-{}", i)), 1u) << i;
        }
        // Called after the lock's scope has ended, as the stop works on the same registry and
        // could otherwise block on the lock this thread holds.
        test_support::call_command("local_watch_stop", json{{"id", fmt::format("many-{}", i)}});
    }
    // Removed after the watchers have been stopped, so none is left looking at the folder as it
    // disappears.
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace vantorelle::commands
