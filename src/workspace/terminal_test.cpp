/*
 * Drives the terminal registry's public functions against real /bin/sh shells started in temporary
 * folders. A test opens a terminal with a TestSink as its view, types command lines with input(),
 * and waits until the wanted text reaches the sink from the terminal's own threads. The registry
 * is shared by all helpers of the fixture, and each test gets a new one, so numbering starts at
 * "1" again. Settings are read when a terminal is opened, so a test changes them before its first
 * open. Terminals still running at the end of a test are stopped by the fixture's destructor.
 */
#include "workspace/terminal.h"
#include "base/patience.h"
#include "base/temp_folder.h"

#include <atomic>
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

// Generous bound for a shell to answer; only reached when something is broken.
constexpr auto patience = test_support::kPatience;

// Stands in for a view's onOutput channel.
class TestSink final : public TerminalSink {
public:
    // Keeps the output twice: joined, so a text split over two messages can be found, and as
    // separate messages, so a test can see how a replay was cut. The joined copy is made before
    // the move empties the argument.
    bool send_bytes(std::string bytes) override {
        std::lock_guard lock(m_mutex);
        if (m_gone) return false;
        m_output += bytes;
        m_binary.push_back(std::move(bytes));
        m_changed.notify_all();
        return true;
    }
    bool send_json(const json& message) override {
        std::lock_guard lock(m_mutex);
        if (m_gone) return false;
        m_texts.push_back(message.dump());
        m_changed.notify_all();
        return true;
    }
    bool alive() const override {
        std::lock_guard lock(m_mutex);
        return !m_gone;
    }
    // Both signs of a closed channel appear together: sends fail and alive() is false. What was
    // recorded before stays readable.
    void go_away() {
        std::lock_guard lock(m_mutex);
        m_gone = true;
    }

    // Returns false when the time runs out. The whole output so far is searched, so text that came
    // before the call counts too.
    bool wait_for(std::string_view text) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, patience, [&] { return m_output.find(text) != std::string::npos; });
    }
    // Any JSON message ends the wait, so the caller still has to check which one came.
    bool wait_for_exit() {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, patience, [&] { return !m_texts.empty(); });
    }
    // The condition gets the output size as its argument because it runs with the lock held.
    // Calling received() or output() from inside it would lock the same mutex again and hang.
    template <class F>
    bool wait_until(F f) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, patience, [&] { return f(m_output.size()); });
    }
    std::string output() const {
        std::lock_guard lock(m_mutex);
        return m_output;
    }
    std::size_t received() const {
        std::lock_guard lock(m_mutex);
        return m_output.size();
    }
    std::vector<std::string> binary() const {
        std::lock_guard lock(m_mutex);
        return m_binary;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }

private:
    // Guards everything below: the terminal's threads write while the test thread waits and reads.
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_output;
    std::vector<std::string> m_binary;
    std::vector<std::string> m_texts;
    bool m_gone = false;
};

class TerminalTest : public ::testing::Test {
protected:
    // A fixed shell keeps the tests independent of the login shell of whoever runs them.
    TerminalTest() { settings.argv = {"/bin/sh"}; }
    ~TerminalTest() override {
        // Whatever a test left running ends here, as on sign-out.
        LocalRuntimeState local;
        // The runs and watchers are empty registries, so only this test's terminals have anything
        // to stop.
        local.runs = std::make_shared<RunRegistryState>();
        local.terminals = registry;
        local.watchers = std::make_shared<WatcherRegistryState>();
        stop_local_activity(local);
    }

    // Without a root the fixture's folder is used. Opening the same name again with the default
    // view id "v1" replaces the earlier view, so a test that wants two views has to give two ids.
    Result<ordered_json, LocalError> open(std::optional<std::string> name, std::shared_ptr<TestSink> sink,
                                          std::string view = "v1", const fs::path* root = nullptr,
                                          std::optional<std::string> cwd = std::nullopt, std::uint64_t cols = 80,
                                          std::uint64_t rows = 24) {
        TerminalOpenRequest request{std::move(name), std::move(cwd), cols, rows, std::move(view), std::move(sink)};
        return open_or_attach_terminal(registry, root ? *root : tree.path(), request, settings);
    }
    // Returns an empty string after recording the failure, since the ASSERT macros do not work in
    // a function with a result. No valid terminal name is empty, so the caller's comparison fails
    // as well.
    std::string open_name(std::optional<std::string> name = std::nullopt, std::string view = "v1") {
        auto sink = std::make_shared<TestSink>();
        auto opened = open(std::move(name), sink, std::move(view));
        if (!opened) {
            ADD_FAILURE() << opened.error().message;
            return "";
        }
        return opened.value()["name"].get<std::string>();
    }
    // Lines end in "\r", as the Enter key sends it. The terminal echoes what is typed, so the
    // tests split their marker words with empty quotes: the echo shows RE""ADY and only the
    // shell's own output contains READY. A failed ASSERT here leaves this helper but not the
    // calling test.
    void input(const std::string& name, std::string_view data) {
        auto written = write_terminal_input(registry, tree.path(), name, data);
        ASSERT_TRUE(written.ok()) << written.error().message;
    }

