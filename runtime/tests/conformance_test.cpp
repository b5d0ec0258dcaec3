// Drives the real runtime over its standard streams from the protocol fixtures.

#include <fcntl.h>
#include <sqlite3.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "harness.h"
#include "base/patience.h"

using namespace rt_test;

namespace {

using vantorelle::test_support::kPatience;

// Repeats kMaxFileDiff of tools/git_diff_reader.h (524,288 bytes) because the runtime is tested
// from outside as a process; change both together.
constexpr size_t kMaxFileDiffForTest = 512 * 1024;

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
// A file that does not exist reads as an empty text, which the polling tests rely on.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Asks until the thread has no active run, every 10 ms up to kPatience. Running out of time is
// recorded as a failure but returns, so the calling test goes on.
void wait_idle(RuntimeProcess& rt, const std::string& thread) {
    for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
        json r = rt.call("getActiveRun", {thread});
        if (r["t"] == "result" && r["value"].is_null()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "thread " << thread << " never became idle";
}

// Each test has a fresh folder with a workspace and a store path. The runtime is a separate
// process, so a test can start several on the same store, or kill one and start another. The usual
// opening is recv for the ready line, then open, then new_thread and start. Several tests compare
// notes.txt with the text written here.
class Conformance : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir();
        ws = dir + "/ws";
        mkdir(ws.c_str(), 0755);
        write_text(ws + "/notes.txt", "first line\n");
        write_text(ws + "/AGENTS.md", "# Agents\n");
        // Just the name of the database; nothing is created at this path here.
        store = dir + "/agent.db";
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    std::string new_thread(RuntimeProcess& rt) {
        json r = rt.call("createThread", {{{"workspace", {{"cwd", ws}}}}});
        EXPECT_EQ(r["t"], "result") << r.dump();
        return r["value"]["id"];
    }
    // Starts a run of the scripted model in the page library's argument shape.
    std::string start(RuntimeProcess& rt, const std::string& thread, const std::string& script, json hitl = nullptr) {
        json options = {{"model", {{"id", "scripted"}}}};
        // A null hitl is left out of the request, so those runs use the runtime's default policy
        // and not an explicit null.
        if (!hitl.is_null()) options["hitl"] = hitl;
        json r = rt.call("startRun", {thread, {{"input", script}, {"options", options}}});
        EXPECT_EQ(r["t"], "result") << r.dump();
        // After an error answer there is no value, so the id comes back empty instead of throwing.
        return r.value("value", json::object()).value("id", "");
    }

    std::string dir, ws, store;
};

// Walks through the protocol's opening and closing by hand, without the helper's open(). matches()
// puts the values a fixture leaves open into b, and substitute() fills them into later messages;
// that is how the handle from the open result reaches the dispose message.
TEST_F(Conformance, ReadyIsTheFirstLineAndOpenAnswersHandleAndCapabilities) {
    RuntimeProcess rt;
    std::map<std::string, json> b;
    std::string why;
    EXPECT_TRUE(matches(read_fixture("messages/ready.json")["message"], rt.recv(), b, why)) << why;
    b["cwd"] = ws;
    b["store"] = store;
    json open = substitute(read_fixture("messages/open.json")["message"], b);
    rt.send(open);
    EXPECT_TRUE(matches(read_fixture("messages/open-result.json")["message"], rt.recv(), b, why)) << why;
    // The helper's later calls need the handle that open() would normally have stored.
    rt.handle = b["handle"];
    json dispose = substitute(read_fixture("messages/dispose.json")["message"], b);
    rt.send(dispose);
    EXPECT_TRUE(matches(read_fixture("messages/dispose-result.json")["message"], rt.recv(), b, why)) << why;
    // The process still answers after the dispose, but the closed handle is refused with a named
    // error.
    json after = rt.call("listThreads", {json::object()});
    EXPECT_EQ(after["error"]["name"], "ConfigurationError");
    EXPECT_EQ(after["error"]["message"], "This local agent was closed");
}

// Runs the cases recorded for each method against one runtime with two threads and one finished
// run, so the fixtures can name a thread and a run that exist. The bindings in b are shared by all
// the cases, so the order of the methods in the list can matter.
TEST_F(Conformance, EveryCallMethodAnswersAsItsFixtureSays) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::map<std::string, json> b;
    b["cwd"] = ws;
    b["thread"] = new_thread(rt);
    b["thread2"] = new_thread(rt);
    json script = read_fixture("events/sequence-read-then-reply.json");
    b["run"] = start(rt, b["thread"], script["script"], script["hitl"]);
    wait_idle(rt, b["thread"]);

    json methods = read_fixture("methods.json");
    // A method added to or removed from the list must change this number too, which makes the
    // change a conscious one.
    ASSERT_EQ(methods.size(), 42u);
    for (const json& m : methods) {
        json fixture = read_fixture("calls/" + m.get<std::string>() + ".json");
        // Guards against a fixture copied under another method's file name.
        ASSERT_EQ(fixture["method"], m);
        ASSERT_FALSE(fixture["cases"].empty()) << m;
        for (const json& c : fixture["cases"]) {
            SCOPED_TRACE(m.get<std::string>() + ": " + c["name"].get<std::string>());
            // An earlier case may have started a run; without waiting, the next one could be
            // answered as busy.
            wait_idle(rt, b["thread"]);
            wait_idle(rt, b["thread2"]);
            json answer = rt.call(m, substitute(c["args"], b));
            std::string why;
            if (c.contains("error")) {
                ASSERT_EQ(answer["t"], "error") << answer.dump();
                EXPECT_TRUE(matches(c["error"], answer["error"], b, why)) << why;
            } else {
                ASSERT_EQ(answer["t"], "result") << answer.dump();
                EXPECT_TRUE(matches(c["result"], answer["value"], b, why)) << why;
            }
        }
    }
}

// The event log must read the same from the start and from the middle. Sequence numbers begin at 1
// and have no gaps, which is why event i carries i + 1.
TEST_F(Conformance, SubscribeReplaysTheLogFromAnySeqThenEnds) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::map<std::string, json> b;
    b["thread"] = new_thread(rt);
    json script = read_fixture("events/sequence-read-then-reply.json");
    b["run"] = start(rt, b["thread"], script["script"], script["hitl"]);
    wait_idle(rt, b["thread"]);

    Followed all = follow(rt, b["thread"], b["run"]);
    EXPECT_EQ(all.closing["t"], "end");
    // Fatal on a mismatch, since the loop indexes the script's list by the same i.
    ASSERT_EQ(all.events.size(), script["events"].size());
    json envelope = read_fixture("messages/event-subscribe.json")["message"]["event"];
    for (size_t i = 0; i < all.events.size(); ++i) {
        std::string why;
        EXPECT_TRUE(matches(envelope, all.events[i], b, why)) << why;
        EXPECT_EQ(all.events[i]["seq"], i + 1);
        // Cuts the envelope down to method and data, the form in which the script fixture lists
        // its events.
        json record = {{"method", all.events[i]["method"]}, {"data", all.events[i]["params"]["data"]}};
        EXPECT_TRUE(matches(script["events"][i], record, b, why)) << "event " << i + 1 << ": " << why;
    }
    // 15 is the last number already seen, so the first event sent is 16, which stands at index 15
    // of the full list.
    Followed tail = follow(rt, b["thread"], b["run"], 15);
    ASSERT_EQ(tail.events.size(), all.events.size() - 15);
    EXPECT_EQ(tail.events.front()["seq"], 16);
    EXPECT_EQ(tail.events.front(), all.events[15]);
    // A run that does not exist closes the stream with an error, so a subscriber is not left
    // waiting.
    EXPECT_EQ(follow(rt, b["thread"], "run-missing").closing["error"]["name"], "RunNotFoundError");
}

