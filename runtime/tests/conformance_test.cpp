// Drives the real runtime over its standard streams from the protocol fixtures.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "harness.h"

using namespace rt_test;

namespace {

void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool is_answer(const json& j, const json& id) {
    return j.contains("id") && j["id"] == id && (j["t"] == "result" || j["t"] == "error" || j["t"] == "end");
}

// Starts a run and follows its events to the end; answers the events and the closing message.
struct Followed {
    std::vector<json> events;
    json closing;
};

Followed follow(RuntimeProcess& rt, const std::string& thread, const std::string& run, int64_t from = 0,
                const std::function<void(const json&)>& on_event = {}) {
    int64_t id = rt.next_id();
    json sub = {{"t", "subscribe"}, {"id", id}, {"handle", rt.handle}, {"run", {{"id", run}, {"threadId", thread}}}};
    if (from) sub["from"] = from;
    rt.send(sub);
    Followed out;
    for (;;) {
        json j = rt.recv(std::chrono::seconds(15));
        if (j.is_discarded()) {
            ADD_FAILURE() << "no end for the subscription";
            return out;
        }
        if (j["t"] == "event" && j["id"] == id) {
            out.events.push_back(j["event"]);
            if (on_event) on_event(j["event"]);
            continue;
        }
        if (is_answer(j, id)) {
            out.closing = j;
            return out;
        }
    }
}

void wait_idle(RuntimeProcess& rt, const std::string& thread) {
    for (int i = 0; i < 500; ++i) {
        json r = rt.call("getActiveRun", {thread});
        if (r["t"] == "result" && r["value"].is_null()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "thread " << thread << " never became idle";
}

class Conformance : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir();
        ws = dir + "/ws";
        mkdir(ws.c_str(), 0755);
        write_text(ws + "/notes.txt", "first line\n");
        write_text(ws + "/AGENTS.md", "# Agents\n");
        store = dir + "/agent.db";
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    std::string new_thread(RuntimeProcess& rt) {
        json r = rt.call("createThread", {{{"workspace", {{"cwd", ws}}}}});
        EXPECT_EQ(r["t"], "result") << r.dump();
        return r["value"]["id"];
    }
    std::string start(RuntimeProcess& rt, const std::string& thread, const std::string& script, json hitl = nullptr) {
        json options = {{"text", script}, {"model", "scripted"}};
        if (!hitl.is_null()) options["hitl"] = hitl;
        json r = rt.call("startRun", {thread, options});
        EXPECT_EQ(r["t"], "result") << r.dump();
        return r.value("value", json::object()).value("id", "");
    }

    std::string dir, ws, store;
};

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
    rt.handle = b["handle"];
    json dispose = substitute(read_fixture("messages/dispose.json")["message"], b);
    rt.send(dispose);
    EXPECT_TRUE(matches(read_fixture("messages/dispose-result.json")["message"], rt.recv(), b, why)) << why;
    json after = rt.call("listThreads", {json::object()});
    EXPECT_EQ(after["error"]["name"], "ConfigurationError");
    EXPECT_EQ(after["error"]["message"], "This local agent was closed");
}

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
    ASSERT_EQ(methods.size(), 42u);
    for (const json& m : methods) {
        json fixture = read_fixture("calls/" + m.get<std::string>() + ".json");
        ASSERT_EQ(fixture["method"], m);
        ASSERT_FALSE(fixture["cases"].empty()) << m;
        for (const json& c : fixture["cases"]) {
            SCOPED_TRACE(m.get<std::string>() + ": " + c["name"].get<std::string>());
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
    ASSERT_EQ(all.events.size(), script["events"].size());
    json envelope = read_fixture("messages/event-subscribe.json")["message"]["event"];
    for (size_t i = 0; i < all.events.size(); ++i) {
        std::string why;
        EXPECT_TRUE(matches(envelope, all.events[i], b, why)) << why;
        EXPECT_EQ(all.events[i]["seq"], i + 1);
        json record = {{"method", all.events[i]["method"]}, {"data", all.events[i]["params"]["data"]}};
        EXPECT_TRUE(matches(script["events"][i], record, b, why)) << "event " << i + 1 << ": " << why;
    }
    Followed tail = follow(rt, b["thread"], b["run"], 15);
    ASSERT_EQ(tail.events.size(), all.events.size() - 15);
    EXPECT_EQ(tail.events.front()["seq"], 16);
    EXPECT_EQ(tail.events.front(), all.events[15]);
    EXPECT_EQ(follow(rt, b["thread"], "run-missing").closing["error"]["name"], "RunNotFoundError");
}

struct ApprovalCase {
    const char* name;
    json answer;
    const char* file_after;
    const char* tool_event;
};

TEST_F(Conformance, ApprovalsAreAnsweredBothWaysOverALiveStream) {
    const ApprovalCase cases[] = {
        {"approve", {{"decision", "approve"}}, "approved\n", "tool-finished"},
        {"reject", {{"decision", "reject"}, {"reason", "not now"}}, "first line\n", "tool-error"},
        {"edit", {{"decision", "edit"}, {"args", {{"path", "notes.txt"}, {"content", "edited\n"}}}}, "edited\n", "tool-finished"},
    };
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    for (const ApprovalCase& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(ws + "/notes.txt", "first line\n");
        std::string run = start(rt, thread, "/tool write_file {\"path\":\"notes.txt\",\"content\":\"approved\\n\"}\n/reply ok");
        std::map<std::string, json> b;
        json requested = read_fixture("events/input-requested.json");
        bool asked = false;
        Followed f = follow(rt, thread, run, 0, [&](const json& e) {
            if (e["method"] != "input" || e["params"]["data"]["event"] != "input.requested") return;
            std::string why;
            EXPECT_TRUE(matches(requested["data"], e["params"]["data"], b, why)) << why;
            json thread_now = rt.call("getThread", {thread});
            EXPECT_EQ(thread_now["value"]["status"], "interrupted");
            asked = true;
            json r = rt.call("respond", {thread, run, c.answer});
            EXPECT_EQ(r["t"], "result") << r.dump();
        });
        EXPECT_TRUE(asked);
        EXPECT_EQ(f.closing["t"], "end");
        bool saw_tool_event = false, saw_resolved = false;
        for (const json& e : f.events) {
            if (e["params"]["data"].value("event", "") == c.tool_event) saw_tool_event = true;
            if (e["params"]["data"].value("event", "") == "input.resolved") {
                saw_resolved = true;
                EXPECT_EQ(e["params"]["data"]["decision"], c.answer["decision"]);
            }
        }
        EXPECT_TRUE(saw_tool_event);
        EXPECT_TRUE(saw_resolved);
        EXPECT_EQ(read_text(ws + "/notes.txt"), c.file_after);
        EXPECT_EQ(rt.call("getRun", {thread, run})["value"]["status"], "completed");
    }
}

TEST_F(Conformance, HitlOptionDecidesWhatWaits) {
    struct Case {
        json hitl;
        const char* tool;
        bool asks;
    } cases[] = {
        {nullptr, "read_file", false}, {nullptr, "run_command", true}, {"never", "run_command", false},
        {"always", "read_file", true}, {json{{"ask", {"read_file"}}}, "read_file", true},
        {json{{"ask", {"read_file"}}}, "run_command", false}, {42, "read_file", true}, {"bogus", "ls", true},
    };
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hitl.dump() + " " + c.tool);
        std::string args = std::string(c.tool) == "run_command" ? R"({"command":"true"})" : R"({"path":"notes.txt"})";
        if (std::string(c.tool) == "ls") args = "{}";
        json options = {{"text", std::string("/tool ") + c.tool + " " + args + "\n/reply ok"}, {"model", "scripted"}};
        if (!c.hitl.is_null()) options["hitl"] = c.hitl;
        std::string run = rt.call("startRun", {thread, options})["value"]["id"];
        bool asked = false;
        follow(rt, thread, run, 0, [&](const json& e) {
            if (e["method"] == "input" && e["params"]["data"]["event"] == "input.requested") {
                asked = true;
                rt.call("respond", {thread, run, {{"decision", "approve"}}});
            }
        });
        EXPECT_EQ(asked, c.asks);
    }
}

