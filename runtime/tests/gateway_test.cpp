// The agent loop against a model gateway on 127.0.0.1: streamed chat completions with tool calls,
// the bearer token from the host's answers to token requests, a 401 asking once more.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "harness.h"

using namespace rt_test;

namespace {

// Scripts a model gateway inside the test program and checks the runtime against it from both
// sides. FakeGateway answers connections one at a time on its own thread, taking the next scripted
// answer for each request and recording the request first. The test thread plays the host: it
// reads one message, opens the runtime on the gateway's port, creates a thread, starts a run,
// subscribes to it and answers token requests from the same message stream. The checks then
// compare the recorded requests, the run's events and what the runtime stored.
struct Seen {
    // The header's value with its scheme, such as "Bearer tok-1"; empty when the request had no
    // such header.
    std::string authorization;
    // Stays null when the connection ended before the request's headers did.
    json body;
};

class FakeGateway {
public:
    // The answers go out in the order given, one for each connection. The socket listens before
    // the constructor returns, so a client may connect at once: its connection waits in the
    // backlog until the thread accepts it.
    explicit FakeGateway(std::deque<std::string> answers) : m_answers(std::move(answers)) {
        m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in `addr` is still zero, so the system picks a free one; getsockname() below
        // reads back which. Tests running side by side therefore do not collide.
        bind(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(m_fd, 8);
        socklen_t len = sizeof addr;
        getsockname(m_fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port = ntohs(addr.sin_port);
        m_thread = std::thread([this] { serve(); });
    }
    // release() comes first because the thread may be waiting at a hold, where closing the socket
    // would not wake it. The shutdown then makes a blocked accept fail, which is the thread's way
    // out of its loop, and only then can the join return. The tests declare the gateway before the
    // RuntimeProcess, so the gateway is destroyed last and outlives its client.
    ~FakeGateway() {
        release();
        shutdown(m_fd, SHUT_RDWR);
        close(m_fd);
        m_thread.join();
    }
    // Returns a copy taken under the lock, since the serving thread may still append while the
    // test reads.
    std::vector<Seen> seen() {
        std::lock_guard lock(m_mutex);
        return m_seen;
    }
    int port = 0;
    // An answer holding kHold is written up to it; the rest waits for release().
    static constexpr const char* kHold = "<hold>";
    // Works once for the whole object: the flag is never set back, so a later answer with a hold
    // passes straight through. Setting it under the mutex means a thread about to wait cannot miss
    // the wake-up.
    void release() {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_release.notify_all();
    }

    enum class End { Done, Cut };
    // A streamed answer; `Cut` ends the body cleanly (the connection closed in order) before its
    // "[DONE]" line, as a gateway or a proxy that gives up does.
    static std::string sse(const std::vector<json>& chunks, End end = End::Done) {
        // Each chunk becomes one event. dump() without an indent writes no line breaks, so a chunk
        // stays on its single "data:" line and the blank line after it ends the event.
        std::string body;
        for (const json& c : chunks) body += "data: " + c.dump() + "\n\n";
        if (end == End::Done) body += "data: [DONE]\n\n";
        // There is no Content-Length: the body ends where the connection closes. That is why a
        // `Cut` answer is still a complete HTTP response, and only the absent "[DONE]" tells it
        // from a finished one.
        return "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\n" + body;
    }

private:
    // Handles one request per connection and one connection at a time, so requests are recorded in
    // the order they are served. An answer that is held keeps every later connection waiting too.
    void serve() {
        for (;;) {
            int c = accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            std::string req;
            char buf[65536];
            // `npos` means the headers have not ended yet; `want` is the body length they announce
            // and means nothing before that.
            size_t header_end = std::string::npos;
            size_t want = 0;
            for (;;) {
                ssize_t n = read(c, buf, sizeof buf);
                // A client that closes early, or a read error, only ends the reading: what came so
                // far is still recorded and uses up an answer.
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
                // Searches all the bytes so far, not just the new ones, because the blank line may
                // be split over two reads. Once it is found, the length is not looked up again.
                if (header_end == std::string::npos && (header_end = req.find("\r\n\r\n")) != std::string::npos) {
                    // The name is matched with exactly this spelling, and 16 is its length with
                    // the colon and space. Without it `want` is 0, and reading stops as soon as
                    // the headers are in.
                    size_t cl = req.find("Content-Length: ");
                    want = cl == std::string::npos ? 0 : std::stoul(req.substr(cl + 16));
                }
                // The 4 is the blank line's own bytes: with headers ending at 200 and a body of
                // 50, the request is whole at 254 bytes.
                if (header_end != std::string::npos && req.size() >= header_end + 4 + want) break;
            }
            Seen s;
            size_t auth = req.find("Authorization: ");
            // 15 is the length of "Authorization: ". The value runs from there to the line's end:
            // a line of 27 bytes, "Authorization: Bearer tok-1", gives the 12 bytes "Bearer
            // tok-1".
            if (auth != std::string::npos) s.authorization = req.substr(auth + 15, req.find("\r\n", auth) - auth - 15);
            if (header_end != std::string::npos) s.body = vantorelle::parse_json(req.substr(header_end + 4));
            std::string answer;
            {
                std::lock_guard lock(m_mutex);
                // Recorded before a byte of the answer is written, so a test that has seen the
                // answer's effect also finds the request in seen().
                m_seen.push_back(s);
                // With the script used up, an extra request gets a 500 instead of a hang, and it
                // still counts in seen(), where the tests check the number of requests.
                answer = m_answers.empty() ? "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n" : m_answers.front();
                if (!m_answers.empty()) m_answers.pop_front();
            }
            // The part before the marker goes out now, without the lock. The wait gives up the
            // mutex while it sleeps, so seen() and release() still work, and its condition lets it
            // pass at once if release() came earlier. The erase drops the sent part and the
            // marker, leaving the rest for the write below. Only the first marker in an answer is
            // honoured.
            if (auto hold = answer.find(kHold); hold != std::string::npos) {
                write(c, answer.data(), hold);
                std::unique_lock lock(m_mutex);
                m_release.wait(lock, [this] { return m_released; });
                answer.erase(0, hold + std::strlen(kHold));
            }
            write(c, answer.data(), answer.size());
            // For a streamed answer this close is what ends the body.
            close(c);
        }
    }
    int m_fd = -1;
    std::thread m_thread;
    // Guards m_released, m_answers and m_seen, which the serving thread and the test thread share
    // once the thread runs.
    std::mutex m_mutex;
    std::condition_variable m_release;
    bool m_released = false;
    std::deque<std::string> m_answers;
    std::vector<Seen> m_seen;
};

// Gives each test a directory of its own, with the workspace in it and the database beside the
// workspace, so no thread or file carries over from one test to the next.
class Gateway : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir();
        ws = dir + "/ws";
        mkdir(ws.c_str(), 0755);
        // The stream is a temporary, so the file is flushed and closed when this statement ends,
        // before a runtime can read it. The first test expects exactly this text back from the
        // tool.
        std::ofstream(ws + "/notes.txt") << "first line\n";
    }
    // Runs after the test's body has returned, so its RuntimeProcess and gateway are already
    // destroyed when the files go.
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }
    std::string dir, ws;
};