// One way to answer a waiting write: the answer sent, the text notes.txt must hold afterwards and
// the event the tool call must end with.
struct ApprovalCase {
    const char* name;
    json answer;
    const char* file_after;
    const char* tool_event;
};


// All three answers run on the same thread, one after the other. In each round the stream ends at
// the question with nothing written, the answer starts a new segment, and the file, the run, the
// thread and the stored transcript must then agree on what happened.
TEST_F(Conformance, AnApprovalEndsTheStreamAsInterruptedAndRespondResumesTheRunInANewStream) {
    const ApprovalCase cases[] = {
        {"approve", {{"decision", "approve"}}, "approved\n", "tool-finished"},
        {"reject", {{"decision", "reject"}, {"rejectionReason", "not now"}}, "first line\n", "tool-error"},
        {"edit", {{"decision", "edit"}, {"editedSpec", {{"args", {{"path", "notes.txt"}, {"content", "edited\n"}}}}}},
         "edited\n", "tool-finished"},
    };
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    for (const ApprovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The round before may have changed the file, and each round expects to start from this
        // text.
        write_text(ws + "/notes.txt", "first line\n");
        // No hitl is given, so the default policy makes write_file wait for an answer.
        std::string run = start(rt, thread, "/tool write_file {\"path\":\"notes.txt\",\"content\":\"approved\\n\"}\n/reply ok");
        // The first segment ends with the request and the lifecycle "interrupted".
        Followed first = follow(rt, thread, run);
        EXPECT_EQ(first.closing["t"], "end");
        // The request is read from the place before the last, so there must be at least two
        // events.
        ASSERT_GE(first.events.size(), 2u);
        std::map<std::string, json> b;
        std::string why;
        const json& requested = first.events[first.events.size() - 2];
        EXPECT_TRUE(matches(read_fixture("events/input-requested.json")["data"], data_of(requested), b, why)) << why;
        EXPECT_TRUE(matches(read_fixture("events/lifecycle-interrupted.json")["data"], data_of(first.events.back()), b, why))
            << why;
        EXPECT_EQ(rt.call("getThread", {thread})["value"]["status"], "interrupted");
        EXPECT_EQ(rt.call("getRun", {thread, run})["value"]["status"], "interrupted");
        // Subscribing again while it waits replays up to the request and ends at once.
        Followed again = follow(rt, thread, run, first.events.back()["seq"]);
        EXPECT_TRUE(again.events.empty());
        EXPECT_EQ(again.closing["t"], "end");
        // Nothing may be written while the question is open.
        EXPECT_EQ(read_text(ws + "/notes.txt"), "first line\n");

        json answer = c.answer;
        // The id ties the answer to this request; the conflict test below shows that another id is
        // refused.
        answer["interruptId"] = data_of(requested)["interruptId"];
        json r = rt.call("respond", {thread, run, answer});
        ASSERT_EQ(r["t"], "result") << r.dump();
        // The answer resumes the run: a new segment after the last seq seen, to the end.
        Followed resumed = follow(rt, thread, run, first.events.back()["seq"]);
        EXPECT_EQ(resumed.closing["t"], "end");
        ASSERT_GE(resumed.events.size(), 3u);
        // The new segment continues the numbering by exactly one, so a client can go on from the
        // last number it holds.
        EXPECT_EQ(resumed.events.front()["seq"], first.events.back()["seq"].get<int64_t>() + 1);
        EXPECT_EQ(event_of(resumed.events[0]), "running");
        EXPECT_EQ(event_of(resumed.events[1]), "input.resolved");
        EXPECT_EQ(data_of(resumed.events[1])["decision"], c.answer["decision"]);
        bool saw_tool_event = false;
        // Searches the whole segment, because the tool event's exact place is not part of the
        // promise tested here.
        for (const json& e : resumed.events) saw_tool_event = saw_tool_event || event_of(e) == c.tool_event;
        EXPECT_TRUE(saw_tool_event);
        EXPECT_EQ(event_of(resumed.events.back()), "completed");
        EXPECT_EQ(read_text(ws + "/notes.txt"), c.file_after);
        EXPECT_EQ(rt.call("getRun", {thread, run})["value"]["status"], "completed");
        EXPECT_EQ(rt.call("getThread", {thread})["value"]["status"], "idle");
        // The stored transcript shows the call as it ended: failed when it was declined.
        json last_call;
        // The thread gathers a write_file call from each round; the loop keeps the last one, which
        // belongs to this round.
        json page = rt.call("getMessages", json::array({thread}));
        ASSERT_EQ(page["t"], "result") << page.dump().substr(0, 400);
        for (const json& m : page["value"]["items"])
            for (const json& part : m["parts"])
                if (part["type"] == "tool-invocation" && part["toolName"] == "write_file") last_call = part;
        // A declined call is stored as an error together with the user's reason, here "not now".
        const bool declined = std::string_view(c.tool_event) == "tool-error";
        EXPECT_EQ(last_call["state"], declined ? "error" : "completed") << last_call.dump();
        if (declined) {
            EXPECT_EQ(last_call["message"], "The user declined this tool call: not now");
        }
    }
}

// An answer can miss in two ways: with the id of another request while one is waiting, and after
// the run has ended. Both are conflicts with status 409 and must change nothing.
TEST_F(Conformance, RespondWithNothingWaitingIsAConflictAndCancelDuringAnApprovalEndsTheRunCancelled) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    std::string run = start(rt, thread, "/tool write_file {\"path\":\"notes.txt\",\"content\":\"x\"}\n/reply ok");
    Followed first = follow(rt, thread, run);
    ASSERT_EQ(event_of(first.events.back()), "interrupted");
    json stale = rt.call("respond", {thread, run, {{"decision", "approve"}, {"interruptId", "interrupt-other"}}});
    EXPECT_EQ(stale["error"]["status"], 409);
    EXPECT_EQ(stale["error"]["message"], "This approval was already answered");

    // The run is still waiting after the wrong answer, so it can be cancelled from that state.
    EXPECT_EQ(rt.call("cancelRun", {thread, run})["t"], "result");
    Followed after = follow(rt, thread, run, first.events.back()["seq"]);
    // Cancelling adds one event after the interrupted one.
    ASSERT_EQ(after.events.size(), 1u);
    EXPECT_EQ(event_of(after.events[0]), "cancelled");
    EXPECT_EQ(rt.call("getRun", {thread, run})["value"]["status"], "cancelled");
    EXPECT_EQ(rt.call("getThread", {thread})["value"]["status"], "idle");
    EXPECT_EQ(read_text(ws + "/notes.txt"), "first line\n");
    json late = rt.call("respond", {thread, run, {{"decision", "approve"}}});
    EXPECT_EQ(late["error"]["name"], "VantorelleError");
    EXPECT_EQ(late["error"]["code"], "conflict");
    EXPECT_EQ(late["error"]["status"], 409);
    // Cancelling a run that has already ended is answered as a success, so a client may repeat it.
    EXPECT_EQ(rt.call("cancelRun", {thread, run})["t"], "result");
}

