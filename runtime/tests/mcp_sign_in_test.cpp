// Sign-in and sign-out of URL MCP servers against a server on 127.0.0.1 whose answers the test
// writes, as a broken or hostile tool server might give them: discovery answers nested 200,000
// levels deep, a challenge of 80 KB, a folder's own server asking for this computer's
// environment, client metadata addresses that read as another host, and revocation endpoints
// on another site than the one that issued the tokens.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/base64.h"
#include "base/form.h"
#include "base/url.h"
#include "harness.h"
#include "mcp/mcp_oauth.h"
#include "mcp/mcp_vault.h"
#include "scripted_server.h"

using namespace rt_test;
namespace fs = std::filesystem;
namespace mcp = vantorelle::runtime::mcp;
using vantorelle::ordered_json;

namespace {

// The brackets balance, so the text is valid JSON and depth alone can make a reader refuse it:
// `deep_json(2)` gives `{"resource":"x","deep":[[]]}`, and 200,000 levels make 400,000 bracket
// characters.
std::string deep_json(std::size_t levels) {
    return "{\"resource\":\"x\",\"deep\":" + std::string(levels, '[') + std::string(levels, ']') + "}";
}

// A tool server that signs in on its own site: the MCP endpoint (401 without the token it
// issues), its protected-resource and authorisation-server metadata, registration, token and
// revocation endpoints. A test replaces any route's answer.
class SignInPeer {
public:
    // The handler captures `this` and runs on the server's side while a test calls the setters.
    // Since `server` is declared last, the mutex and maps it needs exist before a request can
    // reach `answer`.
    SignInPeer() : server([this](const ScriptedRequest& r) { return answer(r); }) {}

    // "METHOD /path" answered with `reply` from now on.
    void set(const std::string& route, ScriptedReply reply) {
        // `answer` holds the same mutex for a whole request, so a route changes between two
        // requests and not during one.
        std::lock_guard lock(m_mutex);
        m_routes[route] = std::move(reply);
    }
    // Called for each request of the route, before it is answered.
    void on(const std::string& route, std::function<void(const ScriptedRequest&)> seen) {
        // The callback later runs while `answer` holds this mutex. It must not call `set`, `on` or
        // `set_metadata` on the same peer, because `std::mutex` is not recursive and the call
        // would lock against itself.
        std::lock_guard lock(m_mutex);
        m_seen[route] = std::move(seen);
    }
    // Overrides are kept apart from the defaults and merged on each metadata request, so a change
    // shows in the next discovery. A key can be replaced or added but not removed: an empty string
    // stays in the document as an empty string.
    void set_metadata(const std::string& key, json value) {
        std::lock_guard lock(m_mutex);
        m_metadata[key] = std::move(value);
    }
    std::string mcp_url() const { return server.url("/mcp"); }
    // Counts since the peer was made and is not reset between steps. A test that reuses a peer
    // takes the count before and after and compares the difference.
    std::size_t count(const std::string& method, const std::string& path) const {
        std::size_t n = 0;
        for (const ScriptedRequest& r : server.requests()) n += r.method == method && r.path() == path;
        return n;
    }

private:
    // Reads `m_metadata` without locking, so the caller must hold `m_mutex`, as `answer` does. The
    // addresses are built here rather than stored because they depend on the port the server
    // received.
    json metadata() {
        json m = {{"issuer", server.origin()},
                  {"authorization_endpoint", server.url("/authorize")},
                  {"token_endpoint", server.url("/token")},
                  {"registration_endpoint", server.url("/register")},
                  {"revocation_endpoint", server.url("/revoke")},
                  {"code_challenge_methods_supported", {"S256"}},
                  {"client_id_metadata_document_supported", true}};
        // `update` overwrites defaults of the same name, which is how a test moves one endpoint
        // and leaves the rest of discovery working.
        m.update(m_metadata);
        return m;
    }

