// The runtime against the dev service's scripted model gateway: what reaches the model (the
// folder's AGENTS.md, images, the chosen effort and limits, summaries) as the gateway records it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <fstream>

#include "base/base64.h"
#include "dev_service_process.h"
#include "harness.h"
#include "platform/process.h"

using namespace rt_test;

namespace {

// The dev service on a free port, with a gateway that takes any bearer token; it ends with this
// test program (its standard input closes). Its test routes answer JSON.
struct DevService {
    // The static is made on the first call and shared by the tests of this program, so requests
    // recorded by one test are still there for the next until they are deleted.
    static DevService& get() {
        static DevService service{shared_dev_service({"--gateway-open"})};
        return service;
    }
    // Must stay ahead of origin and test_url: members are initialised in the order they are
    // declared, and both of those read from it.
    DevServiceProcess& process;
    std::string origin = process.origin;
    std::string test_url = process.ready()["testUrl"];

    json get(const std::string& path) { return request("GET", path); }
    json del(const std::string& path) { return request("DELETE", path); }
    json post(const std::string& path, const json& body) { return request("POST", path, vantorelle::dump_json(body)); }
    json request(const char* method, const std::string& path, const std::string& sent = "") {
        return http_request(test_url + path, method, sent).parsed();
    }
};

// Reads the runtime's lines, answering its token requests as the host does, until `done` takes
// one (answers it, or a discarded value when the runtime went quiet).
json answering_tokens(RuntimeProcess& rt, const std::function<bool(const json&)>& done) {
    for (;;) {
        json j = rt.recv();
        // Ends the loop when nothing more arrives; callers must be ready for a discarded value.
        if (j.is_discarded()) return j;
        if (j["t"] == "host.token-request") {
            // The reply carries the id of the request it answers. Any token would do, since the
            // gateway was started open. Token requests are not shown to `done`.
            rt.send({{"id", j["id"]}, {"t", "host.token"}, {"token", "dev-token"}});
            continue;
        }
        if (done(j)) return j;
    }
}

// Follows a run to its end; answers its last event.
json run_to_end(RuntimeProcess& rt, const std::string& thread, const std::string& run) {
    // The id is taken before subscribing, so the messages of this subscription can be told from
    // others on the same connection.
    int64_t id = rt.next_id();
    rt.send({{"t", "subscribe"}, {"id", id}, {"handle", rt.handle}, {"run", {{"id", run}, {"threadId", thread}}}});
    json last;
    // Each event replaces the one before, and the first message with this id that is not an event
    // ends the wait without being kept. If no event came at all, the answer is null.
    answering_tokens(rt, [&](const json& j) {
        if (j["id"] != id) return false;
        if (j["t"] != "event") return true;
        last = j["event"];
        return false;
    });
    return last;
}

// A call whose work asks the host for a token on the way (compaction).
json call_answering_tokens(RuntimeProcess& rt, const std::string& method, const json& args) {
    int64_t id = rt.next_id();
    rt.send({{"t", "call"}, {"id", id}, {"handle", rt.handle}, {"method", method}, {"args", args}});
    // Messages without an id, or with the id of something else, are read and passed over until the
    // reply to this call arrives.
    return answering_tokens(rt, [&](const json& j) { return j.contains("id") && j["id"] == id; });
}

// Message content is either a plain string or a list of parts. The text parts are joined with
// nothing between them, other parts are skipped, and content of another kind gives an empty
// string.
std::string text_of(const json& content) {
    if (content.is_string()) return content;
    std::string out;
    if (content.is_array())
        for (const json& part : content)
            if (part.value("type", "") == "text") out += part.value("text", "");
    return out;
}

// Each test gets its own folder, database, thread and runtime process, while the dev service
// behind them is shared. A test that makes several runs clears the recorded requests between them,
// so that its counts and indexes refer to the latest run.
class DevGateway : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir();
        ws = dir + "/ws";
        mkdir(ws.c_str(), 0755);
        // The stream is a temporary, so the file is written and closed by the end of this
        // statement, before the runtime opens the folder.
        std::ofstream(ws + "/AGENTS.md") << "# Agents\nAlways answer in haiku.\n";
        DevService::get().del("gateway/requests");
        // Takes the runtime's first message off the line before the folder is opened.
        rt.recv();
        rt.open(ws, dir + "/agent.db", DevService::get().origin);
        thread = rt.call("createThread", {{{"workspace", {{"cwd", ws}}}}})["value"]["id"];
    }
    void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

    // Starts a run in the test's thread and returns only when its event stream has ended, so
    // last_event and the gateway's records can be checked straight away.
    std::string run(json options) {
        json r = rt.call("startRun", {thread, options});
        EXPECT_EQ(r["t"], "result") << r.dump();
        std::string id = r["value"].value("id", "");
        last_event = run_to_end(rt, thread, id);
        return id;
    }
    // Answers what the gateway has recorded since the last delete, oldest first.
    json requests() { return DevService::get().get("gateway/requests")["requests"]; }

    std::string dir, ws, thread;
    json last_event;
    RuntimeProcess rt;
};