// The same policy as in the approvals unit test, checked here by whether a real run stops. "tools"
// works as "ask" does, an empty list asks for nothing, and values without meaning such as 42 or
// "bogus" ask even for tools that just read.
TEST_F(Conformance, HitlOptionDecidesWhatWaits) {
    struct Case {
        json hitl;
        const char* tool;
        bool asks;
    } cases[] = {
        {nullptr, "read_file", false}, {nullptr, "run_command", true}, {"never", "run_command", false},
        {"always", "read_file", true}, {json{{"ask", {"read_file"}}}, "read_file", true},
        {json{{"ask", {"read_file"}}}, "run_command", false}, {json{{"tools", json::array()}}, "run_command", false},
        {json{{"tools", {"ls"}}}, "ls", true}, {42, "read_file", true}, {"bogus", "ls", true},
    };
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hitl.dump() + " " + c.tool);
        // Each tool needs arguments it can succeed with, since the runs are expected to complete
        // once nothing holds them.
        std::string args = std::string(c.tool) == "run_command" ? R"({"command":"true"})" : R"({"path":"notes.txt"})";
        if (std::string(c.tool) == "ls") args = "{}";
        std::string run = start(rt, thread, std::string("/tool ") + c.tool + " " + args + "\n/reply ok", c.hitl);
        Followed f = follow(rt, thread, run);
        bool asked = event_of(f.events.back()) == "interrupted";
        EXPECT_EQ(asked, c.asks);
        if (asked) {
            // Approved so that the run ends; the next case starts on the same thread, which takes
            // one run at a time.
            rt.call("respond", {thread, run, {{"decision", "approve"}}});
            f = follow(rt, thread, run, f.events.back()["seq"]);
        }
        EXPECT_EQ(event_of(f.events.back()), "completed");
    }
}

// While a run is active, both a second run and deleting the thread are refused, and the error
// names the active run so that a client can find it.
TEST_F(Conformance, TwoRunsOnOneThreadAreRefusedAsBusyAndCancelRunStopsTheCommand) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    // The shell writes its own process id to a file before it sleeps, which lets the test look at
    // the command from outside the runtime.
    std::string run = start(rt, thread, "/tool run_command {\"command\":\"echo $$ > pid.txt; sleep 30\"}\n/reply never", "never");
    json busy = rt.call("startRun", {thread, {{"text", "/reply hi"}, {"model", "scripted"}}});
    ASSERT_EQ(busy["t"], "error");
    EXPECT_EQ(busy["error"]["name"], "AgentBusyError");
    EXPECT_EQ(busy["error"]["extra"]["activeRunId"], run);
    EXPECT_EQ(rt.call("deleteThread", {thread})["error"]["name"], "AgentBusyError");

    pid_t child = 0;
    for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end && child == 0;) {
        // A file that is missing or still empty gives 0, which means not started yet.
        child = std::atoi(read_text(ws + "/pid.txt").c_str());
        if (!child) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(child, 0);
    // Signal 0 sends nothing; it just tells whether the process exists.
    EXPECT_EQ(::kill(child, 0), 0);
    EXPECT_EQ(rt.call("cancelRun", {thread, run})["t"], "result");
    Followed f = follow(rt, thread, run);
    EXPECT_EQ(f.events.back()["params"]["data"]["event"], "cancelled");
    EXPECT_EQ(rt.call("getRun", {thread, run})["value"]["status"], "cancelled");
    bool gone = false;
    for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end && !gone;) {
        // This turns true once the process has ended and been reaped, so a command left as a
        // zombie would fail the test as well.
        gone = ::kill(child, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the command outlived its cancelled run";
}

// Two streams share one connection and are told apart by their request id: a watch on the thread
// and a subscription to its run. Cancelling the subscription must end that stream alone and leave
// both the run and the watch going.
TEST_F(Conformance, CancelEndsAStreamAndWatchSeesRuns) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    int64_t watch_id = rt.next_id();
    rt.send({{"t", "watch"}, {"id", watch_id}, {"handle", rt.handle}, {"threadId", thread}, {"includeActive", true}});
    std::string run = start(rt, thread, "/tool run_command {\"command\":\"sleep 30\"}", "never");
    std::map<std::string, json> b;
    std::string why;
    // Waits for the watch's first run event; other lines may come before it.
    json first = rt.recv_until([&](const json& j) { return j["id"] == watch_id && j["event"]["type"] == "run"; });
    EXPECT_TRUE(matches(read_fixture("messages/event-watch-run.json")["message"], first, b, why)) << why;
    EXPECT_EQ(first["event"]["run"]["id"], run);

    // A live subscription to the running command, then cancelled: it ends with "end" and nothing more.
    int64_t sub_id = rt.next_id();
    rt.send({{"t", "subscribe"}, {"id", sub_id}, {"handle", rt.handle}, {"run", {{"id", run}, {"threadId", thread}}}});
    // Takes the messages passed over while waiting, so that the stream can be waited for in two
    // steps.
    std::vector<json> before_end;
    rt.recv_until([&](const json& j) {
        return j["id"] == sub_id && j["t"] == "event" && event_of(j["event"]) == "tool-started";
    }, &before_end);
    json cancel = read_fixture("messages/cancel.json")["message"];
    // The fixture carries an id of its own; the cancel must name the open subscription.
    cancel["id"] = sub_id;
    rt.send(cancel);
    json ended = rt.recv_until([&](const json& j) { return j["id"] == sub_id && j["t"] != "event"; }, &before_end);
    EXPECT_EQ(ended["t"], "end");
    rt.send({{"t", "cancel"}, {"id", sub_id}});  // already answered: nothing is sent
    // The command is still sleeping although its subscription was cancelled, so the run has to be
    // stopped separately.
    EXPECT_EQ(rt.call("cancelRun", {thread, run})["t"], "result");
    std::vector<json> seen;
    json cancelled = rt.recv_until(
        [&](const json& j) { return j["id"] == watch_id && j["event"]["run"]["status"] == "cancelled"; }, &seen);
    EXPECT_FALSE(cancelled.is_discarded());
    // Everything received up to the watch's "cancelled" is checked: a late event or a second end
    // for the closed stream would be in here.
    for (const json& j : seen) EXPECT_NE(j["id"], sub_id) << "an event after the stream was cancelled";
    json disposed = rt.request({{"t", "dispose"}, {"handle", rt.handle}});
    (void)disposed;
}

// Two runs are left behind by a process that is killed: one in the middle of a command, one
// waiting for an answer. The first cannot be continued and must be marked failed, while the second
// depends on nothing but the store and must still be answerable.
TEST_F(Conformance, RunsLeftRunningByAStoppedRuntimeFailButRunsWaitingForAnAnswerGoOn) {
    std::string thread, run, waiting_thread, waiting;
    {
        RuntimeProcess rt;
        rt.recv();
        rt.open(ws, store);
        thread = new_thread(rt);
        run = start(rt, thread, "/tool run_command {\"command\":\"sleep 30\"}", "never");
        waiting_thread = new_thread(rt);
        waiting = start(rt, waiting_thread, "/tool write_file {\"path\":\"x.txt\",\"content\":\"x\"}\n/reply done");
        EXPECT_EQ(event_of(follow(rt, waiting_thread, waiting).events.back()), "interrupted");
        // The condition is never true, so this simply lets 200 ms pass before the kill.
        rt.recv_until([&](const json&) { return false; }, nullptr, std::chrono::milliseconds(200));
        // Ends the process without giving it a chance to tidy up its runs.
        rt.kill_hard();
    }
    RuntimeProcess again;
    again.recv();
    again.open(ws, store);
    json r = again.call("getRun", {thread, run});
    EXPECT_EQ(r["value"]["status"], "failed");
    // Tells the client that starting the run again is reasonable, since the stop was not the run's
    // own fault.
    EXPECT_EQ(r["value"]["error"]["retryable"], true);
    Followed f = follow(again, thread, run);
    EXPECT_EQ(f.closing["t"], "end");
    // The new process also has to write the missing end into the log, or a subscriber would wait
    // for it.
    EXPECT_EQ(event_of(f.events.back()), "failed");
    EXPECT_EQ(again.call("getThread", {thread})["value"]["status"], "error");
    // The thread takes new runs again.
    EXPECT_EQ(start(again, thread, "/reply hi").empty(), false);

    // The run that waited for an answer is answered in the new process and finishes there.
    EXPECT_EQ(again.call("getRun", {waiting_thread, waiting})["value"]["status"], "interrupted");
    ASSERT_EQ(again.call("respond", {waiting_thread, waiting, {{"decision", "approve"}}})["t"], "result");
    // Starting from -1 replays the log from its beginning, and so stops at the old interruption;
    // the second follow goes on from there.
    Followed rest = follow(again, waiting_thread, waiting, -1);
    EXPECT_EQ(event_of(rest.events.back()), "interrupted") << "a stream ends at the first segment end after from";
    Followed tail = follow(again, waiting_thread, waiting, rest.events.back()["seq"]);
    EXPECT_EQ(event_of(tail.events.back()), "completed");
    EXPECT_EQ(read_text(ws + "/x.txt"), "x");
}