    ScriptedReply answer(const ScriptedRequest& r) {
        std::lock_guard lock(m_mutex);
        std::string route = r.method + " " + r.path();
        // The observer runs before the routes are looked at, so it also sees requests whose answer
        // a test replaced. It has finished before the reply leaves, so a client holding the reply
        // can rely on its effects.
        if (auto seen = m_seen.find(route); seen != m_seen.end()) seen->second(r);
        // A replaced route skips all the logic below: once "POST /mcp" is set, even a request with
        // the issued token gets the fixed reply.
        if (auto it = m_routes.find(route); it != m_routes.end()) return it->second;
        if (route == "POST /mcp") {
            // Only the token that POST /token hands out opens the endpoint. The challenge names
            // /prm, so a client that follows it has no need of the well-known address, and a test
            // can tell the two paths apart by counting requests.
            if (r.header("authorization") != "Bearer issued-access")
                return {401, {{"WWW-Authenticate", "Bearer resource_metadata=\"" + server.url("/prm") + "\""}}, ""};
            json message = vantorelle::parse_json(r.body);
            // A JSON-RPC message without an id is a notification and expects no response, so it
            // gets a bare 202.
            if (!message.contains("id")) return {202, {}, ""};
            // Methods other than `initialize` get an empty tool list. That is enough for a client
            // that connects and lists tools, which is as far as these tests go.
            json result = message["method"] == "initialize"
                                  ? json{{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()}, {"serverInfo", {{"name", "peer"}}}}
                                  : json{{"tools", json::array()}};
            return ScriptedReply::json_body(json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump());
        }
        // Both addresses serve the same document, so discovery succeeds whether the client follows
        // the challenge or falls back. The inner braces around the origin make a JSON array with
        // one element.
        if (route == "GET /prm" || route == "GET /.well-known/oauth-protected-resource/mcp")
            return ScriptedReply::json_body(json{{"resource", mcp_url()}, {"authorization_servers", {server.origin()}}}.dump());
        if (route == "GET /.well-known/oauth-authorization-server") return ScriptedReply::json_body(metadata().dump());
        if (route == "POST /register") return ScriptedReply::json_body(json{{"client_id", "registered-client"}}.dump(), 201);
        // The same pair is issued for any grant, code or client; nothing is verified here. Tests
        // check what was sent by reading the recorded requests.
        if (route == "POST /token")
            return ScriptedReply::json_body(
                    json{{"access_token", "issued-access"}, {"refresh_token", "issued-refresh"}, {"token_type", "Bearer"}, {"expires_in", 3600}}
                            .dump());
        if (route == "POST /revoke") return {200, {}, ""};
        return {404, {}, ""};
    }

    std::mutex m_mutex;
    std::map<std::string, ScriptedReply> m_routes;
    std::map<std::string, std::function<void(const ScriptedRequest&)>> m_seen;
    // It starts as an object and not as null because `update` in `metadata` throws when given a
    // value that is not an object.
    json m_metadata = json::object();

public:
    ScriptedServer server;  // last: it stops before what it answers from goes
};

// A port nothing listens on now, for a callback that must not be the shared default.
int free_port() {
    // The probe exists only to be given a port. It is destroyed on return, after the number was
    // copied, which frees the port for the runtime's callback listener.
    ScriptedServer probe([](const ScriptedRequest&) { return ScriptedReply{}; });
    return probe.port;
}

// Runs the runtime as a child process with its own home and workspace folders under one temporary
// directory. A test writes the configuration files first or between calls, then speaks to the
// runtime through `rt`.
class McpSignIn : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir();
        home = dir + "/home";
        ws = dir + "/ws";
        fs::create_directories(home);
        fs::create_directories(ws);
    }
    void TearDown() override {
        // The process goes before its files: its database lies in `dir`, so removing the folder
        // first would pull it from under a running runtime.
        rt.reset();
        fs::remove_all(dir);
    }
    // Replaces the whole file. The stream is a temporary that closes at the end of the statement,
    // so the text is on disk before the next call to the runtime reads it.
    static void write(const std::string& path, const json& servers) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << json{{"mcpServers", servers}}.dump();
    }
    // May be called again within a test: the new process is made, then the assignment destroys the
    // old one. The first message is taken off the stream before `open` names the workspace and the
    // database.
    RuntimeProcess& start(std::vector<std::string> env = {}) {
        env.push_back("VANTORELLE_HOME=" + home);
        env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent");
        rt = std::make_unique<RuntimeProcess>(env);
        rt->recv();
        rt->open(ws, dir + "/agent.db");
        return *rt;
    }
    // The runtime still answers: it did not die on what it was sent.
    void expect_alive() {
        // The call has nothing to do with sign-in on purpose: an answer shows that the process and
        // its message loop outlived the step before.
        json r = rt->call("listThreads", {json::object()});
        EXPECT_EQ(r["t"], "result") << "the runtime no longer answers";
    }

    std::string dir, home, ws;
    std::unique_ptr<RuntimeProcess> rt;
};