// Answers each token request with the next token of `tokens`, until the run ends.
json run_to_end(RuntimeProcess& rt, const std::string& thread, const std::string& run, std::vector<json> tokens,
                std::vector<json>& events, int& token_requests) {
    // The run's events and its end carry this id, which is how they are told from other messages
    // in the same stream. The result is the first message with this id that is not an event:
    // normally "end", otherwise whatever came in its place, or the discarded value if recv() had
    // nothing to give.
    int64_t id = rt.next_id();
    rt.send({{"t", "subscribe"}, {"id", id}, {"handle", rt.handle}, {"run", {{"id", run}, {"threadId", thread}}}});
    for (;;) {
        json j = rt.recv();
        if (j.is_discarded()) return j;
        if (j["t"] == "host.token-request") {
            // The caller's counter is also the index, so it must start at 0. Past the list the
            // answer is null: with one token given, a second request gets none.
            json token = token_requests < static_cast<int>(tokens.size()) ? tokens[token_requests] : json(nullptr);
            ++token_requests;
            rt.send({{"id", j["id"]}, {"t", "host.token"}, {"token", token}});
            continue;
        }
        // `j` is not const, so a message without an id reads as null here and is skipped.
        if (j["id"] != id) continue;
        if (j["t"] == "event") {
            events.push_back(j["event"]);
            continue;
        }
        return j;
    }
}