// Two runtimes share nothing but the store file. Whatever one does must reach the other through
// it: events while they are written, a cancel, and an answer to an approval.
TEST_F(Conformance, ASecondProcessFollowsRunsOfTheFirstLiveAndCancelsThem) {
    RuntimeProcess a, b;
    a.recv();
    b.recv();
    a.open(ws, store);
    b.open(ws, store);
    std::string thread = new_thread(a);
    // b watches the thread before the run exists; a runs it, streaming slowly.
    int64_t watch_id = b.next_id();
    // Watched before there is a run, so the run must be noticed as it appears and not merely
    // listed.
    b.send({{"t", "watch"}, {"id", watch_id}, {"handle", b.handle}, {"threadId", thread}});
    std::string reply(400, 'w');
    std::string run = start(a, thread, "/slow 5\n/reply " + reply, "never");
    // Follows in b what a is running; the loop below checks that the numbers run from 1 without a
    // gap.
    Followed remote = follow(b, thread, run, -1);
    EXPECT_EQ(remote.closing["t"], "end");
    ASSERT_FALSE(remote.events.empty());
    EXPECT_EQ(event_of(remote.events.back()), "completed");
    size_t deltas = 0;
    for (size_t i = 0; i < remote.events.size(); ++i) {
        EXPECT_EQ(remote.events[i]["seq"], i + 1) << "no event lost or repeated";
        if (event_of(remote.events[i]) == "content-block-delta") ++deltas;
    }
    // A reply that arrived in one block after the run would also be complete; the number of pieces
    // shows that it was streamed.
    EXPECT_GT(deltas, 40u) << "the reply streamed in pieces";
    Followed local = follow(a, thread, run);
    // The owner's view and the other process's view must be equal event for event.
    EXPECT_EQ(local.events, remote.events);
    std::vector<std::string> statuses;
    b.recv_until([&](const json& j) {
        if (j["id"] == watch_id && j["t"] == "event" && j["event"]["type"] == "run")
            statuses.push_back(j["event"]["run"]["status"]);
        // The watch may report states on the way, so it reads until "completed" and judges the
        // last one.
        return !statuses.empty() && statuses.back() == "completed";
    }, nullptr, kPatience);
    ASSERT_FALSE(statuses.empty());
    EXPECT_EQ(statuses.back(), "completed");

    // b cancels a's running command: a stops it, b's stream sees the end.
    std::string slow = start(a, thread, "/tool run_command {\"command\":\"sleep 30\"}", "never");
    // Waits for tool-started so that the command is really running in a when b cancels it. Lines
    // without an event are read as an empty object.
    int64_t sub_id = b.next_id();
    b.send({{"t", "subscribe"}, {"id", sub_id}, {"handle", b.handle}, {"run", {{"id", slow}, {"threadId", thread}}}});
    b.recv_until([&](const json& j) { return j["id"] == sub_id && event_of(j.value("event", json::object())) == "tool-started"; });
    EXPECT_EQ(b.call("cancelRun", {thread, slow})["t"], "result");
    std::vector<json> tail;
    json ended = b.recv_until([&](const json& j) { return j["id"] == sub_id && j["t"] == "end"; }, &tail);
    ASSERT_FALSE(ended.is_discarded());
    ASSERT_FALSE(tail.empty());
    // The last event before the end must be the cancellation, carried from b to a and back.
    EXPECT_EQ(event_of(tail.back()["event"]), "cancelled");
    EXPECT_EQ(a.call("getRun", {thread, slow})["value"]["status"], "cancelled");

    // a parks a run at an approval; b answers it and runs the rest.
    std::string asked = start(a, thread, "/tool write_file {\"path\":\"y.txt\",\"content\":\"y\"}\n/reply ok");
    Followed parked = follow(b, thread, asked);
    ASSERT_EQ(event_of(parked.events.back()), "interrupted");
    ASSERT_EQ(b.call("respond", {thread, asked, {{"decision", "approve"}}})["t"], "result");
    // Followed from a although b runs the rest, so the sharing is tested in the other direction
    // too.
    Followed finished = follow(a, thread, asked, parked.events.back()["seq"]);
    EXPECT_EQ(event_of(finished.events.back()), "completed");
    EXPECT_EQ(read_text(ws + "/y.txt"), "y");
}

// A closed page ends the runtime only when no work is left. The run in progress is finished first,
// then the runtime announces host.idle and exits with 0.
TEST_F(Conformance, ARuntimeWhosePageIsGoneEndsOnceItRunsNothing) {
    {
        RuntimeProcess rt;
        rt.recv();
        rt.open(ws, store);
        std::string thread = new_thread(rt);
        std::string run = start(rt, thread, "/tool run_command {\"command\":\"sleep 1\"}\n/reply done", "never");
        rt.send({{"t", "host.page-closed"}});
        // The command sleeps for a second, so after 300 ms the process must still be there;
        // wait_exit gives -1 when the time runs out.
        EXPECT_EQ(rt.wait_exit(std::chrono::milliseconds(300)), -1) << "ended while its run still ran";
        json idle = rt.recv_until([](const json& j) { return j["t"] == "host.idle"; }, nullptr, kPatience);
        EXPECT_FALSE(idle.is_discarded());
        EXPECT_EQ(rt.wait_exit(kPatience), 0);
        // A fresh process reads the store to confirm that the result was kept before the exit.
        RuntimeProcess check;
        check.recv();
        check.open(ws, store);
        EXPECT_EQ(check.call("getRun", {thread, run})["value"]["status"], "completed");
    }
    // Without a run there is nothing to wait for, so host.idle follows directly.
    RuntimeProcess idle;
    idle.recv();
    idle.open(ws, store);
    idle.send({{"t", "host.page-closed"}});
    EXPECT_FALSE(idle.recv_until([](const json& j) { return j["t"] == "host.idle"; }).is_discarded());
    EXPECT_EQ(idle.wait_exit(kPatience), 0);
}

