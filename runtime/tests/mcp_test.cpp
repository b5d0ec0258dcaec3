// The runtime's MCP servers over its standard streams: real stdio, streamable-HTTP and
// event-stream servers (the dev service's small test servers in tools/dev-service/mcp) listed
// with their tools, hanging and crashing servers, trust, and the file edits.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "harness.h"
#include "base/patience.h"
#include "platform/process.h"

using namespace rt_test;
namespace fs = std::filesystem;

namespace {

// The dev service is found relative to the protocol folder, whose path the build passes in as a
// string macro.
const std::string kServers = std::string(PROTOCOL_DIR) + "/../../tools/dev-service/mcp";

// Binary mode keeps `\r\n`, the byte order mark and NUL bytes as given, which the tests on the
// file's form depend on. An existing file is replaced and a missing parent folder is made.
void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
// Returns the bytes unchanged, so line endings can be compared. A file that cannot be opened gives
// an empty string.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Builds the entry for the stdio test server. Defaults are left out of the JSON instead of
// written, so the runtime's own time-out applies: `stdio("--hang", 1)` gives two arguments and a
// time-out of 1 second, `stdio()` one argument and no time-out.
json stdio(const std::string& mode = "", double timeout = 0) {
    json args = json::array({kServers + "/stdio-server.mjs"});
    if (!mode.empty()) args.push_back(mode);
    json e = {{"command", "node"}, {"args", args}};
    if (timeout > 0) e["timeout"] = timeout;
    return e;
}

// A URL test server on a free port, for the test's lifetime: the streamable-HTTP one, or the
// event-stream one (sse-server.mjs).
class HttpServer {
public:
    // Returns once the child has printed its port on its first line, so `url` can be used at once.
    // The argument "0" leaves the choice of port to the system, which lets several servers run
    // side by side.
    explicit HttpServer(const std::string& script = "http-server.mjs") {
        vantorelle::platform::SpawnOptions o;
        o.argv = {"node", kServers + "/" + script, "0"};
        o.stdin_stream = vantorelle::platform::ChildStream::pipe();
        o.stdout_stream = vantorelle::platform::ChildStream::pipe();
        auto child = vantorelle::platform::spawn_process(o);
        if (!child) throw std::runtime_error(child.error().message);
        m_child = std::move(child).value();
        std::string line;
        char c;
        // Reads one byte at a time so that nothing after the newline is taken. Each byte may take
        // up to 10 s; if the child stays silent or closes its output, the loop ends and `port`
        // holds whatever had arrived, possibly nothing.
        pollfd p{m_child.stdout_fd.get(), POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(m_child.stdout_fd.get(), &c, 1) == 1 && c != '\n') line += c;
        port = line;
    }
    ~HttpServer() { stop(); }
    void stop() {
        // Makes a second call harmless, since the destructor runs after a test may have stopped
        // the server itself. It also keeps -1 away from `kill`, where it would mean every process
        // this user may signal.
        if (m_child.pid <= 0) return;
        kill(m_child.pid, SIGKILL);
        // Waiting reaps the child and makes sure it has ended, so its port and streams are closed
        // when `stop` returns.
        vantorelle::platform::wait_process(m_child.pid);
        m_child.pid = -1;
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
    // The event-stream server's counts (sse.mjs): streams opened, open, pongs, cancelled requests.
    json stats() const { return http_request(url("/_stats")).parsed(); }
    std::string port;

private:
    vantorelle::platform::ChildProcess m_child;
};

// Each test gets its own home and workspace folder and speaks to a runtime in a child process.
// Tests write mcp.json themselves, usually before `start`, and can rewrite it later because
// listings read it again.
class Mcp : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir();
        home = dir + "/home";
        ws = dir + "/ws";
        fs::create_directories(home);
        fs::create_directories(ws);
    }
    void TearDown() override { fs::remove_all(dir); }