TEST_F(Gateway, ToolCallsAndTokensFollowTheGatewayAndTheHost) {
    // The call's arguments are cut in the middle of their JSON: `{"path":` here and `"notes.txt"}`
    // in the next chunk. The second piece has neither id nor name, so only the index 0 ties it to
    // this call.
    json tool_chunk1 = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", 0}, {"id", "call_a"}, {"type", "function"},
                          {"function", {{"name", "read_file"}, {"arguments", "{\"path\":"}}}}}}}}}}}};
    json tool_chunk2 = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", 0}, {"function", {{"arguments", "\"notes.txt\"}"}}}}}}}}}}}};
    json text1 = {{"choices", {{{"index", 0}, {"delta", {{"content", "All "}}}}}}};
    json text2 = {{"choices", {{{"index", 0}, {"delta", {{"content", "done"}}}}}}, {"usage", {{"prompt_tokens", 12}, {"completion_tokens", 2}}}};
    // Three answers for three requests: the first token is refused, the repeated request gets the
    // tool call, and the request carrying the tool's result gets the text. The 401's length of 25
    // is the exact size of its JSON body.
    FakeGateway gw({"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 25\r\nConnection: close\r\n\r\n{\"message\":\"token stale\"}",
                    FakeGateway::sse({tool_chunk1, tool_chunk2}), FakeGateway::sse({text1, text2})});
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, dir + "/agent.db", "http://127.0.0.1:" + std::to_string(gw.port));
    std::string thread = rt.call("createThread", {{{"workspace", {{"cwd", ws}}}}})["value"]["id"];
    json started = rt.call("startRun", {thread, {{"text", "read the notes"}, {"model", "gw-model"}, {"hitl", "never"}}});
    ASSERT_EQ(started["t"], "result") << started.dump();
    std::vector<json> events;
    int token_requests = 0;
    json end = run_to_end(rt, thread, started["value"]["id"], {"tok-1", "tok-2"}, events, token_requests);
    EXPECT_EQ(end["t"], "end");
    EXPECT_EQ(token_requests, 2);  // the first, and once more after the 401; then reused
    auto seen = gw.seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].authorization, "Bearer tok-1");
    EXPECT_EQ(seen[1].authorization, "Bearer tok-2");
    EXPECT_EQ(seen[2].authorization, "Bearer tok-2");
    EXPECT_EQ(seen[1].body["model"], "gw-model");
    EXPECT_EQ(seen[1].body["stream"], true);
    EXPECT_FALSE(seen[1].body["tools"].empty());
    // The last request must replay the exchange: the model's call at 2, after two earlier
    // messages, then the tool's result at 3, tied to it by the id "call_a".
    const json& convo = seen[2].body["messages"];
    ASSERT_GE(convo.size(), 4u);
    EXPECT_EQ(convo[2]["tool_calls"][0]["function"]["name"], "read_file");
    EXPECT_EQ(convo[3]["role"], "tool");
    EXPECT_EQ(convo[3]["tool_call_id"], "call_a");
    EXPECT_EQ(convo[3]["content"], "first line\n");
    EXPECT_EQ(events.back()["params"]["data"]["event"], "completed");
    // The transcript keeps the call with the file's text, then the answer.
    json transcript = rt.call("getMessages", json::array({thread}));
    ASSERT_EQ(transcript["t"], "result") << transcript.dump();
    const json& messages = transcript["value"]["items"];
    ASSERT_TRUE(messages.is_array() && !messages.empty()) << transcript.dump();
    // Looks through the parts of all messages, so the check does not depend on where the call is
    // stored.
    bool called = false;
    for (const json& m : messages)
        for (const json& p : m["parts"])
            called = called || (p["type"] == "tool-invocation" && p["toolName"] == "read_file" &&
                                p["output"] == "first line\n" && p["state"] == "completed");
    EXPECT_TRUE(called) << transcript.dump();
    EXPECT_EQ(messages.back()["role"], "ai");
    // The two deltas "All " and "done" are stored as one text.
    EXPECT_EQ(messages.back()["parts"][0]["text"], "All done");
}