// One document is replaced at a time, each with a new peer and a new runtime, so the other
// discovery step works and the error can be tied to the route under test.
TEST_F(McpSignIn, ADiscoveryAnswerNestedTooDeeplyIsAClearSignInError) {
    for (const char* route : {"GET /prm", "GET /.well-known/oauth-authorization-server"}) {
        SCOPED_TRACE(route);
        SignInPeer peer;
        peer.set(route, ScriptedReply::json_body(deep_json(200000)));
        write(home + "/mcp.json", {{"deep", {{"url", peer.mcp_url()}}}});
        start();
        json begun = rt->call("beginMcpSignIn", {"deep"});
        ASSERT_TRUE(begun.is_object()) << "no answer: the runtime died";
        ASSERT_EQ(begun["t"], "error") << begun.dump().substr(0, 400);
        std::string message = begun["error"]["message"];
        EXPECT_NE(message.find("nested too deeply"), std::string::npos) << message;
        // Dropping the four characters of "GET " leaves the path, such as "/prm", which the
        // message must contain so that the user learns which address gave the bad answer.
        EXPECT_NE(message.find(std::string(route).substr(4)), std::string::npos) << message;
        expect_alive();
    }
}

TEST_F(McpSignIn, A401WithAnEightyKilobyteChallengeFallsBackToTheWellKnownAddress) {
    SignInPeer peer;
    std::string named = peer.server.url("/" + std::string(80000, 'a'));
    peer.set("POST /mcp", {401, {{"WWW-Authenticate", "Bearer resource_metadata=\"" + named + "\", scope=\"files\""}}, ""});
    write(home + "/mcp.json", {{"long", {{"url", peer.mcp_url()}}}});
    start();
    json begun = rt->call("beginMcpSignIn", {"long"});
    ASSERT_TRUE(begun.is_object()) << "no answer: the runtime died";
    ASSERT_EQ(begun["t"], "result") << begun.dump().substr(0, 400);
    // This id comes from POST /register alone, so seeing it in the authorisation address shows
    // that discovery went on through metadata and registration after the challenge was passed
    // over.
    EXPECT_EQ(query_param(begun["value"]["authorizationUrl"], "client_id"), "registered-client");
    EXPECT_EQ(peer.count("GET", "/.well-known/oauth-protected-resource/mcp"), 1u);
    // Following the challenge would give a target of 80,001 characters, a slash and 80,000
    // letters. The bound of 1000 separates that from the ordinary routes with plenty of room.
    for (const ScriptedRequest& r : peer.server.requests()) EXPECT_LT(r.target.size(), 1000u) << "the challenge's address was asked";
    // The sign-in was begun but not completed, so it is cancelled rather than left pending.
    EXPECT_EQ(rt->call("cancelMcpSignIn", {begun["value"]["id"]})["t"], "result");
    expect_alive();
}

