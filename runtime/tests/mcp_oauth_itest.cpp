// OAuth sign-in of URL MCP servers over the runtime's standard streams, against the dev service's
// MCP server that signs in on its identity provider (as streamable HTTP and over the older event
// stream): discovery, registration of the app as a client or a client metadata document as the
// client id, the browser's return to the runtime's listener on 127.0.0.1 (a plain HTTP client
// following the redirects stands in for the browser), the token used when connecting, and
// sign-out with the tokens revoked at the provider.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/form.h"
#include "base/url.h"
#include "dev_service_process.h"
#include "harness.h"
#include "platform/process.h"

using namespace rt_test;
namespace fs = std::filesystem;

namespace {

// The dev service on a free port; it ends with this test program (its standard input closes).
// Its access tokens live 30 seconds, inside the minute before expiry in which the runtime
// refreshes them, so every connection after the sign-in refreshes first.
DevServiceProcess& dev_service() { return shared_dev_service({"--access-ttl", "30"}); }

struct Fetched {
    long status = 0;
    std::string body;
    std::string last_url;
};

// GET, following redirects as a browser would, with a cookie engine of its own.
Fetched browse(const std::string& url) {
    Fetched f;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* p, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(p, s * n);
        return s * n;
    });
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
    curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
    char* last = nullptr;
    curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &last);
    if (last) f.last_url = last;
    curl_easy_cleanup(curl);
    return f;
}

json test_service(const std::string& path, const char* method = "GET", const json& body = nullptr) {
    std::string url = dev_service().ready()["testUrl"].get<std::string>() + path;
    return http_request(url, method, body.is_null() ? "" : body.dump()).parsed();
}

// What the provider's revocation endpoint revoked, oldest first.
json revocations() { return test_service("identity/revocations")["revocations"]; }

// How many requests reached the provider's revocation endpoint, answered or failed.
int revocation_requests() { return test_service("stats").value("revocation", 0); }

// Sign-out revokes in the background: waits (at most two minutes) until `count` requests have
// reached the revocation endpoint; answers whether they did.
bool revocation_requests_reach(int count) {
    auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (revocation_requests() < count) {
        if (std::chrono::steady_clock::now() > guard) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

class McpOAuth : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir();
        fs::create_directories(dir + "/home");
        fs::create_directories(dir + "/ws");
        url = dev_service().origin + "/mcp/oauth";
        use_entry({{"url", url}});
    }
    // The one server of the user's file, "dev-oauth", and a runtime that reads it.
    void use_entry(const json& entry) {
        rt.reset();
        std::ofstream(dir + "/home/mcp.json") << json{{"mcpServers", {{"dev-oauth", entry}}}}.dump();
        rt = std::make_unique<RuntimeProcess>(
                std::vector<std::string>{"VANTORELLE_HOME=" + dir + "/home", "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"});
        rt->recv();
        rt->open(dir + "/ws", dir + "/agent.db");
    }
    // Signs in through the browser's return; answers the authorization address.
    std::string sign_in() {
        json begun = rt->call("beginMcpSignIn", {"dev-oauth"});
        EXPECT_EQ(begun["t"], "result") << begun.dump();
        std::string authorize = begun["value"].value("authorizationUrl", "");
        Fetched returned = browse(authorize);
        EXPECT_EQ(returned.status, 200) << returned.body;
        json completed = rt->call("completeMcpSignIn", {{{"id", begun["value"]["id"]}}});
        EXPECT_EQ(completed["t"], "result") << completed.dump();
        EXPECT_EQ(completed["value"]["state"], "connected") << completed.dump();
        return authorize;
    }
    void TearDown() override {
        rt.reset();
        fs::remove_all(dir);
    }
    json listed(bool connect) {
        json r = rt->call("listMcpServers", {{{"connect", connect}}});
        EXPECT_EQ(r["t"], "result") << r.dump();
        return r["value"]["servers"][0];
    }

    std::string dir, url;
    std::unique_ptr<RuntimeProcess> rt;
};