TEST_F(Gateway, NoTokenFailsTheRunAsAnAuthenticationError) {
    // No answers are scripted because no request should come; one that did would get a 500 and
    // show up in seen().
    FakeGateway gw({});
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, dir + "/agent.db", "http://127.0.0.1:" + std::to_string(gw.port));
    std::string thread = rt.call("createThread", {{{"workspace", {{"cwd", ws}}}}})["value"]["id"];
    std::string run = rt.call("startRun", {thread, {{"text", "hi"}}})["value"]["id"];
    std::vector<json> events;
    int token_requests = 0;
    // The host's answer is null. One request in total means the runtime takes that as final and
    // does not ask again.
    run_to_end(rt, thread, run, {nullptr}, events, token_requests);
    EXPECT_EQ(token_requests, 1);
    EXPECT_TRUE(gw.seen().empty());
    // Without this flag the loop would pass when no error event came at all.
    bool saw = false;
    for (const json& e : events)
        if (e["method"] == "errors") {
            saw = true;
            EXPECT_EQ(e["params"]["data"]["code"], "authentication_failed");
        }
    EXPECT_TRUE(saw);
    EXPECT_EQ(rt.call("getRun", {thread, run})["value"]["status"], "failed");
}

// The model's words reach the run's subscribers while the gateway is still streaming, and a cancel
// ends the run at once, not when the gateway's stream would end.
TEST_F(Gateway, DeltasArriveAsTheyAreStreamedAndACancelEndsAStreamingTurnAtOnce) {
    json text = {{"choices", {{{"index", 0}, {"delta", {{"content", "Thinking"}}}}}}};
    // The first event is complete, blank line included, before the hold, so a client can act on it
    // while the rest of the body is still to come.
    std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nConnection: close\r\n\r\ndata: " + text.dump() +
                         "\n\n" + FakeGateway::kHold + "data: [DONE]\n\n";
    FakeGateway gw({answer});
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, dir + "/agent.db", "http://127.0.0.1:" + std::to_string(gw.port));
    std::string thread = rt.call("createThread", {{{"workspace", {{"cwd", ws}}}}})["value"]["id"];
    std::string run = rt.call("startRun", {thread, {{"text", "think"}, {"model", "gw-model"}}})["value"]["id"];
    int64_t id = rt.next_id();
    rt.send({{"t", "subscribe"}, {"id", id}, {"handle", rt.handle}, {"run", {{"id", run}, {"threadId", thread}}}});
    bool streamed = false;
    // Token requests are answered here because run_to_end() returns only when the run is over, and
    // this test must act in the middle of it.
    while (!streamed) {
        json j = rt.recv();
        ASSERT_FALSE(j.is_discarded()) << "no delta while the gateway held its stream";
        if (j["t"] == "host.token-request") {
            rt.send({{"id", j["id"]}, {"t", "host.token"}, {"token", "tok"}});
            continue;
        }
        ASSERT_NE(j["t"], "end") << j.dump();
        if (j["id"] == id && j["t"] == "event") {
            const json& d = j["event"]["params"]["data"];
            // The order of the two tests matters: `d` is const, and reading a "delta" that is not
            // there would be undefined, so the event's name is checked first.
            streamed = d.value("event", "") == "content-block-delta" && d["delta"].value("text", "") == "Thinking";
        }
    }
    // The gateway holds its stream until the test ends: only the cancel ends the run within the guard.
    EXPECT_EQ(rt.call("cancelRun", {thread, run})["t"], "result");
    // Keeps just the latest event's name, so after "end" it holds the one the run finished with.
    std::string last;
    for (;;) {
        json j = rt.recv();
        ASSERT_FALSE(j.is_discarded()) << "the run did not end while the gateway held its stream";
        if (j["id"] != id) continue;
        if (j["t"] == "end") break;
        if (j["t"] == "event") last = event_of(j["event"]);
    }
    EXPECT_EQ(last, "cancelled");
    EXPECT_EQ(rt.call("getRun", {thread, run})["value"]["status"], "cancelled");
}