    // Declared first and so destroyed last: the folder outlives the registry, and the destructor's
    // body has stopped the shells before either goes.
    test_support::TempFolder tree{"vantorelle-term"};
    TerminalRegistry registry = std::make_shared<TerminalRegistryState>();
    TerminalSettings settings;
};

TEST_F(TerminalTest, NamesAreTheLowestFreeNumberAndEndedNamesAreReused) {
    EXPECT_EQ(open_name(), "1");
    EXPECT_EQ(open_name(), "2");
    EXPECT_EQ(open_name(), "3");
    ASSERT_TRUE(close_terminal(registry, tree.path(), "2").ok());
    // No waiting is needed here: once close has answered, the name is already free for the next
    // open.
    EXPECT_EQ(find_terminal(registry, tree.path(), "2"), nullptr);
    EXPECT_EQ(open_name(), "2");
    EXPECT_EQ(open_name(), "4");
}

TEST_F(TerminalTest, NameRules) {
    struct Case {
        std::string name;
        bool accepted;
    };
    const Case cases[] = {{"Build", false}, {"a_b", false}, {"", false}, {std::string(33, 'a'), false},
                          {"dev-2", true},  {std::string(32, 'z'), true}};
    // An empty name is refused, unlike a missing one, which would be given a number. Only two
    // cases are accepted, so the limit of six terminals is not reached.
    for (const auto& c : cases) {
        auto opened = open(c.name, std::make_shared<TestSink>());
        EXPECT_EQ(opened.ok(), c.accepted) << c.name;
        if (opened.ok()) {
            EXPECT_EQ(opened.value().dump(), fmt::format(R"({{"name":"{}","persistent":true}})", c.name));
            continue;
        }
        EXPECT_EQ(opened.error().status(), 400);
        EXPECT_EQ(opened.error().message, "A terminal's name is 1-32 of a-z, 0-9 and -: " + c.name);
    }
}