// Builds a repository with six kinds of change: edited, deleted, binary, staged new, untracked
// without a final newline, and one too large for the per-file limit. The counts, the totals and
// the diff text are then compared with known values.
TEST_F(Conformance, GitDiffGivesNumstatAndTheUnifiedDiffOfEveryKindOfChange) {
    // The output is thrown away and a failing command is reported with its text. ASSERT leaves
    // just this lambda, so the test itself goes on.
    auto sh = [&](const std::string& cmd) {
        ASSERT_EQ(std::system(("cd '" + ws + "' && " + cmd + " >/dev/null 2>&1").c_str()), 0) << cmd;
    };
    // Name, address and branch are given on the command line, so the commit does not depend on the
    // machine's git settings and the branch is "main", as checked below.
    const std::string git = "git -c user.email=t@example.com -c user.name=T -c init.defaultBranch=main";
    write_text(ws + "/gone.txt", "bye\n");
    // The length 7 is needed because the text holds NUL bytes and would otherwise end at the
    // first; those NULs also make git treat the file as binary.
    write_text(ws + "/pic.bin", std::string("\x89PNG\0\0\x01", 7));
    sh(git + " init -q && " + git + " add -A && " + git + " commit -qm base");
    write_text(ws + "/notes.txt", "first line changed\n");
    std::remove((ws + "/gone.txt").c_str());
    write_text(ws + "/pic.bin", std::string("\x89PNG\0\0\x02", 7));
    write_text(ws + "/add.txt", "added\n");
    sh(git + " add add.txt");
    // Not added to git, and without a newline at the end, so the diff must count 2 lines and carry
    // git's note about the missing newline.
    write_text(ws + "/new.txt", "one\ntwo");
    // 600 KiB in one line, above the 512 KiB limit, so this file's part must be cut.
    write_text(ws + "/big.txt", std::string(600 * 1024, 'x') + "\n");
    // The repository's own programs never run while its changes are read.
    sh("git config core.fsmonitor 'touch fsmonitor-ran' && git config diff.evil.textconv 'touch textconv-ran' && "
       "git config diff.external 'touch external-ran' && echo '*.txt diff=evil' > .git/info/attributes");

    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    json r = rt.call("getGitDiff", {thread});
    ASSERT_EQ(r["t"], "result") << r.dump().substr(0, 500);
    const json& repo = r["value"]["repositories"][0];
    EXPECT_EQ(repo["branch"], "main");
    EXPECT_EQ(repo["slug"], ws.substr(ws.rfind('/') + 1));
    std::map<std::string, json> files;
    // Keyed by path, so the order in which the files are listed does not matter.
    for (const json& f : repo["numstat"]) files[f["path"]] = f;
    struct Expected {
        const char* path;
        const char* status;
        int additions, deletions;
        bool binary;
    } expected[] = {
        {"notes.txt", "M", 1, 1, false}, {"gone.txt", "D", 0, 1, false}, {"pic.bin", "M", 0, 0, true},
        {"add.txt", "A", 1, 0, false},   {"new.txt", "A", 2, 0, false},  {"big.txt", "A", 1, 0, false},
    };
    // Catches extra files, such as a marker left by one of the configured programs.
    ASSERT_EQ(files.size(), std::size(expected)) << repo["numstat"].dump();
    for (const Expected& e : expected) {
        SCOPED_TRACE(e.path);
        const json& f = files[e.path];
        EXPECT_EQ(f["status"], e.status);
        EXPECT_EQ(f["additions"], e.additions);
        EXPECT_EQ(f["deletions"], e.deletions);
        EXPECT_EQ(f.value("binary", false), e.binary);
    }
    EXPECT_EQ(r["value"]["totalStats"]["filesChanged"], 6);
    // The sum over the table: 1 for notes, 1 for add, 2 for new and 1 for big make 5 additions;
    // notes and gone give 2 deletions. The binary file adds nothing.
    EXPECT_EQ(repo["stats"]["insertions"], 5);
    EXPECT_EQ(repo["stats"]["deletions"], 2);
    const std::string diff = repo["diff"];
    for (const char* part : {"diff --git a/notes.txt b/notes.txt\n", "-first line\n+first line changed\n",
                             "deleted file mode 100644", "Binary files a/pic.bin and b/pic.bin differ",
                             "diff --git a/add.txt b/add.txt\nnew file mode 100644", "+++ b/new.txt\n@@ -0,0 +1,2 @@\n+one\n+two\n\\ No newline at end of file\n",
                             "diff --git a/big.txt b/big.txt"})
        EXPECT_NE(diff.find(part), std::string::npos) << part;
    // Takes the big file's part from its header to the next one, or to the end if it comes last.
    size_t big = diff.find("diff --git a/big.txt");
    size_t next = diff.find("diff --git ", big + 1);
    std::string big_part = diff.substr(big, next == std::string::npos ? std::string::npos : next - big);
    // The 200 bytes leave room for the header lines and the cut notice around the limited text.
    EXPECT_LE(big_part.size(), kMaxFileDiffForTest + 200);
    EXPECT_NE(big_part.find("[diff truncated]"), std::string::npos);
    // Each configured program would have created a file of this name in the workspace; none may
    // exist.
    for (const char* ran : {"fsmonitor-ran", "textconv-ran", "external-ran"})
        EXPECT_NE(access((ws + "/" + ran).c_str(), F_OK), 0) << ran;
}

// Follows one background task through its life: announced in the run's events, named in the tool's
// answer, listed, its output read, then stopped from another process. The run itself completes
// while the command still sleeps.
TEST_F(Conformance, ABackgroundCommandIsAnnouncedListedReadAndStopped) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    std::string run = start(
        rt, thread, "/tool run_command {\"command\":\"echo started; echo second; sleep 30\",\"background\":true}\n/reply ok",
        "never");
    Followed f = follow(rt, thread, run);
    EXPECT_EQ(event_of(f.events.back()), "completed");
    std::map<std::string, json> b;
    std::string why;
    bool announced = false;
    for (const json& e : f.events) {
        // The announcement is a custom event; matching it against the fixture also puts the task's
        // id into b for the steps below.
        if (e["method"] != "custom" || event_of(e) != "background.task") continue;
        announced = true;
        EXPECT_TRUE(matches(read_fixture("events/background-task.json")["data"], data_of(e), b, why)) << why;
    }
    EXPECT_TRUE(announced);
    std::string task = b["task"];
    bool told = false;
    // Looks for the wording that background_command in tools.cpp writes; a change of that sentence
    // must be made in both places.
    for (const json& e : f.events)
        if (event_of(e) == "tool-finished")
            told = data_of(e)["output"].get<std::string>().find("in the background as task " + task) != std::string::npos;
    EXPECT_TRUE(told) << "the tool result names the task as the transcript recognises it";

    json list = rt.call("listBackgroundTasks", {thread});
    ASSERT_EQ(list["value"].size(), 1u) << list.dump();
    EXPECT_TRUE(matches(read_fixture("calls/listBackgroundTasks.json")["record"], list["value"][0], b, why)) << why;
    EXPECT_EQ(list["value"][0]["status"], "running");
    // Kept to check at the end that the process itself is gone, not just its record.
    pid_t pid = list["value"][0]["pid"];
    json output;
    // The two lines may arrive at different moments, so it reads until both are there; the checks
    // below then run on the last answer.
    for (auto end = std::chrono::steady_clock::now() + kPatience; std::chrono::steady_clock::now() < end;) {
        output = rt.call("getBackgroundTaskOutput", {thread, task, {{"maxChars", 1000}}})["value"];
        if (output["text"] == "started\nsecond\n") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(output["available"], true);
    EXPECT_EQ(output["text"], "started\nsecond\n");
    EXPECT_EQ(output["truncated"], false);
    // "second\n" is exactly 7 characters: a limited read gives the end of the output, and
    // truncated says that something before it is missing.
    json tail = rt.call("getBackgroundTaskOutput", {thread, task, {{"maxChars", 7}}})["value"];
    EXPECT_EQ(tail["text"], "second\n");
    EXPECT_EQ(tail["truncated"], true);

    // Its page gone, the runtime stays while the task runs, and ends once it is stopped.
    rt.send({{"t", "host.page-closed"}});
    // The run is over, so it is the background task alone that keeps the process from leaving.
    EXPECT_EQ(rt.wait_exit(std::chrono::milliseconds(300)), -1);
    {
        RuntimeProcess other;
        other.recv();
        other.open(ws, store);
        // The stopping process did not start the task, so it finds it through the shared store.
        EXPECT_EQ(other.call("stopBackgroundTask", {thread, task})["value"], true);
        json stopped = other.call("listBackgroundTasks", {thread, {{"status", "stopped"}}})["value"];
        ASSERT_EQ(stopped.size(), 1u);
        EXPECT_NE(stopped[0]["endedAt"], nullptr);
        // A second stop finds nothing running and says so with false, not with an error.
        EXPECT_EQ(other.call("stopBackgroundTask", {thread, task})["value"], false);
    }
    // Checked once without polling: when the stop has been answered, the process must already be
    // gone.
    EXPECT_NE(::kill(pid, 0), 0) << "the command outlived its stop";
    EXPECT_FALSE(rt.recv_until([](const json& j) { return j["t"] == "host.idle"; }).is_discarded());
    EXPECT_EQ(rt.wait_exit(kPatience), 0);
}