// A body that ends without its end marker is an answer cut off, not a finished one: the turn
// fails with an error that may be tried again, and the text that came is kept, marked as cut off.
TEST_F(Gateway, AStreamThatEndsBeforeItsEndMarkerFailsTheTurnAndKeepsItsTextAsCutOff) {
    json text1 = {{"choices", {{{"index", 0}, {"delta", {{"content", "Half an "}}}}}}};
    json text2 = {{"choices", {{{"index", 0}, {"delta", {{"content", "answer"}}}}}}};
    // The arguments stop inside a string, `{"path":"x`, so they are not valid JSON. If the runtime
    // ran the call with what it had, a file "x" could appear in the workspace, which is checked
    // below.
    json call = {{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", 0}, {"id", "call_a"}, {"type", "function"},
                  {"function", {{"name", "write_file"}, {"arguments", "{\"path\":\"x"}}}}}}}}}}}};
    FakeGateway gw({FakeGateway::sse({text1, text2, call}, FakeGateway::End::Cut)});
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, dir + "/agent.db", "http://127.0.0.1:" + std::to_string(gw.port));
    std::string thread = rt.call("createThread", {{{"workspace", {{"cwd", ws}}}}})["value"]["id"];
    json started = rt.call("startRun", {thread, {{"text", "answer me"}, {"model", "gw-model"}, {"hitl", "never"}}});
    ASSERT_EQ(started["t"], "result") << started.dump();
    std::string run = started["value"]["id"];
    std::vector<json> events;
    int token_requests = 0;
    json end = run_to_end(rt, thread, run, {"tok"}, events, token_requests);
    ASSERT_EQ(end["t"], "end") << end.dump();
    EXPECT_EQ(gw.seen().size(), 1u) << "a cut answer's tool call never runs, and nothing more is asked";
    EXPECT_FALSE(std::filesystem::exists(ws + "/x"));
    // Stays null if no error event came, so the checks on its code and message fail in that case.
    json error;
    std::string last;
    for (const json& e : events) {
        if (e["method"] == "errors") error = e["params"]["data"];
        last = event_of(e);
    }
    EXPECT_EQ(last, "failed");
    EXPECT_EQ(error["code"], "network_error") << error.dump();
    EXPECT_EQ(error["retryable"], true);
    EXPECT_EQ(error["message"], "The model's answer was cut off before it ended. Try again.");
    json info = rt.call("getRun", {thread, run})["value"];
    EXPECT_EQ(info["status"], "failed");
    json stored = rt.call("getTranscript", {thread})["value"]["messages"];
    // One message from before the answer, then the text that came, then the error as a record of
    // its own.
    ASSERT_EQ(stored.size(), 3u) << stored.dump();
    EXPECT_EQ(stored[1]["role"], "ai");
    EXPECT_EQ(stored[1]["content"], "Half an answer");
    EXPECT_EQ(stored[1]["cutOff"], true);
    // The text is kept without the half call, so the stored thread has no call that lacks a
    // result.
    EXPECT_FALSE(stored[1].contains("tool_calls"));
    EXPECT_EQ(stored[2]["kind"], "run_error");
    EXPECT_EQ(stored[2]["content"][0]["retryable"], true);
}

