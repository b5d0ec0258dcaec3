// The runtime's MCP servers over its standard streams: real stdio and HTTP servers (the dev
// service's small test servers in tools/dev-service/mcp) listed with their tools, hanging and
// crashing servers, trust, and the file edits.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "harness.h"
#include "platform/process.h"

using namespace rt_test;
namespace fs = std::filesystem;

namespace {

const std::string kServers = std::string(PROTOCOL_DIR) + "/../../tools/dev-service/mcp";

void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

json stdio(const std::string& mode = "", double timeout = 0) {
    json args = json::array({kServers + "/stdio-server.mjs"});
    if (!mode.empty()) args.push_back(mode);
    json e = {{"command", "node"}, {"args", args}};
    if (timeout > 0) e["timeout"] = timeout;
    return e;
}

// The HTTP test server on a free port, for the test's lifetime.
class HttpServer {
public:
    HttpServer() {
        vantorelle::platform::SpawnOptions o;
        o.argv = {"node", kServers + "/http-server.mjs", "0"};
        o.stdin_stream = vantorelle::platform::ChildStream::pipe();
        o.stdout_stream = vantorelle::platform::ChildStream::pipe();
        auto child = vantorelle::platform::spawn_process(o);
        if (!child) throw std::runtime_error(child.error().message);
        m_child = std::move(child).value();
        std::string line;
        char c;
        pollfd p{m_child.stdout_fd.get(), POLLIN, 0};
        while (poll(&p, 1, 10000) > 0 && read(m_child.stdout_fd.get(), &c, 1) == 1 && c != '\n') line += c;
        port = line;
    }
    ~HttpServer() {
        kill(m_child.pid, SIGKILL);
        vantorelle::platform::wait_process(m_child.pid);
    }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + port + path; }
    std::string port;

private:
    vantorelle::platform::ChildProcess m_child;
};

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
        rt->recv();
        rt->open(ws, dir + "/agent.db");
        return *rt;
    }
    json list(bool connect) {
        json r = rt->call("listMcpServers", {{{"connect", connect}}});
        EXPECT_EQ(r["t"], "result") << r.dump();
        return r["value"];
    }
    static json server(const json& listing, const std::string& name) {
        for (const json& s : listing["servers"])
            if (s["name"] == name) return s;
        ADD_FAILURE() << "no server " << name << " in " << listing.dump();
        return json::object();
    }

    std::string dir, home, ws;
    std::unique_ptr<RuntimeProcess> rt;
};