TEST_F(McpOAuth, SignInCompletesThroughTheLoopbackReturnAndTheServerConnects) {
    json before = listed(true);
    EXPECT_EQ(before["state"], "unauthorized");
    EXPECT_EQ(before["oauth"], (json{{"signedIn", false}}));

    json begun = rt->call("beginMcpSignIn", {"dev-oauth"});
    ASSERT_EQ(begun["t"], "result") << begun.dump();
    std::string authorize = begun["value"]["authorizationUrl"];
    std::string redirect = query_param(authorize, "redirect_uri");
    ASSERT_EQ(redirect.rfind("http://127.0.0.1:", 0), 0u) << redirect;
    EXPECT_EQ(query_param(authorize, "code_challenge_method"), "S256");
    EXPECT_EQ(query_param(authorize, "resource"), url);
    EXPECT_FALSE(query_param(authorize, "client_id").empty());  // registered on the fly

    // A return that is not this sign-in's is refused, and the sign-in goes on.
    Fetched forged = browse(redirect + "?code=forged&state=not-the-state");
    EXPECT_EQ(forged.status, 400);
    EXPECT_NE(forged.body.find("does not belong to the sign-in in progress"), std::string::npos);

    Fetched returned = browse(authorize);
    EXPECT_EQ(returned.status, 200) << returned.body;
    EXPECT_EQ(returned.last_url.rfind(redirect + "?", 0), 0u) << returned.last_url;
    EXPECT_NE(returned.body.find("Signed in"), std::string::npos);

    json completed = rt->call("completeMcpSignIn", {{{"id", begun["value"]["id"]}}});
    ASSERT_EQ(completed["t"], "result") << completed.dump();
    EXPECT_EQ(completed["value"]["state"], "connected") << completed.dump();

    json after = listed(true);
    EXPECT_EQ(after["state"], "connected") << after.dump();
    EXPECT_EQ(after["toolCount"], 2);
    EXPECT_EQ(after["oauth"]["signedIn"], true);
    json stats = test_service("stats");
    EXPECT_GE(stats["grants"].value("refresh_token", 0), 2) << stats.dump();
    // Signed in already: beginning again ends at once.
    EXPECT_EQ(rt->call("beginMcpSignIn", {"dev-oauth"})["value"]["status"], "authorized");

    // Signing out forgets the tokens here, then revokes them at the provider.
    std::size_t revoked_before = revocations().size();
    int requests_before = revocation_requests();
    json out = rt->call("signOutMcpServer", {"dev-oauth"});
    ASSERT_EQ(out["t"], "result") << out.dump();
    EXPECT_EQ(out["value"]["oauth"]["signedIn"], false);
    EXPECT_EQ(listed(true)["state"], "unauthorized");
    ASSERT_TRUE(revocation_requests_reach(requests_before + 2)) << "the tokens were never revoked: " << revocations().dump();
    json seen = revocations();
    ASSERT_EQ(seen.size(), revoked_before + 2) << seen.dump();  // the refresh token, then the access token
    EXPECT_EQ(seen[revoked_before]["clientId"], query_param(authorize, "client_id"));
    EXPECT_EQ(seen[revoked_before]["revoked"], json::array({"RefreshToken"}));
    EXPECT_EQ(seen[revoked_before]["status"], 200);
}

TEST_F(McpOAuth, ARevocationTheProviderFailsStillSignsOutHere) {
    sign_in();
    std::size_t revoked_before = revocations().size();
    int requests_before = revocation_requests();
    test_service("faults", "POST", {{"revocation", "503"}});
    json out = rt->call("signOutMcpServer", {"dev-oauth"});
    bool tried = revocation_requests_reach(requests_before + 2);
    test_service("faults", "DELETE");
    ASSERT_TRUE(tried) << "the revocations were never tried";
    ASSERT_EQ(out["t"], "result") << out.dump();
    EXPECT_EQ(out["value"]["oauth"]["signedIn"], false);
    EXPECT_EQ(out["value"]["state"], "unauthorized");
    EXPECT_EQ(revocations().size(), revoked_before);
}

TEST_F(McpOAuth, AClientMetadataDocumentIsTheClientId) {
    const std::string document = dev_service().ready()["mcpClientMetadataUrl"];
    use_entry({{"url", url}, {"oauth", {{"clientRegistration", "cimd"}, {"clientMetadataUrl", document}}}});
    std::string authorize = sign_in();
    EXPECT_EQ(query_param(authorize, "client_id"), document);
    // The document's one loopback callback: the port a client of one's own gets too.
    EXPECT_EQ(query_param(authorize, "redirect_uri"), "http://127.0.0.1:53682/callback");
    EXPECT_EQ(listed(true)["state"], "connected");

    // A document elsewhere than at an https address is refused before anything is asked.
    std::string plain = "http://" + document.substr(std::string("https://").size());
    use_entry({{"url", url}, {"oauth", {{"clientRegistration", "cimd"}, {"clientMetadataUrl", plain}}}});
    json refused = rt->call("beginMcpSignIn", {"dev-oauth"});
    ASSERT_EQ(refused["t"], "error") << refused.dump();
    EXPECT_NE(refused["error"]["message"].get<std::string>().find("must be at an https address"), std::string::npos) << refused.dump();
}

TEST_F(McpOAuth, AServerOfTheOlderEventStreamSignsInTheSameWay) {
    use_entry({{"type", "sse"}, {"url", url + "/sse"}});
    json before = listed(true);
    EXPECT_EQ(before["state"], "unauthorized") << before.dump();
    EXPECT_EQ(before["transport"], "sse");
    EXPECT_EQ(before["oauth"], (json{{"signedIn", false}}));
    std::string authorize = sign_in();
    EXPECT_EQ(query_param(authorize, "resource"), url);  // the resource its metadata names
    json after = listed(true);
    EXPECT_EQ(after["state"], "connected") << after.dump();
    EXPECT_EQ(after["toolCount"], 2);
}

TEST_F(McpOAuth, ACancelledSignInStopsListeningAndCannotBeCompleted) {
    json begun = rt->call("beginMcpSignIn", {"dev-oauth"});
    ASSERT_EQ(begun["t"], "result") << begun.dump();
    std::string redirect = query_param(begun["value"]["authorizationUrl"], "redirect_uri");
    EXPECT_EQ(rt->call("cancelMcpSignIn", {begun["value"]["id"]})["t"], "result");
    EXPECT_EQ(browse(redirect + "?code=x&state=y").status, 0);  // nobody listens any more
    json late = rt->call("completeMcpSignIn", {{{"id", begun["value"]["id"]}}});
    EXPECT_EQ(late["t"], "error");
}

}  // namespace