// Linux keeps at most 15 bytes of a thread's name. "terminal-1-read" fits exactly, while for
// "dev-2" the cut falls right after the last dash, so the reading and waiting threads both show as
// "terminal-dev-2-".
TEST_F(TerminalTest, ThreadsAreNamedAfterTheTerminal) {
    ASSERT_EQ(open_name("dev-2"), "dev-2");
    ASSERT_EQ(open_name(), "1");
    std::vector<std::string> names;
    // On Linux this folder has one entry for each thread of the process, and its comm file holds
    // the thread's name.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names.push_back(name);
    }
    for (const char* expected : {"terminal-1-read", "terminal-1-wait", "terminal-dev-2-"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
}

TEST_F(TerminalTest, SeventhTerminalOfARootIsRefused) {
    for (int i = 0; i < 6; ++i) ASSERT_EQ(open_name(), std::to_string(i + 1));
    auto seventh = open(std::nullopt, std::make_shared<TestSink>());
    ASSERT_FALSE(seventh.ok());
    EXPECT_EQ(seventh.error().status(), 409);
    EXPECT_EQ(seventh.error().code_name(), "too_many_terminals");
    EXPECT_EQ(seventh.error().message, "At most 6 terminals (too_many_terminals)");

    // Both the limit and the numbering belong to one root: a second folder opens its own "1" while
    // the first one is full.
    test_support::TempFolder other{"vantorelle-term"};
    auto elsewhere = open(std::nullopt, std::make_shared<TestSink>(), "v1", &other.path());
    ASSERT_TRUE(elsewhere.ok());
    EXPECT_EQ(elsewhere.value()["name"], "1");
}

TEST_F(TerminalTest, FifthViewIsRefusedUnlessItReplacesOne) {
    std::vector<std::shared_ptr<TestSink>> sinks;
    for (int i = 0; i < 4; ++i) {
        sinks.push_back(std::make_shared<TestSink>());
        ASSERT_TRUE(open("t", sinks.back(), fmt::format("v{}", i)).ok());
    }
    auto fifth = open("t", std::make_shared<TestSink>(), "v4");
    ASSERT_FALSE(fifth.ok());
    EXPECT_EQ(fifth.error().status(), 409);
    EXPECT_EQ(fifth.error().code_name(), "too_many_sockets");
    EXPECT_EQ(fifth.error().message, "Terminal t is open in 4 places");

    // The same view id replaces its view: the old channel hears nothing more.
    auto replacement = std::make_shared<TestSink>();
    // Four views are attached at this point, so this succeeds only if a replacement is not counted
    // as a fifth view.
    ASSERT_TRUE(open("t", replacement, "v0").ok());
    input("t", "echo RE\"\"PLACED\r");
    ASSERT_TRUE(replacement->wait_for("REPLACED"));
    // The other views must be undisturbed by the replacement and go on receiving output.
    ASSERT_TRUE(sinks[1]->wait_for("REPLACED"));
    EXPECT_EQ(sinks[0]->output().find("REPLACED"), std::string::npos);

    // A view whose channel is gone does not hold a place.
    sinks[2]->go_away();
    EXPECT_TRUE(open("t", std::make_shared<TestSink>(), "v5").ok());
    auto list = list_terminals(registry, tree.path());
    // Left are v0, v1, v3 and v5; v2 gave up its place when its channel went away.
    EXPECT_EQ(list[0]["attached"], 4);
}

TEST_F(TerminalTest, ListShowsEachTerminalWithItsViews) {
    // An empty registry lists as an empty array, not as null.
    EXPECT_EQ(list_terminals(registry, tree.path()).dump(), "[]");
    fs::create_directory(tree.path() / "sub");
    ASSERT_TRUE(open(std::nullopt, std::make_shared<TestSink>(), "a", nullptr, slash_text(tree.path() / "sub")).ok());
    // Attaches to the running terminal without naming a folder; the list must still show the
    // folder the shell was started in.
    ASSERT_TRUE(open("1", std::make_shared<TestSink>(), "b").ok());
    EXPECT_EQ(list_terminals(registry, tree.path()).dump(),
              fmt::format(R"([{{"name":"1","alive":true,"attached":2,"cwd":"{}"}}])", slash_text(tree.path() / "sub")));
}

TEST_F(TerminalTest, ShellSeesItsFolderVariablesAndClampedSize) {
    fs::create_directory(tree.path() / "sub");
    auto sink = std::make_shared<TestSink>();
    // Zero columns are raised to 1 and 5000 rows are cut to 1000. stty prints rows before columns,
    // hence "[1000 1]" below.
    ASSERT_TRUE(open(std::nullopt, sink, "v1", nullptr, slash_text(tree.path() / "sub"), 0, 5000).ok());
    // The echoed line contains only the variable names and commands, so the texts waited for can
    // come only from the shell having run them.
    input("1", "echo \"[$TERM $COLORTERM $TERM_PROGRAM]\"; pwd; echo \"[$(stty size)]\"\r");
    ASSERT_TRUE(sink->wait_for("[xterm-256color truecolor Vantorelle]"));
    ASSERT_TRUE(sink->wait_for((tree.path() / "sub").string()));
    ASSERT_TRUE(sink->wait_for("[1000 1]"));
}

TEST_F(TerminalTest, StartFolderMustBeAFolderInsideTheRoot) {
    std::ofstream(tree.path() / "file.txt") << "x";
    auto file = open(std::nullopt, std::make_shared<TestSink>(), "v", nullptr, slash_text(tree.path() / "file.txt"));
    ASSERT_FALSE(file.ok());
    EXPECT_EQ(file.error().status(), 400);
    EXPECT_EQ(file.error().message, slash_text(tree.path() / "file.txt") + " is not a folder");

    // The path starts with the root's own text but climbs out of it, so comparing prefixes alone
    // would let it through.
    auto dotdot = open(std::nullopt, std::make_shared<TestSink>(), "v", nullptr, slash_text(tree.path()) + "/../x");
    ASSERT_FALSE(dotdot.ok());
    EXPECT_EQ(dotdot.error().status(), 400);
    // A refused open must leave no entry behind, or it would use up a number and one of the six
    // places.
    EXPECT_TRUE(list_terminals(registry, tree.path()).empty());
}

TEST_F(TerminalTest, ReattachReplaysTheBacklogAsOneMessageThenNewOutput) {
    auto first = std::make_shared<TestSink>();
    ASSERT_TRUE(open("r", first, "v").ok());
    input("r", "echo BEF\"\"ORE\r");
    ASSERT_TRUE(first->wait_for("BEFORE"));
    detach_terminal_view(registry, tree.path(), "r", "v");
    // A terminal without views stays in the list and its shell keeps running, which is what makes
    // the later reattach possible.
    EXPECT_EQ(list_terminals(registry, tree.path())[0]["attached"], 0);

    auto second = std::make_shared<TestSink>();
    // The start folder matters only when a shell is started. This one lies outside the root and
    // would be refused for a new terminal, but here it must be ignored.
    ASSERT_TRUE(open("r", second, "v", nullptr, "/elsewhere/ignored").ok());
    auto replay = second->binary();
    // Read straight after open returns, so the replay has to be delivered within the open itself,
    // as a single message.
    ASSERT_EQ(replay.size(), 1u);
    EXPECT_NE(replay[0].find("BEFORE"), std::string::npos);
    input("r", "echo AF\"\"TER\r");
    ASSERT_TRUE(second->wait_for("AFTER"));
    // The first sink was detached, and reusing its view id must not bring it back.
    EXPECT_EQ(first->output().find("AFTER"), std::string::npos);
}

TEST_F(TerminalTest, ExitCodeReachesEveryViewExactlyAndTheTerminalLeaves) {
    auto a = std::make_shared<TestSink>();
    auto b = std::make_shared<TestSink>();
    ASSERT_TRUE(open("e", a, "a").ok());
    ASSERT_TRUE(open("e", b, "b").ok());
    input("e", "exit 3\r");
    ASSERT_TRUE(a->wait_for_exit());
    ASSERT_TRUE(b->wait_for_exit());
    EXPECT_EQ(a->texts(), std::vector<std::string>{R"({"code":3,"type":"exit"})"});
    EXPECT_EQ(b->texts(), std::vector<std::string>{R"({"code":3,"type":"exit"})"});
    // The list is read right after the exit messages arrive, so the terminal has to be out of the
    // registry by the time its views hear of the end.
    EXPECT_EQ(list_terminals(registry, tree.path()).dump(), "[]");

    auto after = write_terminal_input(registry, tree.path(), "e", "ls\r");
    ASSERT_FALSE(after.ok());
    EXPECT_EQ(after.error().status(), 404);
    EXPECT_EQ(after.error().message, "terminal e not found");
    EXPECT_EQ(resize_terminal(registry, tree.path(), "e", 10, 10).error().status(), 404);
    EXPECT_EQ(close_terminal(registry, tree.path(), "e").error().message, "terminal e not found");
    // Neither call returns an error to look at: acknowledgements and detaches from a page may
    // arrive after the terminal has gone and must simply pass.
    ack_terminal_output(registry, tree.path(), "e", "a", 10);   // answered, nothing to do
    detach_terminal_view(registry, tree.path(), "e", "a");
}

TEST_F(TerminalTest, InputBetweenTheShellsEndAndItsRemovalIsRefused) {
    settings.settle = 3s;  // a wide window between the end and the exit message
    auto sink = std::make_shared<TestSink>();
    ASSERT_TRUE(open("s", sink).ok());
    input("s", "exit 0\r");
    // Starts out as a success, so the loop runs at least once.
    Result<void, LocalError> refused;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (refused.ok() && std::chrono::steady_clock::now() < deadline) {
        // The first few writes may still be accepted because the shell needs a moment to act on
        // "exit 0". The loop ends at the first refusal or at the deadline.
        refused = write_terminal_input(registry, tree.path(), "s", "x");
        if (refused.ok()) std::this_thread::sleep_for(5ms);
    }
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().status(), 400);
    // Only the start of the message is compared; the rest names the cause, which can differ with
    // the moment the write meets the ending shell.
    EXPECT_TRUE(refused.error().message.starts_with("The terminal ended: ")) << refused.error().message;
    // Still registered and ended: a resize is answered without doing anything.
    EXPECT_TRUE(resize_terminal(registry, tree.path(), "s", 10, 10).ok());
    ASSERT_TRUE(sink->wait_for_exit());
    EXPECT_EQ(sink->texts(), std::vector<std::string>{R"({"code":0,"type":"exit"})"});
}

