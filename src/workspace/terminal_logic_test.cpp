/*
 * Checks the terminal rules bottom up: names, sizes and message texts, the backlog ring,
 * TerminalOutputState with hand-fed instants, and TerminalStream with a real shell in a
 * pseudo-terminal. RecordingSink plays a view and records what reaches it; in the stream tests a
 * reader thread fills it while the test thread polls it, so its records sit behind a lock and its
 * switches are atomic. The state tests need no threads, because every instant is passed in. The
 * stream tests start the reader, wait for a condition with a time limit, and then end the shell or
 * wait for it before joining the reader.
 */
#include "workspace/terminal_logic.h"
#include "base/patience.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "platform/pseudo_terminal.h"

namespace vantorelle::workspace {
namespace {

using namespace std::chrono_literals;

// A view's channel: records what arrives, can be made to fail or to look gone.
class RecordingSink : public TerminalSink {
public:
    // A failing sink records nothing, so a test can tell a refused send from a delivered one. The
    // size is added before the move, because the moved-from string can no longer be relied on for
    // its length.
    bool send_bytes(std::string bytes) override {
        std::lock_guard lock(m_mutex);
        if (fail) return false;
        m_received += bytes.size();
        m_chunks.push_back(std::move(bytes));
        return true;
    }
    // Keeps the message as its dumped text, so tests compare exact JSON, key order included.
    bool send_json(const json& message) override {
        std::lock_guard lock(m_mutex);
        if (fail) return false;
        m_texts.push_back(dump_json(message));
        return true;
    }
    bool alive() const override { return !gone; }