// Six messages of 7 MiB make 42 MiB, far more than one line may carry, so both ways of reading a
// thread must split the history into pages without losing or repeating a message.
TEST_F(Conformance, ALongTranscriptIsPagedSoNoLineIsOverTheRelayLimit) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    const size_t kRuns = 6;
    std::string filler(7 * 1024 * 1024, 'z');
    for (size_t i = 0; i < kRuns; ++i) {
        // The filler belongs to the user's message, so it is the stored input that is large and
        // not the reply.
        std::string run = start(rt, thread, "/reply ok " + std::to_string(i) + "\n" + filler);
        wait_idle(rt, thread);
    }
    // Every message, each page within the line limit.
    std::set<int64_t> seen;
    json before = nullptr;
    // Bounded, so that a page pointer that does not move ends in a failed count and not in an
    // endless loop.
    for (int page = 0; page < 100; ++page) {
        json options = {{"limit", 100}};
        if (!before.is_null()) options["beforeSeq"] = before;
        json r = rt.call("getTranscript", {thread, options});
        ASSERT_EQ(r["t"], "result") << r.dump().substr(0, 300);
        for (const json& m : r["value"]["messages"]) seen.insert(m["seq"].get<int64_t>());
        if (!r["value"]["hasMore"].get<bool>()) break;
        // This list is read backwards: the next page holds the messages before this number.
        before = r["value"]["nextBeforeSeq"];
    }
    // Each run leaves its message and its answer, 12 in total. A set would hide repeats but not
    // gaps.
    EXPECT_EQ(seen.size(), kRuns * 2);
    json cursor = nullptr;
    // The second way to read, by cursor; here the items are counted, so a repeated one would show
    // up.
    size_t items = 0;
    for (int page = 0; page < 100; ++page) {
        json options = json::object();
        if (!cursor.is_null()) options["cursor"] = cursor;
        json r = rt.call("getMessages", {thread, options});
        ASSERT_EQ(r["t"], "result");
        items += r["value"]["items"].size();
        cursor = r["value"]["nextCursor"];
        if (cursor.is_null()) break;
    }
    EXPECT_EQ(items, kRuns * 2);
    EXPECT_FALSE(follow(rt, thread, rt.call("listRuns", {thread})["value"][0]["id"]).events.empty());
    // The longest line seen must fit into 16 MiB.
    EXPECT_LE(rt.longest_line(), 16u * 1024 * 1024);
    // Being above 7 MiB proves that a large message did travel whole, so the limit was really put
    // to the test.
    EXPECT_GT(rt.longest_line(), 7u * 1024 * 1024);
    // A message longer than a run takes is refused with a clear error.
    json huge = rt.call("startRun", {thread, {{"input", std::string(9 * 1024 * 1024, 'y')}}});
    EXPECT_EQ(huge["error"]["message"], "The message is longer than 8 MiB");
}

// A model that keeps calling tools would otherwise run without end.
TEST_F(Conformance, ARunStillCallingToolsAfterFiftyTurnsFailsWithAClearError) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    std::string script;
    // 51 calls, one more than the 50 turns a run is given, so the limit is passed by the smallest
    // step.
    for (int i = 0; i < 51; ++i) script += "/tool ls {}\n";
    std::string run = start(rt, thread, script, "never");
    Followed f = follow(rt, thread, run);
    EXPECT_EQ(event_of(f.events.back()), "failed");
    json r = rt.call("getRun", {thread, run});
    EXPECT_NE(r["value"]["error"]["message"].get<std::string>().find("after 50 model turns"), std::string::npos);
}

// The pattern from the tool's own test, sent through a whole run, to show that neither the search
// nor the runtime around it hangs.
TEST_F(Conformance, AGrepThatWouldBacktrackForeverReturnsAtOnce) {
    write_text(ws + "/long.txt", std::string(1024 * 1024, 'a') + "\n");
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    std::string run = start(rt, thread, "/tool grep {\"pattern\":\"(a*)*b\"}\n/reply done", "never");
    Followed f = follow(rt, thread, run);
    EXPECT_EQ(event_of(f.events.back()), "completed");
    bool answered = false;
    for (const json& e : f.events)
        if (event_of(e) == "tool-finished") answered = data_of(e)["output"] == "No matches";
    // Completing alone would not do: the answer must be the real search result.
    EXPECT_TRUE(answered);
}

// Three short turns give six messages, of which just the oldest turn is folded into a summary; the
// two latest stay as they are.
TEST_F(Conformance, CompactionSummarisesOlderTurnsAndKeepsTheLatest) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    for (const char* reply : {"/reply one", "/reply two", "/reply three"}) {
        start(rt, thread, reply);
        // The turns must not overlap, since a thread takes one run at a time.
        wait_idle(rt, thread);
    }
    json r = rt.call("compactThread", {thread});
    ASSERT_EQ(r["t"], "result") << r.dump();
    EXPECT_EQ(r["value"]["summarizedMessages"], 2);  // the first turn: its message and the answer
    EXPECT_NE(r["value"]["summary"].get<std::string>().find("Summary of"), std::string::npos);
    // A limit of 1 returns the newest entry, which is now the summary; upToSeq 2 says that it
    // stands for the messages up to number 2.
    json last = rt.call("getTranscript", {thread, {{"limit", 1}}})["value"]["messages"][0];
    EXPECT_EQ(last["kind"], "summary");
    EXPECT_EQ(last["role"], "system");
    EXPECT_EQ(last["upToSeq"], 2);
    // Nothing more to summarise until new turns come.
    EXPECT_EQ(rt.call("compactThread", {thread})["value"]["summarizedMessages"], 0);
    // A compacted thread must still take a new turn.
    EXPECT_EQ(event_of(follow(rt, thread, start(rt, thread, "/reply four")).events.back()), "completed");
}

// Input the runtime does not understand must neither stop it nor be passed over in silence when
// someone waits for the answer. Unknown methods and unknown message types get the same kind of
// error, naming what was asked for.
TEST_F(Conformance, UnknownMethodsAndTypesAndBadLinesAreAnsweredOrIgnored) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    json u = rt.call("frobnicate", json::array());
    EXPECT_EQ(u["error"]["name"], "UnsupportedOperationError");
    EXPECT_EQ(u["error"]["extra"]["operation"], "frobnicate");
    std::map<std::string, json> b;
    std::string why;
    EXPECT_TRUE(matches(read_fixture("messages/error.json")["message"], u, b, why)) << why;
    EXPECT_EQ(rt.request({{"t", "teleport"}})["error"]["extra"]["operation"], "teleport");
    EXPECT_EQ(rt.call("getThread", {42})["error"]["name"], "InvalidInputError");
    EXPECT_EQ(rt.request({{"t", "call"}, {"handle", rt.handle}, {"method", "getThread"}, {"args", "x"}})["error"]["name"],
              "InvalidInputError");

    // Four lines that are no request: not JSON, an array, a type that is not a text, and an empty
    // line.
    rt.send_raw("not json\n[1,2]\n{\"t\":5}\n\n");
    rt.send_raw(std::string(17 * 1024 * 1024, 'x') + "\n");  // over the line bound: dropped
    // An answer to a question the runtime did not ask.
    rt.send({{"t", "host.token"}, {"id", 999}, {"token", "stray"}});
    // After all of that an ordinary call still has to work, which shows that the reader found its
    // way back to the start of a line.
    json still = rt.call("listThreads", {json::object()});
    EXPECT_EQ(still["t"], "result");
}