TEST_F(Conformance, TwoRunsOnOneThreadAreRefusedAsBusyAndCancelRunStopsTheCommand) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    std::string run = start(rt, thread, "/tool run_command {\"command\":\"echo $$ > pid.txt; sleep 30\"}\n/reply never", "never");
    json busy = rt.call("startRun", {thread, {{"text", "/reply hi"}, {"model", "scripted"}}});
    ASSERT_EQ(busy["t"], "error");
    EXPECT_EQ(busy["error"]["name"], "AgentBusyError");
    EXPECT_EQ(busy["error"]["extra"]["activeRunId"], run);
    EXPECT_EQ(rt.call("deleteThread", {thread})["error"]["name"], "AgentBusyError");

    pid_t child = 0;
    for (int i = 0; i < 500 && child == 0; ++i) {
        child = std::atoi(read_text(ws + "/pid.txt").c_str());
        if (!child) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GT(child, 0);
    EXPECT_EQ(::kill(child, 0), 0);
    EXPECT_EQ(rt.call("cancelRun", {thread, run})["t"], "result");
    Followed f = follow(rt, thread, run);
    EXPECT_EQ(f.events.back()["params"]["data"]["event"], "cancelled");
    EXPECT_EQ(rt.call("getRun", {thread, run})["value"]["status"], "cancelled");
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = ::kill(child, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the command outlived its cancelled run";
}

TEST_F(Conformance, CancelEndsAStreamAndWatchSeesRuns) {
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, store);
    std::string thread = new_thread(rt);
    int64_t watch_id = rt.next_id();
    rt.send({{"t", "watch"}, {"id", watch_id}, {"handle", rt.handle}, {"threadId", thread}, {"includeActive", true}});
    std::string run = start(rt, thread, "/tool write_file {\"path\":\"x.txt\",\"content\":\"x\"}");
    std::map<std::string, json> b;
    std::string why;
    json first = rt.recv_until([&](const json& j) { return j["id"] == watch_id; });
    EXPECT_TRUE(matches(read_fixture("messages/event-watch-run.json")["message"], first, b, why)) << why;
    EXPECT_EQ(first["event"]["run"]["id"], run);

    // A live subscription to the waiting run, then cancelled: it ends with "end" and nothing more.
    int64_t sub_id = rt.next_id();
    rt.send({{"t", "subscribe"}, {"id", sub_id}, {"handle", rt.handle}, {"run", {{"id", run}, {"threadId", thread}}}});
    std::vector<json> before_end;
    rt.recv_until([&](const json& j) {
        return j["id"] == sub_id && j["t"] == "event" && j["event"]["method"] == "input";
    }, &before_end);
    json cancel = read_fixture("messages/cancel.json")["message"];
    cancel["id"] = sub_id;
    rt.send(cancel);
    json ended = rt.recv_until([&](const json& j) { return j["id"] == sub_id && j["t"] != "event"; }, &before_end);
    EXPECT_EQ(ended["t"], "end");
    rt.send({{"t", "cancel"}, {"id", sub_id}});  // already answered: nothing is sent
    EXPECT_EQ(rt.call("cancelRun", {thread, run})["t"], "result");
    std::vector<json> seen;
    json cancelled = rt.recv_until(
        [&](const json& j) { return j["id"] == watch_id && j["event"]["run"]["status"] == "cancelled"; }, &seen);
    EXPECT_FALSE(cancelled.is_discarded());
    for (const json& j : seen) EXPECT_NE(j["id"], sub_id) << "an event after the stream was cancelled";
    json disposed = rt.request({{"t", "dispose"}, {"handle", rt.handle}});
    (void)disposed;
}