TEST_F(DevGateway, TheModelGetsAgentsMdTheChosenEffortAndLimits) {
    // The word after SCRIPT: in the input picks the scripted answer the gateway gives. The token
    // limit is set in the model's metadata and must arrive as max_tokens in the request.
    run({{"input", "SCRIPT:hello"},
         {"options", {{"model", {{"id", "gw-model"}, {"effort", "high"}, {"metadata", {{"maxTokens", 1234}}}}}}}});
    EXPECT_EQ(last_event["params"]["data"]["event"], "completed");
    json seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["model"], "gw-model");
    EXPECT_EQ(seen[0]["reasoning_effort"], "high");
    EXPECT_EQ(seen[0]["max_tokens"], 1234);
    const json& system = seen[0]["messages"][0];
    EXPECT_EQ(system["role"], "system");
    EXPECT_NE(text_of(system["content"]).find("Always answer in haiku."), std::string::npos);
}

TEST_F(DevGateway, AttachmentsAndImagesReachTheModelAsImageParts) {
    std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "not really";
    json uploaded = rt.call("uploadAttachment",
                            {thread, {{"filename", "shot.png"}, {"mimeType", "image/png"}, {"data", vantorelle::base64_encode(png)}}});
    ASSERT_EQ(uploaded["t"], "result");
    // A text attachment is not an image part: its contents must turn up in the text of the user
    // message.
    json notes = rt.call("uploadAttachment", {thread, {{"filename", "notes.md"}, {"mimeType", "text/markdown"},
                                                       {"data", vantorelle::base64_encode("remember the milk")}}});
    std::string jpeg_url = "data:image/jpeg;base64," + vantorelle::base64_encode("\xff\xd8\xff jpeg");
    // Images come in two ways at once, as an uploaded attachment and as a data URL in the options,
    // along with a message id chosen by the caller.
    run({{"input", {{"text", "look SCRIPT:count-images"}, {"id", "msg-page-1"}}},
         {"options", {{"model", {{"id", "gw-model"}}}, {"images", {jpeg_url}}}},
         {"attachmentIds", {uploaded["value"]["id"], notes["value"]["id"]}}});
    json seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    const json& user = seen[0]["messages"][1];
    ASSERT_TRUE(user["content"].is_array()) << user.dump();
    std::vector<std::string> urls;
    for (const json& part : user["content"])
        if (part["type"] == "image_url") urls.push_back(part["image_url"]["url"]);
    // The uploaded image comes before the inline one. The notes file adds no URL, so there are two
    // and not three.
    ASSERT_EQ(urls.size(), 2u);
    EXPECT_EQ(urls[0], "data:image/png;base64," + vantorelle::base64_encode(png));
    EXPECT_EQ(urls[1], jpeg_url);
    EXPECT_NE(text_of(user["content"]).find("remember the milk"), std::string::npos);
    json answer = rt.call("getMessages", {thread, {{"limit", 1}}})["value"]["items"][0];
    EXPECT_EQ(answer["parts"][0]["text"], "The message holds 2 image(s): data:image/png, data:image/jpeg.") << answer.dump();
    // The transcript keeps the page's message id and both attachments.
    json human = rt.call("getTranscript", {thread, {{"limit", 2}}})["value"]["messages"][0];
    EXPECT_EQ(human["id"], "msg-page-1");
    // Two files were uploaded, yet three ids are kept: the image given as a data URL is listed as
    // an attachment as well.
    EXPECT_EQ(human["attachmentIds"].size(), 3u);

    // A model that takes no images gets the file names and a note instead.
    DevService::get().del("gateway/requests");
    // This run continues the same thread, so the earlier message with its two images is part of
    // the history sent to the text-only model.
    run({{"input", "again SCRIPT:count-images"},
         {"options", {{"model", {{"id", "text-only"}, {"metadata", {{"vision", false}}}}}}},
         {"attachmentIds", {uploaded["value"]["id"]}}});
    json plain = requests()[0]["messages"];
    std::string text = text_of(plain[plain.size() - 1]["content"]);
    // Looks through the whole history and not just the new message, since images from the earlier
    // turn must be withheld from this model too.
    for (const json& m : plain)
        for (const json& part : m["content"].is_array() ? m["content"] : json::array()) EXPECT_NE(part["type"], "image_url");
    EXPECT_NE(text.find("shot.png"), std::string::npos) << text;
    EXPECT_NE(text.find("does not take images"), std::string::npos) << text;
}