// A summary cut off the same way is no summary: compaction fails and keeps nothing.
TEST_F(Gateway, ASummaryThatEndsBeforeItsEndMarkerIsNotKept) {
    json text = {{"choices", {{{"index", 0}, {"delta", {{"content", "The user asked for"}}}}}}};
    FakeGateway gw({FakeGateway::sse({text}, FakeGateway::End::Cut)});
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, dir + "/agent.db", "http://127.0.0.1:" + std::to_string(gw.port));
    std::string thread = rt.call("createThread", {{{"workspace", {{"cwd", ws}}}}})["value"]["id"];
    // These runs only fill the thread with something to compact. They do not reach the gateway:
    // its single answer is still there for the summary, and one request is counted at the end.
    for (const char* reply : {"/reply one", "/reply two", "/reply three"}) {
        json started = rt.call("startRun", {thread, {{"text", reply}, {"model", "scripted"}}});
        ASSERT_EQ(started["t"], "result") << started.dump();
        std::vector<json> events;
        int token_requests = 0;
        ASSERT_EQ(run_to_end(rt, thread, started["value"]["id"], {}, events, token_requests)["t"], "end");
    }
    // Sent by hand because a token request can arrive before the answer, and the host has to reply
    // to it for the compaction to go on.
    const int64_t id = rt.next_id();
    rt.send({{"t", "call"}, {"id", id}, {"handle", rt.handle}, {"method", "compactThread"},
             {"args", {thread, {{"model", "gw-model"}}}}});
    json answer;
    for (;;) {
        answer = rt.recv(vantorelle::test_support::kPatience);
        ASSERT_FALSE(answer.is_discarded()) << "no answer to compactThread within the guard";
        if (answer["t"] == "host.token-request") {
            rt.send({{"id", answer["id"]}, {"t", "host.token"}, {"token", "tok"}});
            continue;
        }
        if (answer["id"] == id) break;
    }
    ASSERT_EQ(answer["t"], "error") << answer.dump();
    EXPECT_EQ(answer["error"]["name"], "NetworkError");
    EXPECT_EQ(answer["error"]["retryable"], true);
    // The one request shows that compaction did reach the gateway, and that the cut answer was not
    // retried on its own.
    EXPECT_EQ(gw.seen().size(), 1u);
    json transcript = rt.call("getTranscript", {thread});
    ASSERT_EQ(transcript["t"], "result") << transcript.dump().substr(0, 500);
    // Two messages for each of the three replies, just as before the compaction.
    EXPECT_EQ(transcript["value"]["messages"].size(), 6u);
    for (const json& m : transcript["value"]["messages"]) EXPECT_NE(m.value("kind", ""), "summary");
}

// The bytes of the images in one request: the decoded size and the first byte after the PNG
// signature (the test server's mark) of each image part, in order.
struct GivenImage {
    size_t bytes;
    // From 0 to 255 for a real image; -1 stands for data that could not be read and so matches no
    // expected mark.
    int mark;
};
std::vector<GivenImage> images_in(const json& messages) {
    std::vector<GivenImage> out;
    for (const json& m : messages)
        for (const json& part : m["content"].is_array() ? m["content"] : json::array()) {
            if (part["type"] != "image_url") continue;
            // The image is a data URL whose base64 text follows the first comma. With no comma,
            // find() gives npos, npos + 1 wraps to 0 and the whole string is decoded.
            const std::string url = part["image_url"]["url"];
            auto data = vantorelle::base64_decode(url.substr(url.find(',') + 1));
            // Nine bytes are the least that hold the eight of the signature and the mark. A
            // shorter or undecodable image still gets an entry, so it spoils the comparison
            // instead of vanishing from it.
            if (!data || data->size() < 9) {
                out.push_back({0, -1});
                continue;
            }
            // The cast keeps a mark of 0x80 or more from turning negative where char is signed.
            out.push_back({data->size(), static_cast<unsigned char>((*data)[8])});
        }
    return out;
}