TEST_F(Mcp, ListsStdioAndHttpServersWithTheirToolsAndStates) {
    HttpServer http;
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

    json quick = list(false);
    EXPECT_EQ(server(quick, "local")["state"], "configured");
    EXPECT_TRUE(server(quick, "local")["toolCount"].is_null());

    json checked = list(true);
    struct Case {
        const char* name;
        const char* state;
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
    ASSERT_EQ(checked["problems"].size(), 1u);
    EXPECT_EQ(checked["problems"][0]["server"], "broken");
}

TEST_F(Mcp, AHangingServerFailsWithinItsTimeoutWhileOtherCallsAreAnswered) {
    write_text(home + "/mcp.json",
               json{{"mcpServers", {{"hangs", stdio("--hang", 1)}, {"crashes", stdio("--crash")}, {"fine", stdio()}}}}.dump());
    start();
    int64_t id = rt->next_id();
    auto began = std::chrono::steady_clock::now();
    rt->send({{"t", "call"}, {"id", id}, {"handle", rt->handle}, {"method", "listMcpServers"}, {"args", {{{"connect", true}}}}});
    // Answered while the check waits on the hanging server.
    json threads = rt->call("listThreads", {json::object()});
    EXPECT_EQ(threads["t"], "result");
    json answer = rt->recv_until([&](const json& line) { return line.contains("id") && line["id"] == id; });
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_EQ(answer["t"], "result") << answer.dump();
    EXPECT_LT(took, std::chrono::seconds(8));
    json hangs = server(answer["value"], "hangs");
    EXPECT_EQ(hangs["state"], "failed");
    EXPECT_EQ(hangs["error"], "no answer to initialize within 1 s");
    json crashes = server(answer["value"], "crashes");
    EXPECT_EQ(crashes["state"], "failed");
    EXPECT_NE(crashes["error"].get<std::string>().find("exited"), std::string::npos) << crashes.dump();
    EXPECT_EQ(server(answer["value"], "fine")["state"], "connected");
}

TEST_F(Mcp, AFoldersOwnCommandsWaitForTrustAndItsEntriesComeFirst) {
    write_text(home + "/mcp.json", json{{"mcpServers", {{"shared", stdio()}}}}.dump());
    write_text(ws + "/.vantorelle/mcp.json", json{{"mcpServers", {{"shared", stdio()}, {"mine", stdio()}}}}.dump());
    start();
    json before = list(true);
    EXPECT_FALSE(before["workspaceTrusted"]);
    ASSERT_EQ(before["servers"].size(), 2u);
    EXPECT_EQ(server(before, "shared")["source"], "project");
    EXPECT_EQ(server(before, "mine")["state"], "untrusted");
    EXPECT_EQ(rt->call("trustMcpWorkspace", json::array())["t"], "result");
    json after = list(true);
    EXPECT_TRUE(after["workspaceTrusted"]);
    EXPECT_EQ(server(after, "mine")["state"], "connected");
    // Trust is kept beside the user's file, so another process sees it too.
    rt.reset();
    start();
    EXPECT_TRUE(list(false)["workspaceTrusted"]);
}

TEST_F(Mcp, AddRemoveAndEnableRewriteOneEntryAndKeepTheFilesForm) {
    const std::string bom = "\xEF\xBB\xBF";
    write_text(home + "/mcp.json",
               bom + "{\r\n  \"note\": \"mine\",\r\n  \"mcpServers\": {\r\n    \"b\": {\"command\": \"x\", \"extra\": 1},\r\n"
                     "    \"a\": {\"url\": \"https://example.test/mcp\"}\r\n  }\r\n}\r\n");
    start();
    json added = rt->call("addMcpServer", {{{"name", "c"}, {"scope", "user"}, {"entry", {{"command", "node"}}}}});
    ASSERT_EQ(added["t"], "result") << added.dump();
    EXPECT_EQ(added["value"]["source"], "user");
    EXPECT_EQ(rt->call("setMcpServerEnabled", {{{"name", "b"}, {"enabled", false}}})["value"]["state"], "disabled");
    EXPECT_EQ(rt->call("removeMcpServer", {{{"name", "a"}, {"scope", "user"}}})["t"], "result");
    EXPECT_EQ(read_text(home + "/mcp.json"),
              bom + "{\r\n  \"note\": \"mine\",\r\n  \"mcpServers\": {\r\n    \"b\": {\r\n      \"command\": \"x\",\r\n"
                    "      \"extra\": 1,\r\n      \"enabled\": false\r\n    },\r\n    \"c\": {\r\n      \"command\": \"node\"\r\n"
                    "    }\r\n  }\r\n}\r\n");
    json taken = rt->call("addMcpServer", {{{"name", "c"}, {"scope", "user"}, {"entry", {{"command", "node"}}}}});
    EXPECT_EQ(taken["error"]["message"], "Another server is already named c.");
    EXPECT_EQ(taken["error"]["status"], 409);

    // A project server goes to the folder's own file, made with its folder.
    ASSERT_EQ(rt->call("addMcpServer", {{{"name", "p"}, {"scope", "project"}, {"entry", {{"url", "https://example.test"}}}}})["t"], "result");
    EXPECT_EQ(json::parse(read_text(ws + "/.vantorelle/mcp.json")), (json{{"mcpServers", {{"p", {{"url", "https://example.test"}}}}}}));

    // A file that is not JSON is left alone and reported.
    write_text(home + "/mcp.json", "{ not json");
    json refused = rt->call("addMcpServer", {{{"name", "d"}, {"scope", "user"}, {"entry", {{"command", "node"}}}}});
    EXPECT_EQ(refused["t"], "error");
    EXPECT_EQ(read_text(home + "/mcp.json"), "{ not json");
    json listing = list(false);
    ASSERT_EQ(listing["problems"].size(), 1u);
    EXPECT_EQ(listing["problems"][0]["file"], home + "/mcp.json");
    EXPECT_EQ(listing["problems"][0]["message"].get<std::string>().rfind("Not valid JSON: ", 0), 0u);
}

TEST_F(Mcp, SecretValuesResolveIntoAServersEnvironmentAndNeverComeBack) {
    json entry = stdio("--expect-env");
    entry["args"].push_back("DEV_SECRET=s3cret value");
    entry["env"] = {{"DEV_SECRET", "${secret:API_KEY}"}};
    write_text(home + "/mcp.json", json{{"mcpServers", {{"keyed", entry}}}}.dump());
    start();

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
    EXPECT_EQ(shown.dump().find("s3cret"), std::string::npos);
    EXPECT_EQ(json::parse(read_text(home + "/mcp.json"))["mcpServers"]["keyed"]["env"]["DEV_SECRET"], "${secret:API_KEY}");

    // A kept value the entry no longer names is still listed, so it can be forgotten.
    ASSERT_EQ(rt->call("setMcpServerSecret", {{{"name", "keyed"}, {"key", "OLD"}, {"value", "x"}}})["t"], "result");
    json forgotten = rt->call("setMcpServerSecret", {{{"name", "keyed"}, {"key", "API_KEY"}, {"value", nullptr}}});
    EXPECT_EQ(forgotten["value"]["secrets"],
              (json::array({{{"key", "API_KEY"}, {"saved", false}}, {{"key", "OLD"}, {"saved", true}}})));
    EXPECT_EQ(server(list(true), "keyed")["state"], "failed");
}

}  // namespace