TEST_F(Conformance, RunsLeftRunningByAStoppedRuntimeBecomeFailed) {
    std::string thread, run;
    {
        RuntimeProcess rt;
        rt.recv();
        rt.open(ws, store);
        thread = new_thread(rt);
        run = start(rt, thread, "/tool write_file {\"path\":\"x.txt\",\"content\":\"x\"}");
        rt.recv_until([&](const json&) { return false; }, nullptr, std::chrono::milliseconds(300));
        rt.kill_hard();
    }
    RuntimeProcess again;
    again.recv();
    again.open(ws, store);
    json r = again.call("getRun", {thread, run});
    EXPECT_EQ(r["value"]["status"], "failed");
    EXPECT_EQ(r["value"]["error"]["retryable"], true);
    Followed f = follow(again, thread, run);
    EXPECT_EQ(f.closing["t"], "end");
    EXPECT_EQ(f.events.back()["params"]["data"]["event"], "failed");
    EXPECT_EQ(again.call("getThread", {thread})["value"]["status"], "error");
    // The thread takes new runs again.
    EXPECT_EQ(again.call("startRun", {thread, {{"text", "/reply hi"}, {"model", "scripted"}}})["t"], "result");
}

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

    rt.send_raw("not json\n[1,2]\n{\"t\":5}\n\n");
    rt.send_raw(std::string(17 * 1024 * 1024, 'x') + "\n");  // over the line bound: dropped
    rt.send({{"t", "host.token"}, {"id", 999}, {"token", "stray"}});
    json still = rt.call("listThreads", {json::object()});
    EXPECT_EQ(still["t"], "result");
}

TEST_F(Conformance, ExitsAtEndOfInputAndWhenTheParentDies) {
    {
        RuntimeProcess rt;
        rt.recv();
        rt.close_input();
        EXPECT_EQ(rt.wait_exit(std::chrono::seconds(5)), 0);
    }
    // A middle process starts the runtime and dies once it is ready; the runtime must end by itself.
    int out[2], ctl[2];
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ctl, O_CLOEXEC), 0);
    pid_t middle = fork();
    if (middle == 0) {
        close(ctl[1]);
        pid_t rt = fork();
        if (rt == 0) {
            int in[2];
            if (pipe(in) != 0) _exit(1);
            dup2(in[0], 0);  // the write end stays open in the runtime itself: no end of input
            dup2(out[1], 1);
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 2);
            const char* argv[] = {RUNTIME_EXE, "agent", "serve", "--stdio", nullptr};
            execv(RUNTIME_EXE, const_cast<char* const*>(argv));
            _exit(127);
        }
        char c;
        while (read(ctl[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(out[1]);
    close(ctl[0]);
    std::string got;
    char buf[4096];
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
    read_some(std::chrono::steady_clock::now() + std::chrono::seconds(10));
    EXPECT_NE(got.find("\"ready\""), std::string::npos);
    close(ctl[1]);  // the middle process exits
    int status;
    waitpid(middle, &status, 0);
    bool eof = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!eof && std::chrono::steady_clock::now() < deadline) eof = read_some(deadline);
    close(out[0]);
    EXPECT_TRUE(eof) << "the runtime outlived its parent";
}

}  // namespace