TEST_F(TerminalTest, CloseAnswersAfterTheViewsHaveTheirExitMessage) {
    auto sink = std::make_shared<TestSink>();
    ASSERT_TRUE(open("c", sink).ok());
    input("c", "echo RE\"\"ADY\r");
    // Waiting for the marker makes sure the shell is up and running commands before it is closed.
    ASSERT_TRUE(sink->wait_for("READY"));
    // The message is checked on the next line without any wait, so close may answer only after the
    // views have been told.
    ASSERT_TRUE(close_terminal(registry, tree.path(), "c").ok());
    // SIGKILL: 128 + 9.
    EXPECT_EQ(sink->texts(), std::vector<std::string>{R"({"code":137,"type":"exit"})"});
    EXPECT_EQ(find_terminal(registry, tree.path(), "c"), nullptr);
    auto missing = close_terminal(registry, tree.path(), "c");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().status(), 404);
}

TEST_F(TerminalTest, InputIsLimitedTo64KiBAMessage) {
    auto sink = std::make_shared<TestSink>();
    ASSERT_TRUE(open("i", sink).ok());
    // Disable echo so the shell's terminal is not flooded back; the limit is about the message.
    input("i", "stty -echo -icanon; cat > /dev/null\r");
    // A message of exactly 65536 bytes is still allowed.
    EXPECT_TRUE(write_terminal_input(registry, tree.path(), "i", std::string(65536, 'a')).ok());
    // The size is checked before the terminal is looked up: for the name "missing" the answer is
    // 400 about the size, not 404.
    for (const char* name : {"i", "missing"}) {
        auto over = write_terminal_input(registry, tree.path(), name, std::string(65537, 'a'));
        ASSERT_FALSE(over.ok()) << name;
        EXPECT_EQ(over.error().status(), 400);
        EXPECT_EQ(over.error().message, "Input is limited to 64 KiB a message");
    }
}