// A tool server that answers large screenshots, and images whose bytes are not their type: the
// images of one model request take at most 10 MiB, the newest first, and the mislabelled ones
// are notes, never images.
TEST_F(Gateway, ToolImagesReachTheModelWithinTenMiBTheNewestFirstAndOnlyAsWhatTheirBytesAre) {
    const std::string servers = std::string(PROTOCOL_DIR) + "/../../tools/dev-service/mcp";
    std::filesystem::create_directories(ws + "/.vantorelle");
    std::ofstream(ws + "/.vantorelle/mcp.json")
        << json{{"mcpServers", {{"shots", {{"command", "node"}, {"args", {servers + "/stdio-server.mjs", "--screenshots"}}}}}}}.dump();
    // The turn goes into both the call's id and the mark, so each call is distinct and its images
    // can be recognised later: turn 1 gives marks 0x10 and 0x11, turn 2 gives 0x20 and 0x21.
    auto call = [](int turn) {
        json args = {{"count", 2}, {"megabytes", 4}, {"mark", turn}, {"mislabelled", true}};
        return json{{"choices", {{{"index", 0}, {"delta", {{"tool_calls", {{{"index", 0}, {"id", "call_" + std::to_string(turn)},
                      {"type", "function"}, {"function", {{"name", "mcp__shots__screenshots"}, {"arguments", args.dump()}}}}}}}}}}}};
    };
    json done = {{"choices", {{{"index", 0}, {"delta", {{"content", "Seen them."}}}}}}};
    // Four answers make four requests. The first has no images yet; each of the others follows one
    // more call, and those three are the cases below.
    FakeGateway gw({FakeGateway::sse({call(1)}), FakeGateway::sse({call(2)}), FakeGateway::sse({call(3)}), FakeGateway::sse({done})});
    RuntimeProcess rt;
    rt.recv();
    rt.open(ws, dir + "/agent.db", "http://127.0.0.1:" + std::to_string(gw.port));
    ASSERT_EQ(rt.call("trustMcpWorkspace", json::array())["t"], "result");
    std::string thread = rt.call("createThread", {{{"workspace", {{"cwd", ws}}}}})["value"]["id"];
    json started = rt.call("startRun", {thread, {{"text", "take screenshots"}, {"model", "gw-model"}, {"hitl", "never"}}});
    ASSERT_EQ(started["t"], "result") << started.dump();
    std::vector<json> events;
    int token_requests = 0;
    json end = run_to_end(rt, thread, started["value"]["id"], {"tok"}, events, token_requests);
    ASSERT_EQ(end["t"], "end") << end.dump();
    EXPECT_EQ(event_of(events.back()), "completed");
    auto seen = gw.seen();
    ASSERT_EQ(seen.size(), 4u);

    // The signature and 4 MiB, 4,194,312 bytes. Two take 8,388,624 of the 10,485,760 allowed; a
    // third would bring it to 12,582,936, so two is the most that fit.
    constexpr size_t kShot = 8 + 4 * 1024 * 1024;
    struct Case {
        // Index into seen(), which is also the number of calls already answered by then.
        size_t request;
        std::vector<int> marks;  // the images given, in the request's order
        int left_out;            // notes of images left out for the budget
    } cases[] = {
        {1, {0x10, 0x11}, 0},      // after the first call: both of its screenshots (8 MiB)
        {2, {0x20, 0x21}, 2},      // 16 MiB in all: the second call's, the first call's left out
        {3, {0x30, 0x31}, 4},      // the newest two only
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const json& messages = seen[c.request].body["messages"];
        std::vector<int> marks;
        size_t total = 0;
        for (const GivenImage& image : images_in(messages)) {
            marks.push_back(image.mark);
            total += image.bytes;
            EXPECT_EQ(image.bytes, kShot);
        }
        EXPECT_EQ(marks, c.marks);
        EXPECT_LE(total, 10u * 1024 * 1024);
        const std::string text = messages.dump();
        int left_out = 0;
        // Counts the notes in the whole request as text. Each search starts one past the last
        // match, so the same note is not counted twice.
        for (size_t at = text.find("was left out: the images of one request"); at != std::string::npos;
             at = text.find("was left out: the images of one request", at + 1))
            ++left_out;
        EXPECT_EQ(left_out, c.left_out);
        // What the server called a PNG or a WebP without the bytes of one is a note of the tool's text.
        EXPECT_NE(text.find("[image: image/png, 64 bytes, not shown: its bytes are not a PNG image]"), std::string::npos);
        EXPECT_NE(text.find("[image: image/webp, 64 bytes, not shown: its bytes are not a WebP image]"), std::string::npos);
    }
    // Only the screenshots were kept with the tool messages, not the mislabelled images.
    int kept = 0;
    json transcript = rt.call("getTranscript", {thread});
    ASSERT_EQ(transcript["t"], "result") << transcript.dump().substr(0, 500);
    for (const json& m : transcript["value"]["messages"])
        if (m["role"] == "tool" && m.contains("attachmentIds")) kept += static_cast<int>(m["attachmentIds"].size());
    // Two screenshots from each of three calls. The ones left out of later requests are among
    // them: the size limit shapes what is sent, not what is stored.
    EXPECT_EQ(kept, 6);
}

}  // namespace