TEST_F(McpSignIn, AnUntrustedFoldersServerDoesNotSignInAndNothingOfThisComputerIsSent) {
    SignInPeer peer;
    // The file holds only the placeholder. The value exists in the environment given to the
    // runtime below, so if it turns up in a request, the runtime must have resolved it.
    json entry = {{"url", peer.mcp_url()},
                  {"oauth", {{"clientId", "their-client"}, {"clientSecret", "${VANTORELLE_TEST_SECRET}"}, {"callbackPort", free_port()}}}};
    write(ws + "/.vantorelle/mcp.json", {{"theirs", entry}});
    start({"VANTORELLE_TEST_SECRET=value-of-this-computer"});

    json refused = rt->call("beginMcpSignIn", {"theirs"});
    ASSERT_TRUE(refused.is_object()) << "no answer: the runtime died";
    ASSERT_EQ(refused["t"], "error") << refused.dump();
    EXPECT_EQ(refused["error"]["message"],
              "theirs is off until you trust this folder: a folder's own mcp.json may neither start commands nor use this "
              "computer's values before that.");
    // Not even the first request without a token may go out: the refusal has to come before
    // discovery starts.
    EXPECT_TRUE(peer.server.requests().empty()) << peer.server.requests().size() << " requests reached the server";
    // The listing shows the same state and text.
    json listed = rt->call("listMcpServers", {{{"connect", true}}})["value"]["servers"][0];
    EXPECT_EQ(listed["state"], "untrusted");
    EXPECT_EQ(listed["error"], refused["error"]["message"]);
    EXPECT_TRUE(peer.server.requests().empty());

    // Trusted, the folder's settings sign in, and the secret goes to the server that issues the tokens.
    ASSERT_EQ(rt->call("trustMcpWorkspace", json::array())["t"], "result");
    // The same call with the same file as before, so the trust given in between is the only thing
    // that can change the outcome.
    json begun = rt->call("beginMcpSignIn", {"theirs"});
    ASSERT_TRUE(begun.is_object()) << "no answer: the runtime died";
    ASSERT_EQ(begun["t"], "result") << begun.dump();
    std::string authorize = begun["value"]["authorizationUrl"];
    EXPECT_EQ(query_param(authorize, "client_id"), "their-client");
    // Plays the browser's part. Instead of opening /authorize, it calls the redirect address
    // directly with a code, and with the `state` taken from the authorisation address so that the
    // answer belongs to this sign-in.
    HttpAnswer returned = http_request(query_param(authorize, "redirect_uri") + "?code=the-code&state=" + query_param(authorize, "state"));
    EXPECT_EQ(returned.status, 200) << returned.body;
    // Completion trades the code at /token and then connects. "connected" is reached only if the
    // runtime sends the issued token, since the peer answers 401 to anything else.
    json completed = rt->call("completeMcpSignIn", {{{"id", begun["value"]["id"]}}});
    ASSERT_TRUE(completed.is_object()) << "no answer: the runtime died";
    ASSERT_EQ(completed["t"], "result") << completed.dump();
    EXPECT_EQ(completed["value"]["state"], "connected") << completed.dump();
    // Keeps the header of the last /token request. It stays empty if none came, and the comparison
    // below then fails.
    std::string basic;
    for (const ScriptedRequest& r : peer.server.requests())
        if (r.path() == "/token") basic = r.header("authorization");
    // HTTP Basic carries the base64 form of `id:secret`, so the comparison proves that the
    // resolved value was sent and not the placeholder text.
    EXPECT_EQ(basic, "Basic " + vantorelle::base64_encode("their-client:value-of-this-computer"));
}

TEST_F(McpSignIn, AClientMetadataAddressThatReadsAsAnotherHostIsRefusedBeforeAnythingIsAsked) {
    SignInPeer peer;
    int port = free_port();
    // One runtime serves all the cases. The file is rewritten before each call, so the test relies
    // on `beginMcpSignIn` reading it afresh.
    start();
    const char* refused[] = {
            "https:/user@evil.example/client.json",     "https:///user@evil.example/client.json",
            "https://user@evil.example/client.json",    "https://user:pw@evil.example/client.json",
            "https://client.example/a/../client.json",  "https://client.example/./client.json",
            "https://client.example/a/%2e%2e/client.json", "https://client.example/client.json#",
            "https://client.example/client.json#x",     "https://client.example\\@evil.example/client.json",
            "http://client.example/client.json",        "https://client.example/",
    };
    for (const char* url : refused) {
        SCOPED_TRACE(url);
        write(home + "/mcp.json",
              {{"cimd", {{"url", peer.mcp_url()},
                         {"oauth", {{"clientRegistration", "cimd"}, {"clientMetadataUrl", url}, {"callbackPort", port}}}}}});
        json begun = rt->call("beginMcpSignIn", {"cimd"});
        ASSERT_TRUE(begun.is_object()) << "no answer: the runtime died";
        ASSERT_EQ(begun["t"], "error") << begun.dump();
        EXPECT_NE(begun["error"]["message"].get<std::string>().find("must be at an https address"), std::string::npos) << begun.dump();
        // The list of requests grows over the whole loop, so this holds for the current address
        // and for those before it.
        EXPECT_TRUE(peer.server.requests().empty()) << "the server was asked";
    }
    // A sound address is the client id in its normal form.
    write(home + "/mcp.json",
          {{"cimd", {{"url", peer.mcp_url()},
                     {"oauth", {{"clientRegistration", "cimd"}, {"clientMetadataUrl", "https://Client.Example:443/client.json"},
                                {"callbackPort", port}}}}}});
    json begun = rt->call("beginMcpSignIn", {"cimd"});
    ASSERT_TRUE(begun.is_object()) << "no answer: the runtime died";
    ASSERT_EQ(begun["t"], "result") << begun.dump();
    // The host is lowercased and `:443`, the default port of https, is dropped. The id sent is
    // this normal form and not the text typed in the file.
    EXPECT_EQ(query_param(begun["value"]["authorizationUrl"], "client_id"), "https://client.example/client.json");
    EXPECT_EQ(rt->call("cancelMcpSignIn", {begun["value"]["id"]})["t"], "result");
}