TEST_F(TerminalTest, AShellBehindWithItsInputIsBusyNotEndedAndKeepsRunning) {
    auto sink = std::make_shared<TestSink>();
    ASSERT_TRUE(open("b", sink).ok());
    // The shell stops reading its terminal: input piles up in the host's queue.
    input("b", "stty -echo; sleep 600\r");  // reads nothing for longer than the test runs
    const std::string chunk(65536, 'a');
    Result<void, LocalError> refused;
    for (int i = 0; i < 200 && refused.ok(); ++i) refused = write_terminal_input(registry, tree.path(), "b", chunk);
    ASSERT_FALSE(refused.ok()) << "4 MiB of input were taken by a shell that reads nothing";
    EXPECT_EQ(refused.error().status(), 409);
    EXPECT_EQ(refused.error().message, terminal_busy_message());
    // The terminal is still there and running: the page may try again later.
    ASSERT_TRUE(find_terminal(registry, tree.path(), "b"));
    EXPECT_TRUE(resize_terminal(registry, tree.path(), "b", 100, 30).ok());
    // An ended terminal that is still registered answers a resize as well, so it is the absence of
    // an exit message that shows the shell goes on.
    EXPECT_TRUE(sink->texts().empty());
}

TEST_F(TerminalTest, StopLocalActivityEndsEveryTerminalWithoutACode) {
    test_support::TempFolder other{"vantorelle-term"};
    auto a = std::make_shared<TestSink>();
    auto b = std::make_shared<TestSink>();
    auto c = std::make_shared<TestSink>();
    // Two views on one terminal and a third on a terminal of another root, so the stop has to
    // reach every root and every view.
    ASSERT_TRUE(open("1", a, "a").ok());
    ASSERT_TRUE(open("1", b, "b").ok());
    ASSERT_TRUE(open("x", c, "c", &other.path()).ok());

    LocalRuntimeState local;
    local.runs = std::make_shared<RunRegistryState>();
    local.terminals = registry;
    local.watchers = std::make_shared<WatcherRegistryState>();
    stop_local_activity(local);

    for (const auto& sink : {a, b, c}) EXPECT_EQ(sink->texts(), std::vector<std::string>{R"({"code":null,"type":"exit"})"});
    // Checked without waiting: the registry must be empty by the time the stop returns.
    EXPECT_TRUE(registry->by_root.empty());
    // The shells' own end comes later and sends nothing more.
    std::this_thread::sleep_for(settings.settle + 100ms);
    for (const auto& sink : {a, b, c}) EXPECT_EQ(sink->texts().size(), 1u);
}