TEST_F(DevGateway, CompactionSummarisesThroughTheGatewayAndLaterTurnsGetTheSummary) {
    // Three finished turns leave something old enough to summarise and something recent to keep.
    for (const char* t : {"first question SCRIPT:hello", "second question SCRIPT:hello", "third question SCRIPT:hello"})
        run({{"input", t}, {"options", {{"model", {{"id", "gw-model"}}}}}});
    DevService::get().del("gateway/requests");
    json compacted = call_answering_tokens(rt, "compactThread", {thread});
    ASSERT_EQ(compacted["t"], "result") << compacted.dump();
    // The two messages are the first question and its answer; the later turns stay as they were.
    EXPECT_EQ(compacted["value"]["summarizedMessages"], 2);
    json seen = requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["purpose"], "compaction");
    // The text to be summarised follows the system message, at index 1.
    EXPECT_NE(text_of(seen[0]["messages"][1]["content"]).find("first question"), std::string::npos);

    DevService::get().del("gateway/requests");
    run({{"input", "fourth question SCRIPT:hello"}, {"options", {{"model", {{"id", "gw-model"}}}}}});
    // The summary takes the place of the first turn, so its question must be gone, while the
    // second question is still sent word for word.
    std::string conversation = requests()[0]["messages"].dump();
    EXPECT_NE(conversation.find("A summary of the conversation so far"), std::string::npos);
    EXPECT_EQ(conversation.find("first question"), std::string::npos);
    EXPECT_NE(conversation.find("second question"), std::string::npos);
}

TEST_F(DevGateway, TheModelIsOfferedTheFoldersMcpToolsAndGetsTheirAnswers) {
    mkdir((ws + "/.vantorelle").c_str(), 0755);
    std::ofstream(ws + "/.vantorelle/mcp.json")
        << json{{"mcpServers", {{"local", {{"command", "node"}, {"args", {std::string(DEV_SERVICE_DIR) + "/mcp/stdio-server.mjs"}}}}}}}.dump();
    // The folder's server list is written first, then trusted, and only then does a run start that
    // needs its tools.
    ASSERT_EQ(rt.call("trustMcpWorkspace", json::array())["t"], "result");
    // The script has two steps, one for each request to the model: first a tool call, then the
    // closing text.
    DevService::get().post("gateway/scripts",
                           {{"mcp-add", {{{"tool", "mcp__local__add"}, {"args", {{"a", 2}, {"b", 3}}}}, {{"text", "It is 5."}}}}});
    run({{"input", "add them SCRIPT:mcp-add"}, {"options", {{"model", {{"id", "gw-model"}}}, {"hitl", {{"tools", json::array()}}}}}});
    EXPECT_EQ(last_event["params"]["data"]["event"], "completed");
    json seen = requests();
    // The first request brings back the tool call and the second carries its result, so one tool
    // call makes two requests.
    ASSERT_EQ(seen.size(), 2u);
    // Tool names are built from the server's key in mcp.json and the tool's own name: "local" and
    // "add" give mcp__local__add. The echo tool is offered too, though the script never calls it.
    json offered = seen[0]["tools"];
    EXPECT_NE(std::find(offered.begin(), offered.end(), "mcp__local__add"), offered.end()) << offered.dump();
    EXPECT_NE(std::find(offered.begin(), offered.end(), "mcp__local__echo"), offered.end()) << offered.dump();
    // The result is the last message of the second request, and its text is the sum of 2 and 3
    // worked out by the server.
    const json& answer = seen[1]["messages"].back();
    EXPECT_EQ(answer["role"], "tool");
    EXPECT_EQ(text_of(answer["content"]), "5");
}