// Works through the recorded faulty messages. A client waits for the id it sent, so an error has
// to come back under that id however broken the rest is.
TEST_F(Conformance, EveryRequestWithAnIdIsAnsweredWhateverIsWrongWithIt) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::map<std::string, json> b{{"handle", rt.handle}, {"cwd", ws}};
    json faulty = read_fixture("faulty-requests.json");
    ASSERT_FALSE(faulty["cases"].empty());
    for (const json& c : faulty["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        json message = substitute(c["message"], b);
        // A case can bring an id of its own; the others get a fresh one so that answers cannot be
        // mixed up.
        if (!message.contains("id")) message["id"] = rt.next_id();
        // Kept as JSON and compared as JSON, so the id comes back in the very form it was sent in.
        const json id = message["id"];
        rt.send(message);
        json answer = rt.recv_until([&](const json& j) { return j.contains("id") && j["id"] == id; }, nullptr,
                                    kPatience);
        // A missing answer shows up here as a discarded value once kPatience has passed.
        ASSERT_FALSE(answer.is_discarded()) << "no answer to " << message.dump();
        ASSERT_EQ(answer["t"], "error") << answer.dump();
        std::string why;
        EXPECT_TRUE(matches(c["error"], answer["error"], b, why)) << why << "\n" << answer.dump();
    }
    // A cancel, the host's replies and messages without an id are answered by nothing: the next
    // line is the answer to the request after them.
    for (const json& q : faulty["quiet"]) {
        SCOPED_TRACE(q["name"].get<std::string>());
        rt.send(substitute(q["message"], b));
        const int64_t id = rt.next_id();
        rt.send({{"t", "call"}, {"id", id}, {"handle", rt.handle}, {"method", "listThreads"}, {"args", {json::object()}}});
        // Takes the very next line without searching for an id; an answer to the quiet message
        // would arrive first and fail the comparison.
        json next = rt.recv();
        EXPECT_EQ(next.value("id", json()), id) << next.dump();
    }
}

// A refused line's text, from the fixture's pieces: texts, and {repeat, times}.
std::string line_of(const json& pieces, const std::map<std::string, json>& b) {
    std::string line;
    for (const json& piece : pieces) {
        if (piece.is_string()) {
            line += substitute(piece, b).get<std::string>();
            continue;
        }
        const std::string unit = piece["repeat"];
        // A short fixture can so describe a line of many megabytes or thousands of levels. The
        // repeated unit is used as it stands, without filling in bindings.
        for (int64_t i = 0; i < piece["times"].get<int64_t>(); ++i) line += unit;
    }
    return line;
}

// These lines are refused before they are parsed as a whole, yet the sender still waits. The id at
// the top level has to be found in them all the same, and the error sent under it.
TEST_F(Conformance, ALineTooLongOrTooDeepIsAnsweredUnderTheIdItsTopLevelNames) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    json refused = read_fixture("refused-lines.json");
    ASSERT_FALSE(refused["cases"].empty());
    for (const json& c : refused["cases"]) {
        SCOPED_TRACE(c["name"].get<std::string>());
        const int64_t id = rt.next_id();
        // A new set of bindings for each case, so that the line names the id just taken.
        std::map<std::string, json> b{{"handle", rt.handle}, {"id", id}};
        // Sent as raw text, because the line is meant to be one that the usual JSON route cannot
        // take.
        rt.send_raw(line_of(c["line"], b) + "\n");
        json answer = rt.recv_until([&](const json& j) { return j.contains("id") && j["id"] == id; }, nullptr,
                                    kPatience);
        ASSERT_FALSE(answer.is_discarded()) << "no answer to the refused line within the guard";
        ASSERT_EQ(answer["t"], "error") << answer.dump();
        std::string why;
        EXPECT_TRUE(matches(c["error"], answer["error"], b, why)) << why << "\n" << answer.dump();
    }
    // A line whose id cannot be read or echoed gets nothing: the next line is the answer to the
    // request after it.
    for (const json& q : refused["quiet"]) {
        SCOPED_TRACE(q["name"].get<std::string>());
        // No id is bound here, since these lines are expected to get no answer at all.
        rt.send_raw(line_of(q["line"], {{"handle", rt.handle}}) + "\n");
        const int64_t id = rt.next_id();
        rt.send({{"t", "call"}, {"id", id}, {"handle", rt.handle}, {"method", "listThreads"}, {"args", {json::object()}}});
        json next = rt.recv(kPatience);
        EXPECT_EQ(next.value("id", json()), id) << next.dump().substr(0, 500);
    }
}

// A stored message that cannot be read (here 200,000 levels deep, as a file from elsewhere may
// hold it) is answered as one that could not be shown, and the rest of the thread as it is.
TEST_F(Conformance, AStoredMessageTooDeepToReadShowsAsOneThatCouldNotBeShown) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    std::string run = start(rt, thread, "/reply fine");
    // The run must be over, so that its two messages are stored before a third is placed behind
    // them.
    ASSERT_EQ(follow(rt, thread, run).closing["t"], "end");
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(store.c_str(), &db), SQLITE_OK);
    // The runtime has the same database open; waiting for its lock avoids a failure when both
    // write at once.
    sqlite3_busy_timeout(db, 120000);
    // Valid JSON, but 200,000 arrays inside one another.
    const std::string deep = std::string(200000, '[') + std::string(200000, ']');
    // Takes the thread's highest number plus one, so the planted message is the newest and the
    // order of the others stays untouched.
    const std::string insert = "INSERT INTO messages(thread_id, seq, id, run_id, body) SELECT '" + thread +
                               "', MAX(seq) + 1, 'm-deep', NULL, '{\"role\":\"ai\",\"content\":" + deep +
                               "}' FROM messages WHERE thread_id = '" + thread + "'";
    char* error = nullptr;
    ASSERT_EQ(sqlite3_exec(db, insert.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_close(db);

    json transcript = rt.call("getTranscript", {thread});
    ASSERT_EQ(transcript["t"], "result") << transcript.dump().substr(0, 500);
    const json& stored = transcript["value"]["messages"];
    // The input, the reply and the planted message; one unreadable entry must not make the others
    // vanish.
    ASSERT_EQ(stored.size(), 3u) << stored.dump();
    EXPECT_EQ(stored[0]["content"], "/reply fine");
    EXPECT_EQ(stored[1]["content"], "fine");
    EXPECT_EQ(stored[2]["id"], "m-deep");
    // The role stands beside the deep content and is still told correctly; just the content is
    // replaced by a notice.
    EXPECT_EQ(stored[2]["role"], "ai");
    EXPECT_EQ(stored[2]["kind"], "unreadable");
    EXPECT_EQ(stored[2]["content"], "This message could not be shown.");
    json items = rt.call("getMessages", {thread});
    ASSERT_EQ(items["t"], "result") << items.dump().substr(0, 500);
    ASSERT_EQ(items["value"]["items"].size(), 3u) << items.dump();
    // The page's form of the messages must show the same notice as the raw transcript.
    EXPECT_EQ(items["value"]["items"][2]["parts"][0]["text"], "This message could not be shown.");
    // The next run of the thread goes on without it.
    std::string next = start(rt, thread, "/reply again");
    EXPECT_EQ(event_of(follow(rt, thread, next).events.back()), "completed");
}

// What a run keeps (its options, the model's tool arguments) nests no deeper than the store reads
// back and a line carries: the thread stays readable whatever the page or the model sent.
TEST_F(Conformance, WhatARunKeepsFitsTheDepthItIsReadBackWith) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    // nested(3) gives "[[[]]]".
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // Arguments the store could keep in no message: the call runs with none.
    std::string run = start(rt, thread, "/tool ls {\"x\":" + nested(509) + "}\n/reply listed");
    // The call is not refused: it goes on with empty arguments, which ls accepts, so the run still
    // completes.
    EXPECT_EQ(event_of(follow(rt, thread, run).events.back()), "completed");
    json transcript = rt.call("getTranscript", {thread});
    ASSERT_EQ(transcript["t"], "result") << transcript.dump().substr(0, 300);
    bool called = false;
    for (const json& m : transcript["value"]["messages"])
        if (m.contains("tool_calls")) {
            called = true;
            // What is stored must be the empty object that was really used, not the deep value.
            EXPECT_EQ(m["tool_calls"][0]["args"], json::object());
        }
    // Without this, a transcript that held no tool call would pass the check above unnoticed.
    EXPECT_TRUE(called) << transcript.dump().substr(0, 2000);
    // Options deeper than a run keeps are refused, naming them.
    json options = json::parse("{\"input\":\"hi\",\"options\":{\"hitl\":" + nested(495) + "}}");
    json refused = rt.call("startRun", {thread, options});
    ASSERT_EQ(refused["t"], "error") << refused.dump().substr(0, 300);
    EXPECT_EQ(refused["error"]["name"], "InvalidInputError");
    EXPECT_EQ(refused["error"]["extra"]["field"], "options");
}