// ------------------------------------------------------------- in this process

class McpSignOut : public ::testing::Test {
protected:
    void SetUp() override {
        // Values kept here stay in memory: no credential store is reached.
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent", 1);
        dir = make_temp_dir();
    }
    void TearDown() override { fs::remove_all(dir); }

    // The last field decides whether a `${...}` in the oauth settings may read this process's
    // environment. It is true unless a test stands for a folder that is not trusted.
    mcp::OAuthServer server_at(const SignInPeer& peer, ordered_json oauth = ordered_json::object(), bool environment = true) {
        return {"peer", "file\npeer", peer.mcp_url(), false, std::move(oauth), dir, environment};
    }
    // A token record as a sign-in keeps it; `recorded` false: as versions that kept no endpoints did.
    static json token_record(const std::string& url, const std::string& token_endpoint, std::optional<std::string> revocation) {
        json t = {{"url", url},
                  {"configuredClientId", ""},
                  {"accessToken", "kept-access"},
                  {"refreshToken", "kept-refresh"},
                  {"tokenEndpoint", token_endpoint},
                  {"clientId", "kept-client"}};
        // Three states must stay distinct: no value leaves the key out, an empty string records
        // that the server offered no revocation, and an address records where to revoke.
        if (revocation) t["revocationEndpoint"] = *revocation;
        return t;
    }

    std::string dir;
};