// A clock the test moves: staleness without waiting half a minute.
struct TestClock {
    // Shared with the function handed out below. The terminal keeps that function and is stopped
    // only in the fixture's destructor, after the test's local clock is gone, so a plain member
    // would be read after its destruction.
    std::shared_ptr<std::atomic<std::int64_t>> offset = std::make_shared<std::atomic<std::int64_t>>(0);
    std::function<TerminalInstant()> function() const {
        // Real time plus whole seconds, so time keeps running and a test can only jump it forward.
        return [o = offset] { return TerminalClock::now() + std::chrono::seconds(o->load()); };
    }
};

TEST_F(TerminalTest, SilentViewIsDroppedOnceStaleAndTheAckingOneContinues) {
    TestClock clock;
    settings.clock = clock.function();
    // Staleness is looked at again every 20 ms of real time, so the jump of the clock below is
    // noticed without waking the reader by hand.
    settings.flow.wait_step = 20ms;
    auto acking = std::make_shared<TestSink>();
    auto silent = std::make_shared<TestSink>();
    ASSERT_TRUE(open("f", acking, "acking").ok());
    ASSERT_TRUE(open("f", silent, "silent").ok());
    std::atomic<bool> done = false;
    std::thread acker([&] {
        while (!done) {
            // Acknowledges the running total, not the bytes since the last call. Every call also
            // renews the time, which keeps this view from going stale when the clock jumps.
            ack_terminal_output(registry, tree.path(), "f", "acking", acking->received());
            std::this_thread::sleep_for(2ms);
        }
    });
    // Three windows' worth of output, 3 times 1048576 bytes, so the shell cannot finish while a
    // silent view holds the reader back.
    input("f", "head -c 3145728 /dev/zero | tr '\\0' x; echo; echo FL\"\"OWED\r");
    // The silent view holds the shell back after a window plus at most one read.
    ASSERT_TRUE(silent->wait_until([](std::size_t n) { return n > terminal_flow_window; }));
    // Time in which a reader that ignored the window would run far past the bound checked next.
    std::this_thread::sleep_for(100ms);
    EXPECT_LE(silent->received(), terminal_flow_window + terminal_read_size + 4096);
    // The marker follows all 3 MiB, so its absence shows that the acknowledging view is held back
    // as well.
    EXPECT_EQ(acking->output().find("FLOWED"), std::string::npos);
    EXPECT_EQ(list_terminals(registry, tree.path())[0]["attached"], 2);

    // One second past the 30-second stale time. The silent view is also more than a window behind,
    // so both conditions for dropping it are met.
    clock.offset->store(31);
    ASSERT_TRUE(acking->wait_for("FLOWED"));
    done = true;
    acker.join();
    EXPECT_EQ(list_terminals(registry, tree.path())[0]["attached"], 1);
    // Nothing more reached the silent view, so it was removed before output resumed.
    EXPECT_LE(silent->received(), terminal_flow_window + terminal_read_size + 4096);
    // At least, not exactly: the echo of the command, the prompt and the marker come on top of the
    // 3145728 bytes.
    EXPECT_GE(acking->received(), 3145728u);
}

// Endless output must not keep input from the shell. The acker thread acknowledges all along,
// because otherwise the window would stop the flow and the test would no longer run against a busy
// terminal.
TEST_F(TerminalTest, CtrlCReachesAShellRunningYesWhileOutputFlows) {
    auto sink = std::make_shared<TestSink>();
    ASSERT_TRUE(open("y", sink).ok());
    std::atomic<bool> done = false;
    std::thread acker([&] {
        while (!done) {
            ack_terminal_output(registry, tree.path(), "y", "v1", sink->received());
            std::this_thread::sleep_for(1ms);
        }
    });
    input("y", "yes\r");
    // More than 1048576 bytes is more than one window, so output is flowing thanks to the
    // acknowledgements and not just filling the first window.
    ASSERT_TRUE(sink->wait_until([](std::size_t n) { return n > 1u << 20; }));
    // Byte 3 is what Ctrl-C sends. The terminal turns it into an interrupt for the program in the
    // foreground, so `yes` ends while the interactive shell stays.
    input("y", "\x03");
    input("y", "echo BA\"\"CK\r");
    // The shell can run the echo only after `yes` has ended, so seeing the joined word proves that
    // the interrupt arrived.
    EXPECT_TRUE(sink->wait_for("BACK"));
    done = true;
    acker.join();
}

}  // namespace
}  // namespace vantorelle::workspace