// Answers and events are matched by id, so two open streams with one id could not be told apart.
// The second request is refused and the first must not notice.
TEST_F(Conformance, AStreamIdStillInUseIsRefusedAndThatStreamGoesOn) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    const int64_t id = rt.next_id();
    const json watch = {{"t", "watch"}, {"id", id}, {"handle", rt.handle}, {"threadId", thread}};
    rt.send(watch);
    rt.send(watch);  // the same id again while the first watch is open
    // The first line under this id that is not an event has to be the refusal; events of the open
    // watch may come before it.
    json again = rt.recv_until([&](const json& j) { return j["id"] == id && j["t"] != "event"; }, nullptr,
                               kPatience);
    ASSERT_EQ(again["t"], "error") << again.dump();
    EXPECT_EQ(again["error"]["name"], "InvalidInputError");
    EXPECT_EQ(again["error"]["extra"]["field"], "id");
    EXPECT_EQ(again["error"]["message"], "id " + std::to_string(id) + " belongs to a stream that is still open");
    // The first watch still follows its thread, and ends when it is cancelled.
    start(rt, thread, "/reply hi");
    json seen = rt.recv_until([&](const json& j) { return j["id"] == id && j["t"] == "event" && j["event"]["type"] == "run"; });
    EXPECT_FALSE(seen.is_discarded());
    rt.send({{"t", "cancel"}, {"id", id}});
    json ended = rt.recv_until([&](const json& j) { return j["id"] == id && j["t"] != "event"; });
    // Once cancelled, the stream ends in the normal way, so the refused request did not use up its
    // end.
    EXPECT_EQ(ended["t"], "end");
}

// Tries each method with a dozen argument lists that are wrong in different ways. Either a result
// or a proper error is fine; no answer, a stream's end or an internal error is not.
TEST_F(Conformance, EveryMethodAnswersArgumentsOfAnyShapeWithAResultOrAnErrorNamingTheFault) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    // Known option names, each with a value of the wrong type, all in one object, so a method
    // meets its own names among them.
    const json wrong_options = {{"limit", "x"},   {"cursor", 5},     {"input", 42},   {"options", 7},  {"model", 5},
                                {"decision", 5},  {"name", 5},       {"scope", 5},    {"entry", 5},    {"id", 5},
                                {"enabled", "x"}, {"data", 5},       {"offset", "x"}, {"maxChars", "x"},
                                {"running", "x"}, {"status", 5},     {"q", 5},        {"connect", "x"},
                                {"key", 5},       {"secret", 5},     {"workspace", 5}, {"beforeSeq", "x"},
                                {"fromSeq", "x"}, {"filename", 5},   {"title", 5},    {"pinned", "x"}};
    for (const json& m : read_fixture("methods.json")) {
        const std::string method = m;
        // A new thread for each method, so that what one did to its thread, such as deleting it,
        // does not change what the next one meets.
        const std::string thread = new_thread(rt);
        // From too few to too many arguments, with wrong types in each place; the later ones start
        // with a real thread, so they get past the first check.
        const json shapes[] = {json::array(),
                               {42},
                               {nullptr, nullptr},
                               {json::array()},
                               {wrong_options},
                               {"x", "y", "z", 1, 2},
                               {thread, 42},
                               {thread, "x"},
                               {thread, json::array({1})},
                               {thread, wrong_options},
                               {thread, thread, 42},
                               {thread, "run-x", wrong_options}};
        for (const json& args : shapes) {
            SCOPED_TRACE(method + " " + args.dump());
            json answer = rt.call(method, args);
            ASSERT_FALSE(answer.is_discarded()) << "no answer";
            ASSERT_NE(answer["t"], "end") << answer.dump();
            if (answer["t"] == "error") {
                // This code would mean that the fault surfaced somewhere unplanned and was not
                // recognised as bad input.
                EXPECT_NE(answer["error"]["code"], "internal_error") << answer.dump();
            }
        }
    }
}

// Two ways to lose the other side: the input is closed, or the parent process dies while the input
// stays open. The second needs a process in between that can die without ending the test.
TEST_F(Conformance, ExitsAtEndOfInputAndWhenTheParentDies) {
    {
        RuntimeProcess rt;
        rt.recv();
        rt.close_input();
        EXPECT_EQ(rt.wait_exit(kPatience), 0);
    }
    // A middle process starts the runtime and dies once it is ready; the runtime must end by itself.
    int out[2], ctl[2];
    // Close-on-exec keeps the runtime from inheriting spare ends of these pipes; the copies made
    // by dup2 below do not carry the flag and stay open.
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ctl, O_CLOEXEC), 0);
    pid_t middle = fork();
    if (middle == 0) {
        // Held open here, the middle process would keep its own pipe alive and its read below
        // would not end.
        close(ctl[1]);
        pid_t rt = fork();
        if (rt == 0) {
            int in[2];
            if (pipe(in) != 0) _exit(1);
            dup2(in[0], 0);  // the write end stays open in the runtime itself: no end of input
            // The runtime's output goes to the test, which learns of its end when this pipe
            // closes.
            dup2(out[1], 1);
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 2);
            const char* argv[] = {RUNTIME_EXE, "agent", "serve", "--stdio", nullptr};
            execv(RUNTIME_EXE, const_cast<char* const*>(argv));
            _exit(127);
        }
        char c;
        // Nothing is written to this pipe; the read returns 0 when the test closes its end, and
        // that is the signal to exit.
        while (read(ctl[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    // The test's own write end has to go, or the pipe would not report an end after the runtime
    // has gone.
    close(out[1]);
    close(ctl[0]);
    std::string got;
    char buf[4096];
    // Returns true at the end of the output, and false when whole lines have arrived or the time
    // is up. Polling in steps of 100 ms lets it look at the deadline even when nothing comes.
    auto read_some = [&](std::chrono::steady_clock::time_point deadline) {
        while (std::chrono::steady_clock::now() < deadline) {
            struct pollfd p {out[0], POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n <= 0) return true;
            got.append(buf, static_cast<size_t>(n));
            if (got.find('\n') != std::string::npos && !got.empty() && got.back() == '\n') return false;
        }
        return false;
    };
    // Waits for the ready line first, so that the parent dies under a runtime that is fully
    // started.
    read_some(std::chrono::steady_clock::now() + kPatience);
    EXPECT_NE(got.find("\"ready\""), std::string::npos);
    close(ctl[1]);  // the middle process exits
    int status;
    // Collects the middle process, which makes sure it is dead before the runtime's time is
    // counted.
    waitpid(middle, &status, 0);
    bool eof = false;
    auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!eof && std::chrono::steady_clock::now() < deadline) eof = read_some(deadline);
    close(out[0]);
    // The end of the output is the proof of the exit, because the runtime is a grandchild that
    // this process cannot wait for.
    EXPECT_TRUE(eof) << "the runtime outlived its parent";
}

}  // namespace