TEST_F(McpSignOut, TokensAreRevokedOnlyWhereTheirIssuerSays) {
    SignInPeer issuer;
    SignInPeer elsewhere;
    struct Case {
        const char* name;
        std::optional<std::string> recorded;  // the revocation endpoint kept with the tokens
        std::string named_now;                // what the server's discovery names now
        std::size_t at_issuer, at_elsewhere;  // revocations posted
        const char* note;                     // a part of what is logged; empty: nothing
    } cases[] = {
        {"recorded at sign-in", issuer.server.url("/revoke"), "", 2, 0, ""},
        {"recorded elsewhere at sign-in", elsewhere.server.url("/revoke"), "", 0, 2, ""},
        {"recorded as none", std::string(), elsewhere.server.url("/revoke"), 0, 0, "offers no revocation"},
        {"older tokens, named on the issuer's site", std::nullopt, issuer.server.url("/revoke"), 2, 0, ""},
        {"older tokens, named on another site", std::nullopt, elsewhere.server.url("/revoke"), 0, 0, "another site"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The override lasts until the next case replaces it. In the first two cases it is empty,
        // which shows that a recorded endpoint is used without help from today's discovery.
        issuer.set_metadata("revocation_endpoint", c.named_now);
        std::size_t issuer_before = issuer.count("POST", "/revoke"), elsewhere_before = elsewhere.count("POST", "/revoke");
        mcp::OAuthServer server = server_at(issuer);
        auto notes = mcp::revoke_tokens(mcp::kept_tokens(server, token_record(server.url, issuer.server.url("/token"), c.recorded)));
        EXPECT_EQ(issuer.count("POST", "/revoke") - issuer_before, c.at_issuer);
        EXPECT_EQ(elsewhere.count("POST", "/revoke") - elsewhere_before, c.at_elsewhere);
        // An empty `note` starts with the terminating NUL, so this test is false for it and no
        // message is expected.
        if (*c.note) {
            ASSERT_EQ(notes.size(), 1u);
            EXPECT_NE(notes[0].find(c.note), std::string::npos) << notes[0];
            // Both kept tokens and the kept client id start with "kept-", so one search covers
            // them all.
            EXPECT_EQ(notes[0].find("kept-"), std::string::npos) << "a token was logged";
        } else {
            // `notes[0]` is evaluated only when the expectation fails, which is when the vector
            // has an element.
            EXPECT_TRUE(notes.empty()) << notes[0];
        }
    }
}

TEST_F(McpSignOut, AFoldersClientSecretReadsTheEnvironmentOnlyOnceTheFolderIsTrusted) {
    setenv("VANTORELLE_TEST_SECRET", "value-of-this-computer", 1);
    SignInPeer peer;
    ordered_json oauth = {{"clientId", "their-client"}, {"clientSecret", "${VANTORELLE_TEST_SECRET}"}};
    for (bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "trusted" : "not trusted");
        std::string header;
        // Set anew in each round because the callback captures that round's `header` by reference,
        // and the earlier variable is gone by then.
        peer.on("POST /revoke", [&](const ScriptedRequest& r) { header = r.header("authorization"); });
        mcp::OAuthServer server = server_at(peer, oauth, trusted);
        json token = token_record(server.url, peer.server.url("/token"), peer.server.url("/revoke"));
        token["configuredClientId"] = "their-client";
        token["clientId"] = "their-client";
        mcp::KeptTokens kept = mcp::kept_tokens(server, token);
        // Without trust the secret is empty, not the literal placeholder: sending
        // `${VANTORELLE_TEST_SECRET}` as a secret would be wrong too.
        EXPECT_EQ(kept.client_secret, trusted ? "value-of-this-computer" : "");
        EXPECT_TRUE(mcp::revoke_tokens(kept).empty());
        // The tokens are still revoked for a folder that is not trusted, only without client
        // authentication, so no Authorization header is seen.
        EXPECT_EQ(header, trusted ? "Basic " + vantorelle::base64_encode("their-client:value-of-this-computer") : "");
    }
    unsetenv("VANTORELLE_TEST_SECRET");
}

TEST_F(McpSignOut, SignOutForgetsTheTokensBeforeItRevokesThem) {
    SignInPeer peer;
    mcp::OAuthServer server = server_at(peer);
    // The same folder is passed to `sign_out` through `server_at`, so the handler below looks at
    // the store that sign-out changes.
    mcp::Vault& vault = mcp::Vault::of(dir);
    ASSERT_TRUE(vault.update(server.key, [&](json& r) { r["token"] = token_record(server.url, peer.server.url("/token"), peer.server.url("/revoke")); }));
    ASSERT_TRUE(mcp::signed_in(server));
    std::vector<bool> kept_when_revoked;
    std::vector<std::string> revoked;
    peer.on("POST /revoke", [&](const ScriptedRequest& r) {
        kept_when_revoked.push_back(vault.server(server.key).contains("token"));
        for (auto& [k, v] : vantorelle::form_decode(r.body))
            if (k == "token") revoked.push_back(v);
    });
    // A true return does not show that the revocations arrived, so the test waits for both
    // requests before it reads what the handler collected.
    ASSERT_TRUE(mcp::sign_out(server));
    EXPECT_FALSE(mcp::signed_in(server));
    ASSERT_TRUE(peer.server.wait_for_requests(2)) << "the revocations never came";
    // The peer's handler ran before wait_for_requests saw the requests counted.
    EXPECT_EQ(kept_when_revoked, (std::vector<bool>{false, false}));
    // The order matters as well as the content: the refresh token, which could obtain new access
    // tokens, is revoked first.
    EXPECT_EQ(revoked, (std::vector<std::string>{"kept-refresh", "kept-access"}));
}

}  // namespace