    // A running byte total, which is also what ack expects. The acker thread can call this every
    // millisecond without copying all the chunks.
    std::uint64_t received() const {
        std::lock_guard lock(m_mutex);
        return m_received;
    }
    std::vector<std::string> chunks() const {
        std::lock_guard lock(m_mutex);
        return m_chunks;
    }
    std::vector<std::string> texts() const {
        std::lock_guard lock(m_mutex);
        return m_texts;
    }
    // Makes sends report false while alive() still says true, so the loss is found only on the
    // next send. `gone` is the opposite case: alive() turns false, but sends would still succeed.
    std::atomic<bool> fail{false};
    std::atomic<bool> gone{false};

private:
    mutable std::mutex m_mutex;
    std::uint64_t m_received = 0;
    std::vector<std::string> m_chunks;
    std::vector<std::string> m_texts;
};

// A clock the test moves by hand.
struct ManualClock {
    // Atomic because the reader thread reads the time while the test thread advances it.
    std::atomic<TerminalClock::rep> ticks{0};
    TerminalInstant now() const { return TerminalInstant(TerminalClock::duration(ticks.load())); }
    void advance(TerminalClock::duration d) { ticks += d.count(); }
    // The function holds a pointer to this clock, so the clock has to outlive the stream using it;
    // declare it before the stream.
    std::function<TerminalInstant()> fn() {
        return [this] { return now(); };
    }
};

TEST(TerminalRules, NamesAndSizes) {
    struct NameCase {
        std::string name;
        bool valid;
    };
    // The length limit is tested on both sides, 32 bytes accepted and 33 refused. The last name is
    // built with an explicit length of 3 because a plain literal would stop at the NUL and pass as
    // the valid name "a".
    const NameCase names[] = {
        {"1", true},          {"dev-2", true},         {"a-b-c", true},      {std::string(32, 'x'), true},
        {"", false},          {std::string(33, 'x'), false}, {"Build", false}, {"a_b", false},
        {"a b", false},       {"é", false},            {"a/b", false},       {std::string("a\0b", 3), false},
    };
    for (const auto& c : names) EXPECT_EQ(is_valid_terminal_name(c.name), c.valid) << c.name;

    struct SizeCase {
        std::uint64_t in;
        std::uint16_t out;
    };
    // The bounds themselves stay as they are, 0 rises to 1 and everything above 1000 falls to
    // 1000.
    for (SizeCase c : {SizeCase{0, 1}, {1, 1}, {80, 80}, {1000, 1000}, {1001, 1000}, {5000, 1000}, {65535, 1000}})
        EXPECT_EQ(clamp_terminal_dimension(c.in), c.out) << c.in;

    struct NextCase {
        std::vector<std::string> taken;
        std::string next;
    };
    // Gaps are filled first, so "1" and "3" taken gives "2". A name like "dev" takes no number,
    // and six taken names still give "7", since the limit on terminals is not applied here.
    const NextCase next[] = {
        {{}, "1"}, {{"1", "2"}, "3"}, {{"1", "3"}, "2"}, {{"dev", "2"}, "1"}, {{"1", "2", "3", "4", "5", "6"}, "7"},
    };
    for (const auto& c : next) EXPECT_EQ(next_terminal_name(c.taken), c.next);

    // The limit is inclusive: 65536 bytes pass and one more does not.
    EXPECT_TRUE(input_within_limit(std::string(65536, 'a')));
    EXPECT_FALSE(input_within_limit(std::string(65537, 'a')));
}

TEST(TerminalRules, MessagesAndJson) {
    EXPECT_EQ(terminal_name_message("Build"), "A terminal's name is 1-32 of a-z, 0-9 and -: Build");
    EXPECT_EQ(terminal_not_found_message("2"), "terminal 2 not found");
    EXPECT_EQ(too_many_terminals_message(), "At most 6 terminals (too_many_terminals)");
    EXPECT_EQ(too_many_views_message("1"), "Terminal 1 is open in 4 places");
    EXPECT_EQ(input_too_large_message(), "Input is limited to 64 KiB a message");
    EXPECT_EQ(terminal_did_not_start_message("no pty"), "The terminal did not start: no pty");
    EXPECT_EQ(terminal_ended_message("the shell has exited"), "The terminal ended: the shell has exited");

    EXPECT_EQ(dump_json(terminal_exit_message(3)), R"({"code":3,"type":"exit"})");
    EXPECT_EQ(dump_json(terminal_exit_message(std::nullopt)), R"({"code":null,"type":"exit"})");
    // The largest 32-bit code has to print as an unsigned number; passed through a signed 32-bit
    // type it would come out as -1.
    EXPECT_EQ(dump_json(terminal_exit_message(4294967295u)), R"({"code":4294967295,"type":"exit"})");
    EXPECT_EQ(dump_json(terminal_open_result("dev-2")), R"({"name":"dev-2","persistent":true})");
    // These keys are not in alphabetical order, so the exact text holds only while the result
    // keeps insertion order.
    EXPECT_EQ(dump_json(terminal_info("1", true, 2, "/w/a")), R"({"name":"1","alive":true,"attached":2,"cwd":"/w/a"})");
}

TEST(OutputBacklog, KeepsTheNewestBytesAcrossWraps) {
    struct Case {
        std::size_t limit;
        std::vector<std::string> appends;
        std::string contents;
    };
    // Covers no append at all, an exact fill, one chunk larger than the ring, a chunk that wraps,
    // single bytes overwriting a full ring, and a ring of size zero.
    const Case cases[] = {
        {8, {}, ""},
        {8, {"abc"}, "abc"},
        {8, {"abcdefgh"}, "abcdefgh"},
        {8, {"abcdefghij"}, "cdefghij"},
        {8, {"abcde", "fgh"}, "abcdefgh"},
        {8, {"abcde", "fghij"}, "cdefghij"},
        {8, {"abcdef", "ghijkl", "mn"}, "ghijklmn"},
        {8, {"abcdefgh", "i", "j", "k"}, "defghijk"},
        {8, {"abc", "0123456789xyz"}, "6789xyz" + std::string("")},
        {0, {"abc"}, ""},
    };
    for (const Case& c : cases) {
        OutputBacklog backlog(c.limit);
        std::string all;
        for (const auto& a : c.appends) {
            backlog.append(a);
            all += a;
        }
        // The ring must equal the last `limit` bytes of everything appended. For "abcdef",
        // "ghijkl", "mn" with limit 8, 14 bytes were appended, so the first 6 go and "ghijklmn" is
        // left. With limit 0 the substring starts at the very end, which is allowed and gives an
        // empty string.
        std::string expected = all.size() > c.limit ? all.substr(all.size() - c.limit) : all;
        EXPECT_EQ(backlog.contents(), expected) << c.limit << " " << all;
        EXPECT_EQ(backlog.size(), expected.size());
    }
}

TEST(OutputBacklog, HoldsAtMost256KiB) {
    OutputBacklog backlog;
    std::string chunk(65536, 'a');
    // Six chunks of 65536 bytes make 393216, while the ring holds 262144, which is four chunks.
    // The "a" and "b" chunks are pushed out, so the contents run from "c" to "f".
    for (char c = 'a'; c <= 'f'; ++c) backlog.append(std::string(65536, c));
    EXPECT_EQ(backlog.size(), 262144u);
    std::string contents = backlog.contents();
    EXPECT_EQ(contents.front(), 'c');
    EXPECT_EQ(contents.back(), 'f');
}

// Fixture with a window of only 100 bytes, so the flow-control edges can be hit with short
// strings, and with the default limit of four views.
class TerminalStateTest : public ::testing::Test {
protected:
    FlowLimits limits{.window = 100, .stale_after = 30s};
    TerminalOutputState state{limits};
    // An hour after the clock's epoch, so an account whose last_ack was left at its default would
    // look an hour silent and fail the stale-time cases.
    TerminalInstant t0 = TerminalInstant(1h);
    // Attaches a new sink at t0 and expects success, so tests of a refused attach call
    // state.attach themselves.
    std::shared_ptr<RecordingSink> sink(const char* id) {
        auto s = std::make_shared<RecordingSink>();
        EXPECT_EQ(state.attach(id, s, t0), TerminalOutputState::Attach::Attached) << id;
        return s;
    }
};

TEST_F(TerminalStateTest, AttachReplaysTheBacklogAsOneMessage) {
    state.deliver("hello ");
    state.deliver("world");
    auto view = sink("v");
    EXPECT_EQ(view->chunks(), std::vector<std::string>{"hello world"});
    // The replay counts as sent, 11 bytes here, so a view has to acknowledge it like any other
    // output; the next byte makes it 12.
    EXPECT_EQ(state.view("v")->sent, 11u);
    state.deliver("!");
    EXPECT_EQ(view->chunks(), (std::vector<std::string>{"hello world", "!"}));
    EXPECT_EQ(state.view("v")->sent, 12u);
}

TEST_F(TerminalStateTest, ViewLimitReplacementAndPruning) {
    auto a = sink("a");
    sink("b");
    sink("c");
    auto d = sink("d");
    // Four views are attached and all their channels are alive, so pruning frees nothing and a new
    // id is refused.
    EXPECT_EQ(state.attach("e", std::make_shared<RecordingSink>(), t0), TerminalOutputState::Attach::TooManyViews);
    // The same id replaces: the old channel hears nothing more.
    auto a2 = sink("a");
    state.deliver("x");
    EXPECT_TRUE(a->chunks().empty());
    EXPECT_EQ(a2->chunks(), std::vector<std::string>{"x"});
    // A view whose channel is gone is pruned at the next attach, making room.
    d->gone = true;
    // The helper expects Attached, so this line fails if "d" is not pruned before the limit is
    // checked.
    sink("e");
    EXPECT_EQ(state.view_count(), 4u);
    EXPECT_FALSE(state.view("d"));
}

TEST_F(TerminalStateTest, FailedSendRemovesTheView) {
    auto a = sink("a");
    auto b = sink("b");
    // The channel still looks alive, so only the failed send can remove this view; "a" must be
    // kept even though a view was erased during the same delivery.
    b->fail = true;
    state.deliver("x");
    EXPECT_EQ(state.view_count(), 1u);
    EXPECT_TRUE(state.view("a"));
}

// A view is dropped only when both conditions hold: more than 100 bytes unacknowledged and more
// than 30 seconds since its last acknowledgement. Each case moves one of them to or past its edge.
TEST_F(TerminalStateTest, StaleViewsGoOnlyWhenBehindAndSilent) {
    struct Case {
        const char* name;
        std::uint64_t delivered;
        std::uint64_t acked;
        TerminalClock::duration since_ack;
        bool dropped;
    };
    const Case cases[] = {
        {"behind and silent", 101, 0, 31s, true},
        {"exactly the stale time", 101, 0, 30s, false},
        {"just past the stale time", 101, 0, 30s + 1ns, true},
        {"at the window", 100, 0, 31s, false},
        {"behind, recently acked", 150, 40, 10s, false},
        {"caught up, silent", 150, 150, 60s, false},
    };
    for (const Case& c : cases) {
        TerminalOutputState s(limits);
        ASSERT_EQ(s.attach("v", std::make_shared<RecordingSink>(), t0), TerminalOutputState::Attach::Attached);
        s.deliver(std::string(c.delivered, 'x'));
        // With no acknowledgement, the silence is counted from the attach, which also happened at
        // t0, so since_ack means the same in every case.
        if (c.acked) s.ack("v", c.acked, t0);
        // Being behind does not depend on time: 150 delivered and 40 acknowledged leaves 110,
        // which holds output back although the view spoke 10 seconds ago. Exactly 100 does not.
        EXPECT_EQ(s.holding_back(), c.delivered - c.acked > limits.window) << c.name;
        EXPECT_EQ(s.drop_stale_views(t0 + c.since_ack), c.dropped ? 1u : 0u) << c.name;
    }
}

TEST_F(TerminalStateTest, AckKeepsTheLargestTotalAndRefreshesTheTime) {
    sink("v");
    state.deliver(std::string(300, 'x'));
    EXPECT_TRUE(state.ack("v", 250, t0 + 1s));
    // A late, smaller total must not lower the account from 250, yet it still proves the view is
    // there, so the time moves on to t0 + 5s.
    EXPECT_TRUE(state.ack("v", 10, t0 + 5s));
    EXPECT_EQ(state.view("v")->acked, 250u);
    EXPECT_EQ(state.view("v")->last_ack, t0 + 5s);
    EXPECT_FALSE(state.ack("other", 1, t0));
    EXPECT_TRUE(state.detach("v"));
    EXPECT_FALSE(state.detach("v"));
}

// The end can be recorded only once. The second finish returns false and sends nothing, and a
// later attach is refused as Ended although no views are left and there is room.
TEST_F(TerminalStateTest, FinishSendsTheExitOnceAndRefusesLaterAttaches) {
    auto a = sink("a");
    auto b = sink("b");
    EXPECT_TRUE(state.finish(3));
    EXPECT_EQ(a->texts(), std::vector<std::string>{R"({"code":3,"type":"exit"})"});
    EXPECT_EQ(b->texts(), std::vector<std::string>{R"({"code":3,"type":"exit"})"});
    EXPECT_EQ(state.view_count(), 0u);
    EXPECT_FALSE(state.finish(std::nullopt));
    EXPECT_EQ(a->texts().size(), 1u);
    EXPECT_EQ(state.attach("c", std::make_shared<RecordingSink>(), t0), TerminalOutputState::Attach::Ended);
}

// ---------------------------------------------------------------------------------------------
// With a real shell in a pseudo-terminal.

std::shared_ptr<platform::PseudoTerminal> spawn(std::string script) {
    auto pty = platform::PseudoTerminal::spawn({.argv = {"/bin/sh", "-c", std::move(script)},
                                                .size = {80, 24},
                                                .env = platform::terminal_environment()});
    // A function that returns a value cannot use the ASSERT macros, so the failure is recorded
    // here and callers stop on the null pointer.
    if (!pty.ok()) ADD_FAILURE() << pty.error();
    return pty.ok() ? pty.value() : nullptr;
}

TerminalStream::ReadFn reader_of(const std::shared_ptr<platform::PseudoTerminal>& pty) {
    // The function shares ownership of the pseudo-terminal, so it stays alive for as long as the
    // reader can still call read.
    return [pty](char* buffer, std::size_t size) { return pty->read(buffer, size); };
}

template <class F>
bool eventually(F condition) {
    auto until = std::chrono::steady_clock::now() + test_support::kPatience;
    // The condition is tested before the deadline, so one that already holds returns at once
    // without sleeping.
    while (!condition()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(TerminalStream, SilentViewIsDroppedWhenStaleAndTheAckingViewGetsEverything) {
    constexpr std::uint64_t total = 3'000'000;
    // The output has no newline, which a terminal may expand to two bytes, so the count received
    // can be compared with 3,000,000 exactly.
    auto pty = spawn("head -c 3000000 /dev/zero | tr '\\0' x");
    ASSERT_TRUE(pty);
    ManualClock clock;
    // Staleness follows the manual clock, while the 5 ms recheck runs in real time. The window and
    // the stale time keep their defaults.
    TerminalStream stream(FlowLimits{.wait_step = 5ms}, clock.fn());
    auto acking = std::make_shared<RecordingSink>();
    auto silent = std::make_shared<RecordingSink>();
    ASSERT_EQ(stream.attach("acking", acking), TerminalOutputState::Attach::Attached);
    ASSERT_EQ(stream.attach("silent", silent), TerminalOutputState::Attach::Attached);

    std::thread reader([&] { stream.run_reader(reader_of(pty)); });
    std::atomic<bool> done{false};
    std::thread acker([&] {
        while (!done) {
            stream.ack("acking", acking->received());
            std::this_thread::sleep_for(1ms);
        }
    });

    // The silent view holds the shell back once it is a window behind, by at most one read.
    ASSERT_TRUE(eventually([&] { return silent->received() > terminal_flow_window; }));
    // Gives the reader time to go on if it wrongly would. The limit is checked before a read, so
    // one begun at exactly 1048576 bytes can add up to 65536, which allows 1114112 in total.
    std::this_thread::sleep_for(50ms);
    EXPECT_LE(silent->received(), terminal_flow_window + terminal_read_size);
    // One reader serves both views, so the silent one also stops output to the view that
    // acknowledges everything.
    EXPECT_LT(acking->received(), total);
    EXPECT_EQ(stream.view_count(), 2u);

    // Past the stale time it is dropped without a message, and output resumes for the other.
    clock.advance(terminal_stale_after + 1ms);
    // Makes the waiting reader look at the clock now. The acking view stays because it is not
    // behind and its acknowledgements carry the new time.
    stream.wake();
    EXPECT_TRUE(eventually([&] { return acking->received() >= total; }));
    EXPECT_EQ(acking->received(), total);
    EXPECT_TRUE(silent->texts().empty());
    EXPECT_EQ(stream.view_count(), 1u);

    EXPECT_EQ(pty->wait(), std::optional<std::uint32_t>(0));
    reader.join();  // the output ends with the shell
    done = true;
    acker.join();
}

TEST(TerminalStream, ExitReachesEveryViewAndInputIsRefusedAfter) {
    // The shell blocks in read until the test sends a line, so both views are attached before it
    // can exit.
    auto pty = spawn("echo started; read line; exit 3");
    ASSERT_TRUE(pty);
    TerminalStream stream;
    auto a = std::make_shared<RecordingSink>();
    auto b = std::make_shared<RecordingSink>();
    ASSERT_EQ(stream.attach("a", a), TerminalOutputState::Attach::Attached);
    std::thread reader([&] { stream.run_reader(reader_of(pty)); });
    ASSERT_TRUE(eventually([&] { return stream.with_state([](const auto& s) { return s.backlog().size() > 0; }); }));
    // A later view gets what was said so far as its first message.
    ASSERT_EQ(stream.attach("b", b), TerminalOutputState::Attach::Attached);
    ASSERT_FALSE(b->chunks().empty());
    EXPECT_NE(b->chunks().front().find("started"), std::string::npos);

    // The exit waiter's part: wait, then finish with the code.
    std::thread waiter([&] {
        auto code = pty->wait();
        // finish removes the views, so output delivered later goes only to the backlog. The checks
        // on the views below concern the exit message and what came before it.
        stream.finish(code);
        pty->close();
    });
    ASSERT_TRUE(pty->write_input("go\n").ok());
    EXPECT_TRUE(stream.wait_ended(test_support::kPatience));
    waiter.join();
    reader.join();
    EXPECT_EQ(a->texts(), std::vector<std::string>{R"({"code":3,"type":"exit"})"});
    EXPECT_EQ(b->texts(), std::vector<std::string>{R"({"code":3,"type":"exit"})"});
    auto late = pty->write_input("x");
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(terminal_ended_message(late.error().text), "The terminal ended: the shell has exited");
}

TEST(TerminalStream, ReattachReplaysTheLast256KiB) {
    // Forty runs of 10000 bytes make 400000, more than the backlog keeps, and each run is a
    // different digit from its neighbour, so a shifted replay would show. The final read keeps the
    // shell alive and silent. This view never acknowledges, but 400000 is below the window, so the
    // reader is not held back.
    auto pty = spawn("i=0; while [ $i -lt 40 ]; do head -c 10000 /dev/zero | tr '\\0' $((i % 10)); i=$((i+1)); done; "
                     "echo; echo END; read wait");
    ASSERT_TRUE(pty);
    TerminalStream stream;
    auto first = std::make_shared<RecordingSink>();
    ASSERT_EQ(stream.attach("v", first), TerminalOutputState::Attach::Attached);
    std::thread reader([&] { stream.run_reader(reader_of(pty)); });
    ASSERT_TRUE(eventually([&] {
        std::string all;
        // The marker may be split between two chunks, so the joined text is searched.
        for (const auto& c : first->chunks()) all += c;
        return all.find("END") != std::string::npos;
    }));
    std::string all;
    for (const auto& c : first->chunks()) all += c;
    stream.detach("v");
    auto again = std::make_shared<RecordingSink>();
    ASSERT_EQ(stream.attach("v", again), TerminalOutputState::Attach::Attached);
    ASSERT_EQ(again->chunks().size(), 1u);
    EXPECT_EQ(again->chunks().front(), all.substr(all.size() - terminal_backlog_limit));
    ASSERT_TRUE(pty->kill().ok());
    EXPECT_EQ(pty->wait(), std::optional<std::uint32_t>(137));
    // The shell's own code was 137, but the message must carry what finish is given, here no code,
    // which is sent as null.
    stream.finish(std::nullopt);
    pty->close();
    reader.join();
    EXPECT_EQ(again->texts(), std::vector<std::string>{R"({"code":null,"type":"exit"})"});
}

}  // namespace
}  // namespace vantorelle::workspace