TEST_F(DevGateway, AnMcpToolsImageReachesTheModelAsAnImagePartAfterTheToolResults) {
    mkdir((ws + "/.vantorelle").c_str(), 0755);
    std::ofstream(ws + "/.vantorelle/mcp.json") << json{{"mcpServers",
                                                         {{"local",
                                                           {{"command", "node"},
                                                            {"args", {std::string(DEV_SERVICE_DIR) + "/mcp/stdio-server.mjs", "--picture"}}}}}}}
                                                       .dump();
    ASSERT_EQ(rt.call("trustMcpWorkspace", json::array())["t"], "result");
    DevService::get().post("gateway/scripts", {{"mcp-picture", {{{"tool", "mcp__local__picture"}, {"args", json::object()}}, {{"text", "A red dot."}}}}});
    // The PNG the test server answers (tools/dev-service/mcp/tools.mjs).
    const std::string png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
    // Both cases run in one thread, the model with images first, so the second also shows that a
    // picture already in the history is held back from a model that takes none.
    struct Case {
        const char* name;
        json model;
        bool shown;
    } cases[] = {{"a model that takes images", {{"id", "gw-model"}}, true},
                 {"a model that does not", {{"id", "text-only"}, {"metadata", {{"vision", false}}}}, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the second case would find four requests instead of two.
        DevService::get().del("gateway/requests");
        run({{"input", "show it SCRIPT:mcp-picture"}, {"options", {{"model", c.model}, {"hitl", {{"tools", json::array()}}}}}});
        EXPECT_EQ(last_event["params"]["data"]["event"], "completed");
        json seen = requests();
        ASSERT_EQ(seen.size(), 2u);
        const json& messages = seen[1]["messages"];
        // This run's tool result: the last one (the second case also sees the first's).
        std::size_t tool = messages.size();
        while (tool > 0 && messages[tool - 1]["role"] != "tool") --tool;
        // The loop leaves one more than the index of the last tool message, or 0 when there is
        // none. The check comes before the step down, which would otherwise wrap round.
        ASSERT_GT(tool, 0u) << messages.dump();
        --tool;
        std::string text = text_of(messages[tool]["content"]);
        EXPECT_NE(text.find("A red dot."), std::string::npos) << text;
        EXPECT_NE(text.find("[audio: audio/wav"), std::string::npos) << text;  // audio stays a note
        // Gathers image URLs from the whole request, so a picture sent twice or in the wrong
        // message would show up in the count.
        std::vector<std::string> urls;
        for (const json& m : messages)
            for (const json& part : m["content"].is_array() ? m["content"] : json::array())
                if (part["type"] == "image_url") urls.push_back(part["image_url"]["url"]);
        if (c.shown) {
            // The tool message holds text only, and its wording depends on the model: here it
            // points to the picture that follows, in the other case it says the picture is not
            // shown.
            EXPECT_NE(text.find("[image 1: image/png, 70 bytes, shown after the tool results]"), std::string::npos) << text;
            ASSERT_LT(tool + 1, messages.size());
            const json& after = messages[tool + 1];
            EXPECT_EQ(after["role"], "user");
            ASSERT_TRUE(after["content"].is_array()) << after.dump();
            // The picture is the last part of the message, after the text that introduces it, and
            // its bytes must be just what the server answered.
            EXPECT_EQ(after["content"].back()["image_url"]["url"], "data:image/png;base64," + png);
            EXPECT_EQ(urls.size(), 1u);
        } else {
            EXPECT_NE(text.find("[image: image/png, 70 bytes, not shown]"), std::string::npos) << text;
            EXPECT_TRUE(urls.empty()) << messages.dump();
        }
    }
}

}  // namespace