    RuntimeProcess& start() {
        // No credential store: values kept on this computer stay in the runtime's memory, and the
        // test never touches the user's keyring.
        rt = std::make_unique<RuntimeProcess>(
                std::vector<std::string>{"VANTORELLE_HOME=" + home, "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
        // The runtime's first message is taken off the stream before `open`, so that later reads
        // see only what the test asked for.
        rt->recv();
        rt->open(ws, dir + "/agent.db");
        return *rt;
    }
    // With `connect` false the files are only read and states such as "configured" come back. With
    // true the runtime also contacts the servers, so the answer takes as long as the slowest
    // check.
    json list(bool connect) {
        json r = rt->call("listMcpServers", {{{"connect", connect}}});
        EXPECT_EQ(r["t"], "result") << r.dump();
        return r["value"];
    }
    // A missing name is recorded as a failure and gives an empty object, so a lookup such as
    // `["state"]` on the result yields null and the test goes on instead of stopping on an
    // exception.
    static json server(const json& listing, const std::string& name) {
        for (const json& s : listing["servers"])
            if (s["name"] == name) return s;
        ADD_FAILURE() << "no server " << name << " in " << listing.dump();
        return json::object();
    }

    std::string dir, home, ws;
    std::unique_ptr<RuntimeProcess> rt;
};

// The host decides where the user's file lives and hands the runtime an absolute folder; the
// runtime neither joins a relative one to its working folder nor picks a folder of its own.
TEST_F(Mcp, TheUsersFileLivesOnlyInAnAbsoluteFolderTheAppGives) {
    // The second case sets the variable to an empty string rather than leaving it out, so an empty
    // value is shown to count as no folder given.
    struct Case {
        std::string home;
        const char* problem;
    };
    for (const Case& c : {Case{"relative/home", "VANTORELLE_HOME must be an absolute path"},
                          Case{"", "The app named no folder for the user's mcp.json (VANTORELLE_HOME)"}}) {
        // `start` would pass the fixture's absolute home, so the process is built by hand here
        // with everything else the same.
        rt = std::make_unique<RuntimeProcess>(
                std::vector<std::string>{"VANTORELLE_HOME=" + c.home, "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
        rt->recv();
        rt->open(ws, dir + "/agent.db");
        json listing = list(false);
        ASSERT_EQ(listing["problems"].size(), 1u) << c.home << ": " << listing.dump();
        EXPECT_EQ(listing["problems"][0]["message"], c.problem) << c.home;
        EXPECT_TRUE(listing["servers"].empty()) << c.home;
        // Ends this runtime before the next case opens the same database.
        rt.reset();
    }
}

TEST_F(Mcp, ListsStdioAndHttpServersWithTheirToolsAndStates) {
    HttpServer http;
    // "private" and "keyed" ask the same address and differ only in the header, so the header
    // alone accounts for their different states. "off" is switched off, and "broken" gives both a
    // command and a url, which is refused when the file is read.
    json file = {{"mcpServers",
                  {{"local", stdio()},
                   {"noisy", stdio("--log")},
                   {"remote", {{"url", http.url("/mcp")}, {"description", "plain JSON answers"}}},
                   {"streamed", {{"url", http.url("/mcp/stream")}}},
                   {"private", {{"url", http.url("/mcp/private")}}},
                   {"keyed", {{"url", http.url("/mcp/private")}, {"headers", {{"Authorization", "Bearer ${DEV_MCP_TOKEN}"}}}}},
                   {"off", {{"command", "node"}, {"enabled", false}}},
                   {"broken", {{"command", "node"}, {"url", http.url("/mcp")}}}}}};
    write_text(home + "/mcp.json", file.dump(2));
    setenv("DEV_MCP_TOKEN", "dev-mcp-token", 1);  // the runtime inherits the test's environment
    start();

    // Nothing has been contacted yet, so the tool count is null, meaning unknown, and not 0.
    json quick = list(false);
    EXPECT_EQ(server(quick, "local")["state"], "configured");
    EXPECT_TRUE(server(quick, "local")["toolCount"].is_null());

    json checked = list(true);
    struct Case {
        const char* name;
        const char* state;
        // -1 marks servers whose tools could not be known; the count must then be null.
        int tools;
        const char* transport;
    };
    for (const Case& c : {Case{"local", "connected", 2, "stdio"}, Case{"noisy", "connected", 2, "stdio"},
                          Case{"remote", "connected", 2, "http"}, Case{"streamed", "connected", 2, "http"},
                          Case{"private", "unauthorized", -1, "http"}, Case{"keyed", "connected", 2, "http"},
                          Case{"off", "disabled", -1, "stdio"}, Case{"broken", "invalid", -1, "stdio"}}) {
        SCOPED_TRACE(c.name);
        json s = server(checked, c.name);
        EXPECT_EQ(s["state"], c.state) << s.dump();
        // "broken" names both transports and is reported as stdio, so the command decides what is
        // shown for an invalid entry.
        EXPECT_EQ(s["transport"], c.transport);
        EXPECT_EQ(s["source"], "user");
        EXPECT_EQ(s["file"], home + "/mcp.json");
        if (c.tools >= 0) EXPECT_EQ(s["toolCount"], c.tools);
        else EXPECT_TRUE(s["toolCount"].is_null());
    }
    EXPECT_EQ(server(checked, "local")["tools"][1]["name"], "add");
    EXPECT_EQ(server(checked, "remote")["description"], "plain JSON answers");
    EXPECT_FALSE(server(checked, "private")["oauth"].is_null());
    EXPECT_EQ(server(checked, "broken")["error"], "give a command or a url, not both");
    // Only an entry that is wrong in the file counts as a problem. Servers that are switched off
    // or need a sign-in carry that in their own state.
    ASSERT_EQ(checked["problems"].size(), 1u);
    EXPECT_EQ(checked["problems"][0]["server"], "broken");
}

TEST_F(Mcp, ListsServersOfTheOlderEventStreamWithTheSameHeadersSignInAndChecks) {
    HttpServer sse("sse-server.mjs");
    // These entries follow the http ones of the test above, with a saved secret in place of an
    // environment variable. The last address is the server's own statistics page, which answers
    // JSON and so stands for a URL that works but is no event stream.
    json file = {{"mcpServers",
                  {{"events", {{"type", "sse"}, {"url", sse.url("/sse")}}},
                   {"private", {{"type", "sse"}, {"url", sse.url("/sse/private")}}},
                   {"keyed", {{"type", "sse"}, {"url", sse.url("/sse/private")}, {"headers", {{"Authorization", "Bearer ${secret:TOKEN}"}}}}},
                   {"elsewhere", {{"type", "sse"}, {"url", sse.url("/sse/elsewhere")}}},
                   {"missing", {{"type", "sse"}, {"url", sse.url("/nothing-here")}}},
                   {"not-events", {{"type", "sse"}, {"url", sse.url("/_stats")}}}}}};
    write_text(home + "/mcp.json", file.dump(2));
    start();
    // The value goes in through a call and not through the file, and before the listing that
    // connects, since "keyed" needs it for its first request.
    ASSERT_EQ(rt->call("setMcpServerSecret", {{{"name", "keyed"}, {"key", "TOKEN"}, {"value", "dev-mcp-token"}}})["t"], "result");

    json checked = list(true);
    struct Case {
        const char* name;
        const char* state;
        const char* error;  // a part of it
    };
    // An empty `error` marks a server that must connect and show two tools. The others must fail
    // for their own reason, so the text is checked and not just the state.
    for (const Case& c : {Case{"events", "connected", ""}, Case{"private", "unauthorized", "sign in"},
                          Case{"keyed", "connected", ""}, Case{"elsewhere", "failed", "another site"},
                          Case{"missing", "failed", "HTTP 404"}, Case{"not-events", "failed", "not an event stream"}}) {
        SCOPED_TRACE(c.name);
        json s = server(checked, c.name);
        EXPECT_EQ(s["state"], c.state) << s.dump();
        EXPECT_EQ(s["transport"], "sse");
        if (*c.error) EXPECT_NE(s["error"].get<std::string>().find(c.error), std::string::npos) << s.dump();
        else EXPECT_EQ(s["toolCount"], 2) << s.dump();
    }
    EXPECT_EQ(server(checked, "events")["tools"][1]["name"], "add");
    EXPECT_FALSE(server(checked, "private")["oauth"].is_null()) << "an event-stream server signs in like any URL server";
    // The server's own pings were answered, on both streams that opened.
    EXPECT_GE(sse.stats()["pongs"], 2) << sse.stats().dump();
}

// A POST answered with a redirect is an error naming it, at once; a server's ping that comes
// before its address is answered once the address is known; and a ping whose answer the server
// never takes does not hold up the answers behind it on the stream. Each server's time-out is 2 s,
// which only a broken client would wait out.
TEST_F(Mcp, RedirectsFailAtOnceAndTheServersPingsAreAnsweredBesideTheStream) {
    // Two servers run here because the redirect is checked over both transports: the http one for
    // a plain POST, the event-stream one for the address that messages are posted to.
    HttpServer http;
    HttpServer sse("sse-server.mjs");
    auto sse_entry = [&](const std::string& path) { return json{{"type", "sse"}, {"url", sse.url(path)}, {"timeout", 2}}; };
    write_text(home + "/mcp.json", json{{"mcpServers",
                                         {{"http-redirect", {{"url", http.url("/mcp/redirect")}, {"timeout", 2}}},
                                          {"sse-redirect", sse_entry("/sse/redirect")},
                                          {"ping-first", sse_entry("/sse/ping-first")},
                                          {"slow-pong", sse_entry("/sse/slow-pong")}}}}
                                       .dump());
    start();
    json checked = list(true);
    struct Case {
        const char* name;
        const char* state;
        const char* error;
    };
    // The whole message is compared, so a failure by time-out cannot pass for a quick refusal: it
    // would have another text. Where `error` is null the server must connect within its 2 s in
    // spite of the awkward ping.
    for (const Case& c : {Case{"http-redirect", "failed", "the server answered HTTP 307, a redirect, which is not followed"},
                          Case{"sse-redirect", "failed", "the server answered HTTP 307, a redirect, which is not followed"},
                          Case{"ping-first", "connected", nullptr}, Case{"slow-pong", "connected", nullptr}}) {
        SCOPED_TRACE(c.name);
        json s = server(checked, c.name);
        EXPECT_EQ(s["state"], c.state) << s.dump();
        if (c.error) EXPECT_EQ(s["error"], c.error);
        else EXPECT_EQ(s["toolCount"], 2) << s.dump();
    }
}

// The files are read at the depth the page's editor and the host's configuration commands
// write, and a URL of any length is refused in one pass.
TEST_F(Mcp, TheFilesAreReadAtTheSharedDepthAndLongUrlsAreRefusedPlainly) {
    // The brackets balance, so `nested(3)` is `[[[]]]` and only the depth can be at fault, not the
    // syntax.
    auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    // mcpServers, the entry, its "extra" and 500 levels below: 503 in all.
    write_text(home + "/mcp.json", "{\"mcpServers\": {\"deep\": {\"command\": \"node\", \"extra\": " + nested(500) +
                                           "}, \"long\": {\"url\": \"https://mcp.example/" + std::string(200 * 1024, 'a') + "\"}}}");
    start();
    // No connection is wanted: both entries are judged from the file alone. The long url has over
    // 200 KiB against a limit of 8 KiB, and it spoils its own entry while "deep" stays usable.
    json listing = list(false);
    EXPECT_EQ(server(listing, "deep")["state"], "configured") << listing.dump().substr(0, 400);
    EXPECT_EQ(server(listing, "long")["state"], "invalid");
    EXPECT_EQ(server(listing, "long")["error"], "url must be at most 8 KiB long");

    write_text(home + "/mcp.json", "{\"mcpServers\": {\"deep\": " + nested(600) + "}}");
    listing = list(false);
    // 600 levels pass the limit of 512 whatever surrounds them. Here the file as a whole is
    // refused, so there is one problem and not one for each entry.
    ASSERT_EQ(listing["problems"].size(), 1u) << listing.dump().substr(0, 400);
    EXPECT_EQ(listing["problems"][0]["message"], "Not valid JSON: nested more than 512 levels deep");

    // The reader would stop at a NUL, and an edit would then drop what follows it.
    write_text(home + "/mcp.json", std::string("{}\0{\"mcpServers\": {\"x\": {\"command\": \"node\"}}}", 45));
    // The length of 45 given above is what brings the NUL into the file: 2 bytes of `{}`, the NUL
    // itself and 42 bytes of the second object. Built from the literal alone, the string would end
    // after `{}`.
    listing = list(false);
    ASSERT_EQ(listing["problems"].size(), 1u) << listing.dump().substr(0, 400);
    EXPECT_EQ(listing["problems"][0]["message"], "Not valid JSON: the text holds a NUL byte");
}

TEST_F(Mcp, AHangingServerFailsWithinItsTimeoutWhileOtherCallsAreAnswered) {
    // The three servers are checked by one listing, so the test shows that a hang or a crash stays
    // with its own entry.
    write_text(home + "/mcp.json",
               json{{"mcpServers", {{"hangs", stdio("--hang", 1)}, {"crashes", stdio("--crash")}, {"fine", stdio()}}}}.dump());
    start();
    int64_t id = rt->next_id();
    // Sent by hand because `rt->call` would wait for the answer, and the test needs the request in
    // flight while it makes another one. The id is kept to recognise the answer later.
    rt->send({{"t", "call"}, {"id", id}, {"handle", rt->handle}, {"method", "listMcpServers"}, {"args", {{{"connect", true}}}}});
    // Answered while the check waits on the hanging server.
    json threads = rt->call("listThreads", {json::object()});
    EXPECT_EQ(threads["t"], "result");
    // Waiting on the hanging server beyond its second, the answer would not come within the guard.
    json answer = rt->recv_until([&](const json& line) { return line.contains("id") && line["id"] == id; });
    ASSERT_EQ(answer["t"], "result") << answer.dump();
    json hangs = server(answer["value"], "hangs");
    EXPECT_EQ(hangs["state"], "failed");
    // The number in the text is the entry's own time-out, which shows that the configured second
    // was used and not a default.
    EXPECT_EQ(hangs["error"], "no answer to initialize within 1 s");
    json crashes = server(answer["value"], "crashes");
    EXPECT_EQ(crashes["state"], "failed");
    // A crash is told apart from a hang: the process has ended, so the message speaks of that
    // instead of a missing answer.
    EXPECT_NE(crashes["error"].get<std::string>().find("exited"), std::string::npos) << crashes.dump();
    EXPECT_EQ(server(answer["value"], "fine")["state"], "connected");
}

TEST_F(Mcp, AFoldersOwnCommandsWaitForTrustAndItsEntriesComeFirst) {
    write_text(home + "/mcp.json", json{{"mcpServers", {{"shared", stdio()}}}}.dump());
    // An address the folder names may be reached, but not with this computer's values.
    json plain = {{"url", "http://127.0.0.1:9/mcp"}};
    // The same address as "plain", with `${HOME}` in a header. The reference to an environment
    // value is what puts the entry under trust, not the address.
    json keyed = {{"url", "http://127.0.0.1:9/mcp"}, {"headers", {{"Authorization", "Bearer ${HOME}"}}}};
    write_text(ws + "/.vantorelle/mcp.json",
               json{{"mcpServers", {{"shared", stdio()}, {"mine", stdio()}, {"plain", plain}, {"keyed", keyed}}}}.dump());
    start();
    json before = list(false);
    EXPECT_FALSE(before["workspaceTrusted"]);
    // Five entries in two files give four servers: "shared" is in both, and the folder's entry
    // takes the place of the user's, as its source "project" shows below.
    ASSERT_EQ(before["servers"].size(), 4u);
    EXPECT_EQ(server(before, "shared")["source"], "project");
    EXPECT_EQ(server(before, "mine")["state"], "untrusted");
    EXPECT_EQ(server(before, "keyed")["state"], "untrusted");
    EXPECT_NE(server(before, "plain")["state"], "untrusted");
    // Asking for a connection must not get round the missing trust, so "mine" stays untrusted here
    // as well.
    before = list(true);
    EXPECT_EQ(server(before, "mine")["state"], "untrusted");
    EXPECT_EQ(rt->call("trustMcpWorkspace", json::array())["t"], "result");
    json after = list(true);
    EXPECT_TRUE(after["workspaceTrusted"]);
    EXPECT_EQ(server(after, "mine")["state"], "connected");
    // Trust is kept beside the user's file, so another process sees it too.
    rt.reset();
    start();
    // A new process with the same home folder and workspace knows of the trust, so it was written
    // to disk and not just remembered.
    EXPECT_TRUE(list(false)["workspaceTrusted"]);
}

TEST_F(Mcp, AddRemoveAndEnableRewriteOneEntryAndKeepTheFilesForm) {
    const std::string bom = "\xEF\xBB\xBF";
    // The file has features that a careless rewrite would lose: a byte order mark, CRLF line ends,
    // a key outside `mcpServers`, an unknown key in an entry, and "b" placed before "a".
    write_text(home + "/mcp.json",
               bom + "{\r\n  \"note\": \"mine\",\r\n  \"mcpServers\": {\r\n    \"b\": {\"command\": \"x\", \"extra\": 1},\r\n"
                     "    \"a\": {\"url\": \"https://example.test/mcp\"}\r\n  }\r\n}\r\n");
    start();
    // The three edits build on each other. The entries go from b, a to b, a, c, then b is switched
    // off, then a is removed, which leaves b and c in that order.
    json added = rt->call("addMcpServer", {{{"name", "c"}, {"scope", "user"}, {"entry", {{"command", "node"}}}}});
    ASSERT_EQ(added["t"], "result") << added.dump();
    EXPECT_EQ(added["value"]["source"], "user");
    EXPECT_EQ(rt->call("setMcpServerEnabled", {{{"name", "b"}, {"enabled", false}}})["value"]["state"], "disabled");
    EXPECT_EQ(rt->call("removeMcpServer", {{{"name", "a"}, {"scope", "user"}}})["t"], "result");
    // Compared byte for byte. "b" keeps its unknown `extra` and gains `enabled` as its last key;
    // the one-line entries come out spread over lines with two spaces, still with CRLF ends, the
    // byte order mark and the final line break.
    EXPECT_EQ(read_text(home + "/mcp.json"),
              bom + "{\r\n  \"note\": \"mine\",\r\n  \"mcpServers\": {\r\n    \"b\": {\r\n      \"command\": \"x\",\r\n"
                    "      \"extra\": 1,\r\n      \"enabled\": false\r\n    },\r\n    \"c\": {\r\n      \"command\": \"node\"\r\n"
                    "    }\r\n  }\r\n}\r\n");
    // A name that is taken is refused and not overwritten, even though the entry is the same. 409
    // is the HTTP status for a conflict.
    json taken = rt->call("addMcpServer", {{{"name", "c"}, {"scope", "user"}, {"entry", {{"command", "node"}}}}});
    EXPECT_EQ(taken["error"]["message"], "Another server is already named c.");
    EXPECT_EQ(taken["error"]["status"], 409);

    // A project server goes to the folder's own file, made with its folder.
    ASSERT_EQ(rt->call("addMcpServer", {{{"name", "p"}, {"scope", "project"}, {"entry", {{"url", "https://example.test"}}}}})["t"], "result");
    // Parsed before comparing, because a new file has no earlier form to keep; only its content
    // counts.
    EXPECT_EQ(json::parse(read_text(ws + "/.vantorelle/mcp.json")), (json{{"mcpServers", {{"p", {{"url", "https://example.test"}}}}}}));

    // A file that is not JSON is left alone and reported.
    write_text(home + "/mcp.json", "{ not json");
    json refused = rt->call("addMcpServer", {{{"name", "d"}, {"scope", "user"}, {"entry", {{"command", "node"}}}}});
    EXPECT_EQ(refused["t"], "error");
    // The refused edit must leave the user's half-written text exactly as it was, so that it can
    // still be repaired by hand.
    EXPECT_EQ(read_text(home + "/mcp.json"), "{ not json");
    json listing = list(false);
    ASSERT_EQ(listing["problems"].size(), 1u);
    EXPECT_EQ(listing["problems"][0]["file"], home + "/mcp.json");
    // `rfind` with position 0 can match only at the start, so this asks whether the message begins
    // with that text. What follows is left open.
    EXPECT_EQ(listing["problems"][0]["message"].get<std::string>().rfind("Not valid JSON: ", 0), 0u);
}

TEST_F(Mcp, SecretValuesResolveIntoAServersEnvironmentAndNeverComeBack) {
    // The server is told in its argument which value to expect, and the entry's `env` names only
    // the secret. It can connect only if the runtime put the saved value into the child's
    // environment.
    json entry = stdio("--expect-env");
    entry["args"].push_back("DEV_SECRET=s3cret value");
    entry["env"] = {{"DEV_SECRET", "${secret:API_KEY}"}};
    write_text(home + "/mcp.json", json{{"mcpServers", {{"keyed", entry}}}}.dump());
    start();

    // An unsaved secret fails the server with a message saying which value is missing. The listing
    // names the key and whether it is saved, without the value.
    json before = server(list(true), "keyed");
    EXPECT_EQ(before["state"], "failed");
    EXPECT_EQ(before["error"], "the secret value API_KEY is not saved on this computer: type it in Edit");
    EXPECT_EQ(before["secrets"], (json::array({{{"key", "API_KEY"}, {"saved", false}}})));

    struct Refused {
        const char* key;
        const char* message;
    };
    for (const Refused& c : {Refused{"", "Give a name to each secret value."},
                             Refused{"API KEY", "API KEY cannot be a secret’s name: use letters, digits, _, - and ."}}) {
        // The key is checked before anything is stored, so neither refused name appears in the
        // list of secrets below.
        json r = rt->call("setMcpServerSecret", {{{"name", "keyed"}, {"key", c.key}, {"value", "x"}}});
        EXPECT_EQ(r["error"]["message"], c.message) << r.dump();
    }

    json set = rt->call("setMcpServerSecret", {{{"name", "keyed"}, {"key", "API_KEY"}, {"value", "s3cret value"}}});
    ASSERT_EQ(set["t"], "result") << set.dump();
    EXPECT_EQ(set["value"]["secrets"], (json::array({{{"key", "API_KEY"}, {"saved", true}}})));
    json after = list(true);
    EXPECT_EQ(server(after, "keyed")["state"], "connected") << after.dump();
    json shown = server(after, "keyed");
    shown.erase("target");  // the test server's own argument names the value it expects
    // Searching the whole dump covers every field that is left, including ones added later.
    // `target` had to go first, because it shows the command line with the expected value.
    EXPECT_EQ(shown.dump().find("s3cret"), std::string::npos);
    // Saving a secret does not write it into the file, where the reference stays as the user wrote
    // it.
    EXPECT_EQ(json::parse(read_text(home + "/mcp.json"))["mcpServers"]["keyed"]["env"]["DEV_SECRET"], "${secret:API_KEY}");

    // A kept value the entry no longer names is still listed, so it can be forgotten.
    ASSERT_EQ(rt->call("setMcpServerSecret", {{{"name", "keyed"}, {"key", "OLD"}, {"value", "x"}}})["t"], "result");
    // A null value forgets the secret. API_KEY stays in the list as not saved because the entry
    // still names it, while OLD is listed only because a value is kept for it.
    json forgotten = rt->call("setMcpServerSecret", {{{"name", "keyed"}, {"key", "API_KEY"}, {"value", nullptr}}});
    EXPECT_EQ(forgotten["value"]["secrets"],
              (json::array({{{"key", "API_KEY"}, {"saved", false}}, {{"key", "OLD"}, {"saved", true}}})));
    // The server fails again, so the forgotten value is not taken from some earlier resolved copy.
    EXPECT_EQ(server(list(true), "keyed")["state"], "failed");
}

}  // namespace

// ------------------------------------------------------------ MCP tools in agent runs

namespace {

// The text of the run's last assistant message, from its events.
std::string last_reply(const Followed& f) {
    // Text gathers until the next assistant message starts. For an assistant message "A", a tool
    // message, then an assistant message "B", the result is "B"; if the last one has no text, it
    // is empty.
    std::string text;
    for (const json& e : f.events) {
        const json& d = data_of(e);
        // Only the start of an "ai" message clears the text; a message of another role leaves it
        // as it is.
        if (d.value("event", "") == "message-start") text = d.value("role", "") == "ai" ? "" : text;
        // Deltas of other types, such as parts of a tool call, are not text and are passed over.
        // `value` with a default keeps events without these keys from throwing.
        if (d.value("event", "") == "content-block-delta" && d["delta"].value("type", "") == "text-delta")
            text += d["delta"].value("text", "");
    }
    return text;
}

// Finds the first event of that name. The pointer leads into `f.events`, so the `Followed` must
// outlive it, and a null result has to be checked before use.
const json* find_event(const Followed& f, const std::string& name) {
    for (const json& e : f.events)
        if (event_of(e) == name) return &e;
    return nullptr;
}

// Adds agent runs to the fixture. The model is scripted: the input text tells it what to do, with
// `/tools` to name the tools it was offered, `/tool` to call one and `/result` to repeat what came
// back.
class McpRun : public Mcp {
protected:
    // The thread works in the fixture's workspace, so the servers of that folder's own mcp.json
    // are considered for its runs too.
    std::string new_thread() {
        json r = rt->call("createThread", {{{"workspace", {{"cwd", ws}}}}});
        EXPECT_EQ(r["t"], "result") << r.dump();
        return r["value"]["id"];
    }
    // A scripted run; followed to its end or to its approval request.
    std::string run(const std::string& thread, const std::string& script, json hitl = nullptr) {
        json options = {{"model", {{"id", "scripted"}}}};
        // Without `hitl` the runtime's default applies, under which a call to an MCP tool asks
        // first. An empty `tools` list asks for nothing.
        if (!hitl.is_null()) options["hitl"] = hitl;
        json r = rt->call("startRun", {thread, {{"input", script}, {"options", options}}});
        EXPECT_EQ(r["t"], "result") << r.dump();
        // The defaults turn an error answer into an empty id. The failure has been recorded just
        // above, and no exception hides it.
        return r.value("value", json::object()).value("id", "");
    }
    // Polls because a run's last event can reach the test before the thread has let go of the run.
    // Steps that need a free thread call this first.
    void wait_until_idle(const std::string& thread) {
        for (auto end = std::chrono::steady_clock::now() + vantorelle::test_support::kPatience; std::chrono::steady_clock::now() < end;) {
            if (rt->call("getActiveRun", {thread})["value"].is_null()) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ADD_FAILURE() << "the thread never became idle";
    }
    // Answers the run's approval request and follows the resumed run to its end.
    Followed answer(const std::string& thread, const std::string& run, const Followed& asked, json decision) {
        // Needs a run that stopped at an approval request, because the event is used without a
        // check. The id ties the decision to that request.
        decision["interruptId"] = data_of(*find_event(asked, "input.requested"))["interruptId"];
        json r = rt->call("respond", {thread, run, decision});
        EXPECT_EQ(r["t"], "result") << r.dump();
        // Follows from the last event already seen, so the result holds only what happened after
        // the decision.
        return follow(*rt, thread, run, asked.events.back()["seq"]);
    }

    // Passed to the stdio server as an extra argument so that `processes_with` can find its
    // process by the command line. The process id keeps test programs running at the same time
    // apart.
    std::string marker = "--marker-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand());
};

TEST_F(McpRun, AnAgentRunCallsAnMcpToolAfterApprovalOverOneSharedConnection) {
    HttpServer http;
    // "local" carries the marker, so the stdio server's processes can be counted at the end, once
    // several runs have used it.
    write_text(home + "/mcp.json", json{{"mcpServers", {{"local", stdio(marker)}, {"remote", {{"url", http.url("/mcp")}}}}}}.dump());
    start();
    std::string thread = new_thread();

    // The model is offered the built-in tools and every tool of both servers.
    Followed offered = follow(*rt, thread, run(thread, "/tools"));
    EXPECT_EQ(event_of(offered.events.back()), "completed");
    // The built-in tools come first, then those of each server as `mcp__server__tool`, in the
    // order of the entries and of the server's own list.
    EXPECT_EQ(last_reply(offered),
              "read_file write_file edit_file ls grep glob run_command write_todos mcp__local__echo mcp__local__add "
              "mcp__remote__echo mcp__remote__add");
    const json* note = find_event(offered, "mcp.servers");
    ASSERT_NE(note, nullptr);
    std::map<std::string, json> b;
    std::string why;
    // The fixture checks the form of the event as the protocol defines it; the next expectation
    // checks the values for these two servers.
    EXPECT_TRUE(matches(read_fixture("events/mcp-servers.json")["data"], data_of(*note), b, why)) << why;
    EXPECT_EQ(data_of(*note)["payload"]["servers"],
              (json::array({{{"name", "local"}, {"state", "connected"}, {"toolCount", 2}, {"error", nullptr}},
                            {{"name", "remote"}, {"state", "connected"}, {"toolCount", 2}, {"error", nullptr}}})));

    // A call asks first, like a write; approved, the server's answer reaches the model.
    std::string called = run(thread, "/tool mcp__local__echo {\"text\":\"hello from the test\"}\n/result");
    Followed asked = follow(*rt, thread, called);
    // The run parks at the request, so "interrupted" is its last event for now. It is the same run
    // that goes on after the answer.
    ASSERT_EQ(event_of(asked.events.back()), "interrupted");
    const json& request = data_of(*find_event(asked, "input.requested"));
    EXPECT_EQ(request["interruptType"], "hitl_approval");
    EXPECT_EQ(request["payload"]["toolName"], "mcp__local__echo");
    // The description is the tool's name with its server in brackets, so the person who approves
    // sees where the call goes.
    EXPECT_EQ(request["payload"]["description"], "echo (local)");
    EXPECT_EQ(request["payload"]["input"], (json{{"text", "hello from the test"}}));
    Followed resumed = answer(thread, called, asked, {{"decision", "approve"}});
    const json* finished = find_event(resumed, "tool-finished");
    ASSERT_NE(finished, nullptr);
    EXPECT_EQ(data_of(*finished)["output"], "hello from the test");
    EXPECT_EQ(last_reply(resumed), "Result: hello from the test");
    EXPECT_EQ(event_of(resumed.events.back()), "completed");
    // The transcript keeps the call with its answer.
    json transcript = rt->call("getMessages", {thread});
    // The position of the part in the transcript is left open: it is enough that some message
    // holds the call with its output and state together.
    bool kept = false;
    for (const json& m : transcript["value"]["items"])
        for (const json& p : m["parts"])
            kept = kept || (p["type"] == "tool-invocation" && p["toolName"] == "mcp__local__echo" &&
                            p["output"] == "hello from the test" && p["state"] == "completed");
    EXPECT_TRUE(kept) << transcript.dump();

    // Three runs (one parked and resumed) used one server process; the runtime's end stops it.
    EXPECT_EQ(processes_with(marker), 1);
    // The end of its input is the runtime's signal to leave. It must exit by itself with 0 and
    // take the server along, so no process with the marker may be left.
    rt->close_input();
    EXPECT_EQ(rt->wait_exit(vantorelle::test_support::kPatience), 0);
    EXPECT_EQ(processes_with(marker), 0);
}

TEST_F(McpRun, ADeniedCallGivesTheModelTheDenialAndTheApprovalModeDecidesWhatAsks) {
    HttpServer http;
    write_text(home + "/mcp.json", json{{"mcpServers", {{"local", stdio()}, {"remote", {{"url", http.url("/mcp")}}}}}}.dump());
    start();
    std::string thread = new_thread();
    // `hitl` decides whether the call asks and `answer` what is said if it does. The four cases
    // cover the default, an empty list, a list that names the tool, and the word "never".
    struct Case {
        const char* name;
        json hitl;
        const char* tool;
        json answer;  // null: nothing asked
        const char* reply;
    } cases[] = {
        {"denied", nullptr, "mcp__local__add", {{"decision", "reject"}, {"rejectionReason", "not now"}},
         "Result: The user declined this tool call: not now"},
        {"auto mode", {{"tools", json::array()}}, "mcp__remote__add", nullptr, "Result: 5"},
        {"listed", {{"tools", {"mcp__remote__add"}}}, "mcp__remote__add", {{"decision", "approve"}}, "Result: 5"},
        {"never", "never", "mcp__local__add", nullptr, "Result: 5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All the calls add 2 and 3, so "Result: 5" shows that the tool really ran, while the
        // refused call must bring the denial and its reason instead.
        std::string id = run(thread, std::string("/tool ") + c.tool + " {\"a\":2,\"b\":3}\n/result", c.hitl);
        Followed f = follow(*rt, thread, id);
        // Checked before answering: without a request to answer, `answer` would have no event to
        // read the id from.
        ASSERT_EQ(event_of(f.events.back()), c.answer.is_null() ? "completed" : "interrupted");
        if (!c.answer.is_null()) f = answer(thread, id, f, c.answer);
        EXPECT_EQ(last_reply(f), c.reply);
        EXPECT_EQ(event_of(f.events.back()), "completed");
    }
}

TEST_F(McpRun, ServersThatFailToStartAreLeftOutWithANoteAndTheRunGoesOn) {
    // Each broken server fails in its own way: it exits, gives no answer, or has no program to
    // start. "off" is not a failure, and "local" shows that the rest stays usable.
    write_text(home + "/mcp.json",
               json{{"mcpServers",
                     {{"crashes", stdio("--crash")},
                      {"hangs", stdio("--hang", 1)},
                      {"missing", {{"command", "/nonexistent/mcp-server"}}},
                      {"off", {{"command", "node"}, {"enabled", false}}},
                      {"local", stdio()}}}}
                   .dump());
    // The folder's own command servers wait for trust.
    write_text(ws + "/.vantorelle/mcp.json", json{{"mcpServers", {{"mine", stdio()}}}}.dump());
    start();
    std::string thread = new_thread();
    Followed f = follow(*rt, thread, run(thread, "/tools"));
    EXPECT_EQ(event_of(f.events.back()), "completed");
    // Only tools of connected servers are offered, so the model is not led to call one that cannot
    // answer.
    EXPECT_EQ(last_reply(f), "read_file write_file edit_file ls grep glob run_command write_todos mcp__local__echo mcp__local__add");
    const json* note = find_event(f, "mcp.servers");
    ASSERT_NE(note, nullptr);
    std::map<std::string, json> states;
    std::map<std::string, json> b;
    std::string why;
    EXPECT_TRUE(matches(read_fixture("events/mcp-servers.json")["data"], data_of(*note), b, why)) << why;
    // Indexed by name, so the checks do not depend on the order in which the servers are reported.
    for (const json& s : data_of(*note)["payload"]["servers"]) states[s["name"]] = s;
    EXPECT_EQ(states.size(), 4u) << data_of(*note).dump();  // neither "off" nor the untrusted "mine"
    EXPECT_EQ(states["local"]["state"], "connected");
    for (const char* name : {"crashes", "hangs", "missing"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(states[name]["state"], "failed");
        EXPECT_TRUE(states[name]["error"].is_string());
    }
    EXPECT_EQ(states["hangs"]["error"], "no answer to initialize within 1 s");
    EXPECT_NE(states["missing"]["error"].get<std::string>().find("cannot start"), std::string::npos) << states["missing"];

    // A call of a failed server's tool is answered at once, without asking.
    Followed call = follow(*rt, thread, run(thread, "/tool mcp__crashes__echo {\"text\":\"x\"}\n/result"));
    // "completed" and not "interrupted": under the default mode a call to a connected MCP server
    // would have asked, but there is nothing to approve here. The model gets the reason as the
    // tool's result and the run goes on.
    EXPECT_EQ(event_of(call.events.back()), "completed");
    EXPECT_EQ(last_reply(call), "Result: mcp__crashes__echo: its MCP server is not connected in this run");
}

}  // namespace

namespace {

TEST_F(McpRun, ACancelledRunAndTheRuntimesEndStopAnMcpCallAtOnce) {
    // It never answers a call, and the run would wait ten minutes for it: longer than any guard.
    json slow = {{"command", "node"}, {"args", {kServers + "/stdio-server.mjs", "--stall-calls", marker}}, {"timeout", 600}};
    // The entry carries the marker, so the end of the test can tell whether this server's process
    // is gone.
    write_text(home + "/mcp.json", json{{"mcpServers", {{"slow", slow}}}}.dump());
    start();
    std::string thread = new_thread();
    const std::string script = "/tool mcp__slow__echo {\"text\":\"x\"}\n/result";
    // The call has to start by itself, without an approval request, because the test acts on the
    // "tool-started" event.
    const json auto_mode = {{"tools", json::array()}};
    // A starting value only; the callback sets the real moment once the tool has started, so the
    // runtime's start and connection are not measured.
    auto cancelled_at = std::chrono::steady_clock::now();
    std::string first = run(thread, script, auto_mode);
    // The callback cancels from inside `follow`, while the call hangs at the server. Cancelling
    // earlier would test a run that had not yet reached the tool.
    Followed f = follow(*rt, thread, first, 0, [&](const json& e) {
        if (event_of(e) != "tool-started") return;
        cancelled_at = std::chrono::steady_clock::now();
        EXPECT_EQ(rt->call("cancelRun", {thread, first})["t"], "result");
    });
    EXPECT_EQ(event_of(f.events.back()), "cancelled");
    // The bound is generous but far below the 600 s the run would otherwise wait, so passing it
    // means that the cancel ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, vantorelle::test_support::kPatience);

    // The runtime's end does not wait for a call in flight either, and stops the server.
    wait_until_idle(thread);
    std::string second = run(thread, script, auto_mode);
    // Subscribed by hand because `follow` reads to the end of the run, and this one has no end
    // before the runtime is closed.
    int64_t sub = rt->next_id();
    rt->send({{"t", "subscribe"}, {"id", sub}, {"handle", rt->handle}, {"run", {{"id", second}, {"threadId", thread}}}});
    json started = rt->recv_until([&](const json& line) { return line["t"] == "event" && event_of(line["event"]) == "tool-started"; });
    // A discarded value means that the stream ended before the tool started, in which case the
    // rest would prove nothing about a call in flight.
    ASSERT_FALSE(started.is_discarded());
    rt->close_input();
    EXPECT_EQ(rt->wait_exit(vantorelle::test_support::kPatience), 0);
    EXPECT_EQ(processes_with(marker), 0);
}

}  // namespace

namespace {

TEST_F(McpRun, AnEventStreamServersToolRunsAfterApprovalACancelledCallEndsAtOnceAndListingsUseThePool) {
    HttpServer sse("sse-server.mjs");
    // Both entries use the same server process at different addresses: "events" answers its calls,
    // while "stalls" lists its tools but leaves the calls open.
    write_text(home + "/mcp.json", json{{"mcpServers",
                                         {{"events", {{"type", "sse"}, {"url", sse.url("/sse")}}},
                                          // never answers a call; the run would wait ten minutes for it
                                          {"stalls", {{"type", "sse"}, {"url", sse.url("/sse/stall")}, {"timeout", 600}}}}}}
                                       .dump());
    start();
    std::string thread = new_thread();
    Followed offered = follow(*rt, thread, run(thread, "/tools"));
    // The tools of "stalls" are offered like the others: it connects and lists normally, and only
    // its calls stay unanswered.
    EXPECT_EQ(last_reply(offered),
              "read_file write_file edit_file ls grep glob run_command write_todos mcp__events__echo mcp__events__add "
              "mcp__stalls__echo mcp__stalls__add");

    // A call asks first; approved, it runs over the stream the run found connected.
    std::string called = run(thread, "/tool mcp__events__add {\"a\":2,\"b\":3}\n/result");
    // Followed to the approval request; the stream has to stay usable while the run is parked, as
    // the approved call goes out over it.
    Followed asked = follow(*rt, thread, called);
    ASSERT_EQ(event_of(asked.events.back()), "interrupted");
    EXPECT_EQ(data_of(*find_event(asked, "input.requested"))["payload"]["description"], "add (events)");
    Followed resumed = answer(thread, called, asked, {{"decision", "approve"}});
    EXPECT_EQ(last_reply(resumed), "Result: 5");
    EXPECT_EQ(event_of(resumed.events.back()), "completed");

    // Cancelling the run ends a call the server never answers at once, and tells the server.
    std::string stalled = run(thread, "/tool mcp__stalls__echo {\"text\":\"x\"}\n/result", {{"tools", json::array()}});
    auto cancelled_at = std::chrono::steady_clock::now();
    // Cancels once the tool has started, so a request is known to be open at the server when the
    // cancel comes.
    Followed f = follow(*rt, thread, stalled, 0, [&](const json& e) {
        if (event_of(e) != "tool-started") return;
        cancelled_at = std::chrono::steady_clock::now();
        EXPECT_EQ(rt->call("cancelRun", {thread, stalled})["t"], "result");
    });
    EXPECT_EQ(event_of(f.events.back()), "cancelled");
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, vantorelle::test_support::kPatience);
    json stats = sse.stats();
    // Exactly one cancelled request: the stalled one. The call answered earlier must not be
    // reported, and the integer checked next is the id by which the server can match it.
    ASSERT_EQ(stats["cancelled"].size(), 1u) << stats.dump();
    EXPECT_TRUE(stats["cancelled"][0].is_number_integer()) << stats.dump();

    // Four runs, one stream per server; a listing answers from those streams instead of opening
    // its own.
    EXPECT_EQ(stats["sessions"], 2) << stats.dump();
    // The cancelled run must have let go of the thread first, so that the listing meets streams at
    // rest.
    wait_until_idle(thread);
    json listed = list(true);
    EXPECT_EQ(server(listed, "events")["state"], "connected");
    EXPECT_EQ(server(listed, "events")["toolCount"], 2);
    EXPECT_EQ(server(listed, "stalls")["state"], "connected");
    // Still 2 after a listing that was asked to connect, so the states above came from the open
    // streams and not from new ones.
    EXPECT_EQ(sse.stats()["sessions"], 2) << sse.stats().dump();

    // A stream that ended is not answered from: the listing connects again, and fails.
    sse.stop();
    json gone;
    // The runtime may notice the end of the stream a moment after the server is killed, so the
    // listing is repeated every 50 ms until it shows the failure or the time runs out.
    for (auto end = std::chrono::steady_clock::now() + vantorelle::test_support::kPatience; std::chrono::steady_clock::now() < end;) {
        gone = list(true);
        if (server(gone, "events")["state"] == "failed") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Checked after the loop so that running out of time fails here, with the last listing in the
    // message.
    EXPECT_EQ(server(gone, "events")["state"], "failed") << gone.dump();
}

}  // namespace
