// The fetch proxy against the development service: HTTP/1.1 and HTTPS with HTTP/2, streaming,
// cancellation, a slow page, and the 401 rule with a real identity provider.
#include "fetch/api_fetch.h"

#include "app/sign_in.h"
#include "auth/auth_service.h"
#include "base/base64.h"
#include "dev_service.h"
#include "shared_credential_store.h"
#include "platform/credential_store.h"
#include "base/text.h"
#include "base/patience.h"

#include <condition_variable>
#include <filesystem>
#include <gtest/gtest.h>
#include <thread>

namespace vantorelle {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::DevService;
using test_support::kPatience;

std::string b64(std::string_view bytes) { return base64_encode(bytes); }

// The page's side of one fetch: what it was answered and what its channel carried.
struct Page {
    // The callbacks that record an answer, a chunk or a close write under this lock and then
    // notify `changed`, so a test thread can wait on what they record.
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Result<ordered_json, std::string>> answer;
    // A second answer would overwrite the first in `answer`, so this count is what gives it away.
    int answers = 0;
    std::vector<std::string> chunks;
    std::string body;
    std::vector<json> closes;
    bool chunk_before_answer = false;
    // The first time is taken once, while `chunks` is still empty; their difference tells a
    // streamed body from one delivered in a single burst.
    std::chrono::steady_clock::time_point first_chunk_at{}, closed_at{};
    // Atomic because the proxy's callbacks read it without the lock while a test clears it.
    std::atomic<bool> alive{true};
    // A slow page: bytes wait until drained; the peak is what the proxy let pile up.
    std::atomic<std::uint64_t> queued{0};
    std::uint64_t peak = 0;

    // The callbacks hold a plain pointer to this Page, so it must stay at its address for as long
    // as the proxy may call them.
    FetchPage bind() {
        FetchPage p;
        p.answer = [this](Result<ordered_json, std::string> r) {
            std::lock_guard g(lock);
            ++answers;
            answer.emplace(std::move(r));
            changed.notify_all();
        };
        p.send_chunk = [this](std::string bytes) {
            // False tells the proxy that nobody takes the bytes any more. The check comes before
            // any recording, so a gone page gains no chunks.
            if (!alive) return false;
            std::lock_guard g(lock);
            if (!answer) chunk_before_answer = true;
            if (chunks.empty()) first_chunk_at = std::chrono::steady_clock::now();
            body += bytes;
            queued += bytes.size();
            // Taken after the new bytes are added, so the peak includes the piece that crossed the
            // threshold.
            peak = std::max<std::uint64_t>(peak, queued.load());
            // Moved from last: the body, the byte count and the peak need the bytes first.
            chunks.push_back(std::move(bytes));
            changed.notify_all();
            return true;
        };
        p.send_close = [this](const json& m) {
            std::lock_guard g(lock);
            closes.push_back(m);
            closed_at = std::chrono::steady_clock::now();
            changed.notify_all();
            return true;
        };
        p.queued_bytes = [this] { return queued.load(); };
        p.alive = [this] { return alive.load(); };
        return p;
    }
    // The predicate runs with `lock` held, so it may read the fields directly but must not lock
    // again. The result is false when the limit passes first.
    template <class Pred>
    bool wait(Pred pred, std::chrono::milliseconds limit = kPatience) {
        std::unique_lock g(lock);
        return changed.wait_for(g, limit, [&] { return pred(); });
    }
    bool wait_answer() { return wait([&] { return answer.has_value(); }); }
    // An aborted fetch sends no close, so tests of an abort wait for the answer or for a fixed
    // time instead.
    bool wait_closed() { return wait([&] { return !closes.empty(); }); }
    // -1 stands for both no answer yet and a failed fetch, and cannot be taken for an HTTP status.
    // It reads without the lock, so call it after a wait has returned.
    long status() { return answer && answer->ok() ? (*answer)->at("status").get<long>() : -1; }
    std::string error() { return answer && !answer->ok() ? answer->error() : std::string(); }
};

using testing::SharedStore;

// Each test has its own folder, memory keyring and table of pending fetches, while the development
// service is shared. Nobody is signed in until a test calls sign_in(), and fetches started before
// that carry no token.
class ApiFetchIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        // The service outlives the test, so it is reset on both sides: here against what an
        // earlier test left, in TearDown for the next one.
        dev.post("reset", "{}");
        // The process id and the test's name keep parallel runs apart; the folder is still emptied
        // first, since a process id can come round again.
        dir = fs::temp_directory_path() / ("vantorelle-fetch-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        keyring = platform::make_memory_credential_store("com.merrowfeld.vantorelle");
    }
    void TearDown() override {
        dev.post("reset", "{}");
        fs::remove_all(dir);
    }

    // `tls` must match the flag given to fetch(): the environment's base address is chosen by the
    // same flag, and a URL outside it is refused.
    std::string api(const std::string& route, bool tls = false) {
        return dev.info[tls ? "tlsApiBaseUrl" : "apiBaseUrl"].get<std::string>() + route;
    }
    // Built anew for each fetch from the fixture's present state, so a change to `auth` or
    // `threshold` counts for the fetches started after it. The pending table is shared, which lets
    // a test abort by id.
    FetchEnvironment environment(bool tls = false) {
        FetchEnvironment e;
        e.pending = pending;
        e.auth = auth;
        e.api_base_url = dev.info[tls ? "tlsApiBaseUrl" : "apiBaseUrl"].get<std::string>();
        e.server_url = dev.info[tls ? "tlsServerUrl" : "serverUrl"].get<std::string>();
        HttpClientSettings s = api_client_settings();
        s.ca_file = dev.info["caFile"].get<std::string>();
        e.client = HttpClient::build(s).value();
        e.pause_threshold = threshold;
        return e;
    }
    void fetch(Page& page, const std::string& id, json request, bool tls = false) {
        start_api_fetch(environment(tls), id, request, page.bind());
    }
    json get(const std::string& url) { return json{{"method", "GET"}, {"url", url}}; }
    // Locked because fetches remove their entries while the test thread looks.
    std::size_t pending_count() {
        std::lock_guard g(pending->lock);
        return pending->cancels.size();
    }
    // A signed-in user through the real identity provider (curl plays the browser).
    void sign_in() {
        AuthServiceOptions o;
        o.environment = Environment::Staging;
        o.identity_url = dev.info["identityUrl"].get<std::string>();
        o.oauth = {"vantorelle-desktop", dev.info["scope"].get<std::string>()};
        HttpClientSettings s = auth_client_settings();
        s.total_timeout = kPatience;  // a guard against a hang
        o.http_client = HttpClient::build(s).value();
        o.allow_loopback_http = true;
        // Same folder, label and keyring as store() below, so a test can read back what the
        // service saved.
        auto tokens = std::make_unique<TokenStore>(dir, "staging", std::make_unique<SharedStore>(keyring));
        std::string jar = (dir / "jar").string();
        // curl both reads and writes the one jar, so the provider's cookies last from one run to
        // the next, and -L follows the redirects on to the service's loopback address.
        std::string browser = "curl -s -L -o /dev/null -c " + jar + " -b " + jar;
        auth = std::make_shared<AuthService>(
            std::move(o), std::move(tokens), [browser](const std::string& url) { return run_browser_command(browser, url); },
            [](const AuthState&) {});
        ASSERT_EQ(auth->sign_in().status, AuthState::Status::SignedIn);
    }
    TokenStore store() { return TokenStore(dir, "staging", std::make_unique<SharedStore>(keyring)); }
    // The entry may be missing before the first refresh, hence the default of 0. Tests compare
    // differences, not totals.
    long refresh_grants() { return dev.stats()["grants"].value("refresh_token", 0L); }
    // Whether `done` comes true, looked at every 10 ms within the guard.
    template <class Pred>
    static bool eventually(Pred done) {
        // The condition is tested before the clock, so one that is already true succeeds at once,
        // and one that comes true during the last sleep still counts.
        auto end = std::chrono::steady_clock::now() + kPatience;
        while (!done()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Whether a request is held at the service by a fault marked "held".
    bool held_at_service() {
        // Waiting for this before an abort or a release makes sure the request has really reached
        // the service, which a fixed sleep could not promise.
        return eventually([&] { return dev.get_json("faults/held").value("held", 0) > 0; });
    }

    DevService& dev = DevService::get();
    // Shared between the fetches and abort_api_fetch: an abort finds its fetch here by id.
    PendingFetches pending = std::make_shared<PendingFetchesState>();
    std::shared_ptr<AuthService> auth;
    // 2 MiB, far above what most tests here send; the slow page test lowers it before its fetch.
    std::uint64_t threshold = 2 * 1024 * 1024;
    fs::path dir;
    std::shared_ptr<platform::CredentialStore> keyring;
};

TEST_F(ApiFetchIntegration, PostRoundTripDropsPageCredentialsAndStreamsTheBody) {
    Page page;
    // The lower-case method must arrive as POST, and the two spellings of X-Test must arrive as
    // two values under one name. The body travels as base64 with an explicit length of 11 (5 + 1 +
    // 5), so a zero byte in the middle must not cut it short.
    json request{{"method", "post"},
                 {"url", api("echo?x=1")},
                 {"headers", json::array({json::array({"Cookie", "a=b"}), json::array({"Authorization", "Bearer page"}),
                                          json::array({"X-Test", "1"}), json::array({"x-test", "2"}),
                                          json::array({"Content-Type", "application/octet-stream"})})},
                 {"body", b64(std::string("hello\0world", 11))}};
    fetch(page, "f1", request);
    // Waits for the close, not just the answer: the answer comes with the head, and the body is
    // complete only at the close.
    ASSERT_TRUE(page.wait_closed());
    ASSERT_EQ(page.status(), 200) << page.error();
    EXPECT_EQ((*page.answer)->at("statusText"), "OK");
    EXPECT_EQ((*page.answer)->at("url"), api("echo?x=1"));
    EXPECT_EQ(dump_json(page.closes.front()), R"({"type":"end"})");
    EXPECT_EQ(page.closes.size(), 1u);
    json echo = parse_json(page.body);
    EXPECT_EQ(echo["method"], "POST");
    EXPECT_EQ(echo["bodyBase64"], b64(std::string("hello\0world", 11)));
    std::vector<std::string> tests;
    for (const auto& h : echo["headers"]) {
        std::string name = h[0];
        EXPECT_NE(name, "cookie");
        EXPECT_NE(name, "authorization");  // nobody signed in: none at all
        if (name == "x-test") tests.push_back(h[1]);
        if (name == "content-type") {
            EXPECT_EQ(h[1], "application/octet-stream");
        }
        if (name == "user-agent") {
            EXPECT_EQ(h[1], "VantorelleDesktop/0.1.0");
        }
    }
    // Both values, in the order the page gave them: a repeated header is neither merged nor
    // replaced.
    EXPECT_EQ(tests, (std::vector<std::string>{"1", "2"}));
    // Looked at straight after the close, with no wait, so a fetch must drop its pending entry
    // before it sends the close.
    EXPECT_EQ(pending_count(), 0u);
}

TEST_F(ApiFetchIntegration, GetAndHeadAndStatusesReachThePageUnchanged) {
    struct Case {
        std::string method, route;
        long status;
        const char* status_text;
        bool has_body;
    };
    // The 302 must come back as itself with its location header, not be followed. 299 has no
    // standard reason phrase, so its text is empty. 204 and HEAD close without a single body byte.
    const Case cases[] = {
        {"GET", "status/404", 404, "Not Found", true},
        {"GET", "status/503", 503, "Service Unavailable", true},
        {"GET", "status/204", 204, "No Content", false},
        {"HEAD", "echo", 200, "OK", false},
        {"GET", "status/302?location=/elsewhere", 302, "Found", true},
        {"GET", "status/299", 299, "", true},
    };
    for (const auto& c : cases) {
        Page page;
        fetch(page, "s", json{{"method", c.method}, {"url", api(c.route)}});
        ASSERT_TRUE(page.wait_closed()) << c.route;
        EXPECT_EQ(page.status(), c.status) << c.route << page.error();
        EXPECT_EQ((*page.answer)->at("statusText"), c.status_text);
        EXPECT_EQ(!page.body.empty(), c.has_body) << c.route;
        if (c.status == 302) {
            bool location = false;
            for (const auto& h : (*page.answer)->at("headers")) location |= h[0] == "location" && h[1] == "/elsewhere";
            EXPECT_TRUE(location);
        }
    }
    // set-cookie and values with bytes above 0x7E never reach the page.
    Page page;
    // %C3%A9 decodes to the bytes C3 and A9, both above the limit. x-fine is the control: it shows
    // that headers asked for this way do reach the page when nothing forbids them.
    fetch(page, "h", get(api("status/200?header=set-cookie:a=b&header=x-odd:caf%C3%A9&header=x-fine:yes")));
    ASSERT_TRUE(page.wait_closed());
    std::string names;
    for (const auto& h : (*page.answer)->at("headers")) names += h[0].get<std::string>() + ",";
    EXPECT_EQ(names.find("set-cookie"), std::string::npos);
    EXPECT_EQ(names.find("x-odd"), std::string::npos);
    EXPECT_NE(names.find("x-fine"), std::string::npos);
}

TEST_F(ApiFetchIntegration, RefusedRequestsFailWithTheirTextAndLeaveNothingBehind) {
    // An allowed address, so the cases that use it can fail only for their bad method, body or
    // header.
    std::string base = api("echo");
    std::string port = std::to_string(dev.info["port"].get<int>());
    struct Case {
        json request;
        std::string error;
    };
    // The first five fail on the address: another host name, another port, a user name in it,
    // another scheme, no URL at all. "abc" is no valid base64, as its length is not a multiple of
    // four. The last error names the header in lower case although the page wrote X-A.
    const Case cases[] = {
        {get("http://localhost:" + port + "/echo"), "not-allowed"},
        {get("http://127.0.0.1:1/echo"), "not-allowed"},
        {get("http://user@127.0.0.1:" + port + "/echo"), "not-allowed"},
        {get("file:///etc/passwd"), "not-allowed"},
        {get("nonsense"), "not-allowed"},
        {json{{"method", "GE T"}, {"url", base}}, "bad-request: method GE T"},
        {json{{"method", "POST"}, {"url", base}, {"body", "abc"}}, "bad-request: body"},
        {json{{"method", "GET"}, {"url", base}, {"headers", json::array({json::array({"bad name", "v"})})}}, "bad-request: header bad name"},
        {json{{"method", "GET"}, {"url", base}, {"headers", json::array({json::array({"X-A", "a\nb"})})}}, "bad-request: header x-a value"},
    };
    for (const auto& c : cases) {
        Page page;
        fetch(page, "bad", c.request);
        ASSERT_TRUE(page.wait_answer());
        EXPECT_EQ(page.error(), c.error) << dump_json(c.request);
        // Checked as soon as the answer is in, so a refused request must have no entry left by the
        // time it answers.
        EXPECT_EQ(pending_count(), 0u);
    }
    Page network;
    auto env = environment();
    // The dead port is made the allowed base, so the request passes the address check and fails on
    // connecting. The rest of the error text depends on the system, so only its prefix is
    // compared.
    env.api_base_url = "http://127.0.0.1:1/";
    start_api_fetch(env, "n", get("http://127.0.0.1:1/x"), network.bind());
    ASSERT_TRUE(network.wait_answer());
    EXPECT_TRUE(network.error().starts_with("network: ")) << network.error();
}

TEST_F(ApiFetchIntegration, ChunksAndEventsArriveBeforeTheEnd) {
    Page stream;
    fetch(stream, "st", get(api("stream?chunks=4&size=1000&interval=300")));
    Page events;
    fetch(events, "ev", get(api("sse?count=3&interval=300")));
    ASSERT_TRUE(stream.wait_closed());
    ASSERT_TRUE(events.wait_closed());
    EXPECT_EQ(stream.body, std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c') + std::string(1000, 'd'));
    // At least four, since a piece from the service may arrive split.
    EXPECT_GE(stream.chunks.size(), 4u);
    // Four chunks 300 ms apart span about 900 ms, and three events about 600 ms. The limits leave
    // room for jitter, yet a body held back until its end would show almost no gap.
    EXPECT_GT(stream.closed_at - stream.first_chunk_at, 600ms);
    EXPECT_GT(events.closed_at - events.first_chunk_at, 400ms);
    EXPECT_NE(events.body.find("data: {\"n\":3}"), std::string::npos);
}

TEST_F(ApiFetchIntegration, AbortBeforeTheHeadAndDuringTheBody) {
    Page slow;
    // The head would come after ten minutes: an answer within the wait's guard is the abort's.
    fetch(slow, "slow", get(api("slow?ms=600000")));
    // Gives the request time to get under way, so the abort meets a fetch that is waiting for its
    // head.
    std::this_thread::sleep_for(200ms);
    abort_api_fetch(pending, "slow");
    ASSERT_TRUE(slow.wait_answer());
    EXPECT_EQ(slow.error(), "aborted");

    Page endless;
    fetch(endless, "end", get(api("endless?interval=50")));
    // Two chunks mean that the head was answered, so this abort falls in the body.
    ASSERT_TRUE(endless.wait([&] { return endless.chunks.size() >= 2; }));
    abort_api_fetch(pending, "end");
    std::size_t seen = 0;
    {
        // Counted after the abort. One chunk may already have been on its way, hence `seen + 1`
        // below; without the abort, 400 ms at one chunk every 50 ms would bring about eight.
        std::lock_guard g(endless.lock);
        seen = endless.chunks.size();
    }
    std::this_thread::sleep_for(400ms);
    std::lock_guard g(endless.lock);
    EXPECT_TRUE(endless.closes.empty());
    EXPECT_LE(endless.chunks.size(), seen + 1);
    // The page already had its answer, so an abort during the body must not send "aborted" as a
    // second one.
    EXPECT_EQ(endless.answers, 1);
    EXPECT_EQ(pending_count(), 0u);
    abort_api_fetch(pending, "end");  // again: nothing happens
}

TEST_F(ApiFetchIntegration, AReusedIdKeepsTheNewerAbortHandleAndAGonePageEndsItsFetch) {
    Page older, newer;
    // Answers after 400 ms, so it is still running when the id is taken over at about 100 ms.
    fetch(older, "same", get(api("slow?ms=400")));
    std::this_thread::sleep_for(100ms);
    fetch(newer, "same", get(api("endless?interval=50")));  // replaces the entry without cancelling
    ASSERT_TRUE(older.wait_closed());
    EXPECT_EQ(older.status(), 200);
    EXPECT_EQ(pending_count(), 1u);  // the older fetch's end left the newer entry alone
    ASSERT_TRUE(newer.wait([&] { return !newer.chunks.empty(); }));
    abort_api_fetch(pending, "same");
    // No wait here: the abort itself removes the entry and does not leave that to the fetch's end.
    EXPECT_EQ(pending_count(), 0u);
    std::this_thread::sleep_for(300ms);
    {
        std::lock_guard g(newer.lock);
        EXPECT_TRUE(newer.closes.empty());
    }

    Page gone;
    fetch(gone, "gone", get(api("endless?interval=50")));
    ASSERT_TRUE(gone.wait([&] { return !gone.chunks.empty(); }));
    // Nobody aborts this fetch. The proxy has to notice by itself, at the latest when the next
    // chunk, about 50 ms later, is turned down; that happens on another thread, so the count is
    // polled.
    gone.alive = false;  // the page reloaded or its window closed
    ASSERT_TRUE(eventually([&] { return pending_count() == 0; }));
    std::lock_guard g(gone.lock);
    EXPECT_TRUE(gone.closes.empty());
}

TEST_F(ApiFetchIntegration, ASlowPageIsBoundedByThePause) {
    // Must come before fetch(), which copies the threshold into its environment.
    threshold = 256 * 1024;
    Page page;
    fetch(page, "big", get(api("stream?chunks=256&size=65536")));  // 16 MiB
    std::atomic<bool> stop{false};
    // Takes at most 64 KiB every 2 ms, so 16 MiB needs at least 256 rounds, over half a second. A
    // service that sends faster makes the queue grow until the proxy has to pause.
    std::thread drain([&] {
        while (!stop) {
            std::this_thread::sleep_for(2ms);
            std::uint64_t q = page.queued.load();
            // Never more than is queued: the counter is unsigned and would wrap round to a huge
            // value.
            std::uint64_t take = std::min<std::uint64_t>(q, 64 * 1024);
            page.queued -= take;
        }
    });
    // Kept and asserted only after the join: a failing ASSERT returns at once, and destroying a
    // thread that is still joinable ends the process.
    bool closed = page.wait_closed();
    stop = true;
    drain.join();
    ASSERT_TRUE(closed);
    EXPECT_EQ(page.body.size(), 256u * 65536u);
    EXPECT_EQ(dump_json(page.closes.front()), R"({"type":"end"})");
    // The proxy stops taking pieces at the threshold; one piece may cross it.
    EXPECT_LE(page.peak, threshold + 64 * 1024);
}

TEST_F(ApiFetchIntegration, A401IsCuredOnceWithARefreshedToken) {
    sign_in();
    std::string before = store().load()->access_token;
    long grants = refresh_grants();
    Page page;
    // This route refuses the first call for a key and accepts the next, so `calls` is 2: the
    // refused request and its one resend.
    fetch(page, "r", get(api("unauthorized-once?key=cure")));
    ASSERT_TRUE(page.wait_closed());
    EXPECT_EQ(page.status(), 200) << page.error();
    EXPECT_EQ(parse_json(page.body)["calls"], 2);
    EXPECT_EQ(refresh_grants(), grants + 1);
    EXPECT_NE(store().load()->access_token, before);
    EXPECT_EQ(auth->snapshot().status, AuthState::Status::SignedIn);
    // The bearer header is the host's.
    Page me;
    fetch(me, "me", get(api("me")));
    ASSERT_TRUE(me.wait_closed());
    EXPECT_EQ(me.status(), 200);
}

TEST_F(ApiFetchIntegration, A401ToTheResendSignsOutAndThePageGetsTheSecond401) {
    sign_in();
    Page page;
    // The refreshed token is new to the service too, so the resend is refused as well. A second
    // refusal must end the session, not start another round of refreshing.
    fetch(page, "r", get(api("unauthorized-once?by=token")));  // every new token is refused once
    ASSERT_TRUE(page.wait_closed());
    EXPECT_EQ(page.status(), 401);
    EXPECT_EQ(auth->snapshot().status, AuthState::Status::SignedOut);
    EXPECT_FALSE(store().load().has_value());
}

TEST_F(ApiFetchIntegration, A401AfterAnotherTasksRefreshResendsWithTheStoredToken) {
    sign_in();
    TokenSet seen;
    // Only the access token is filled in, and the refresh below still succeeds: the refresh token
    // comes from the store, not from the caller.
    seen.access_token = auth->valid_access_token().value();
    long grants = refresh_grants();
    // The first API answer is a 401 held at the service; meanwhile another task refreshes.
    dev.post("faults", R"({"api":{"status":401,"held":true,"times":1}})");
    Page page;
    fetch(page, "r", get(api("me")));
    // The order matters: the request must have left with the old token before the other refresh
    // replaces it. The fault counts once, so the resend to the same route is answered normally.
    ASSERT_TRUE(held_at_service());
    ASSERT_TRUE(auth->refresh_tokens(seen).has_value());
    dev.post("faults/release", "{}");
    ASSERT_TRUE(page.wait_closed());
    EXPECT_EQ(page.status(), 200) << page.error();
    EXPECT_EQ(refresh_grants(), grants + 1);  // the other task's refresh only
    EXPECT_EQ(auth->snapshot().status, AuthState::Status::SignedIn);
}

TEST_F(ApiFetchIntegration, WithoutAUserA401PassesThroughUntouched) {
    sign_in();
    // The service object stays in place but signed out, which is a different case from having no
    // `auth` at all.
    auth->sign_out_after_rejection(auth->stored_access().value().access_token);  // signed out, no tokens
    Page page;
    fetch(page, "r", get(api("unauthorized-once?key=anon")));
    ASSERT_TRUE(page.wait_closed());
    EXPECT_EQ(page.status(), 401);
    Page again;
    fetch(again, "r2", get(api("unauthorized-once?key=anon")));
    ASSERT_TRUE(again.wait_closed());
    // The service counts calls by key: one from the first fetch and one from this. A resend would
    // have made it 3.
    EXPECT_EQ(parse_json(again.body)["calls"], 2);  // no resend was made for the first
}

TEST_F(ApiFetchIntegration, ARefreshFailingForAPassingReasonKeepsTheUserSignedIn) {
    sign_in();
    // Set after sign_in(), whose own token request would otherwise use up the fault. A 503 says
    // nothing about the refresh token, so the page gets its 401 and the session stays.
    dev.post("faults", R"({"token":{"status":503,"times":1}})");
    Page page;
    fetch(page, "r", get(api("unauthorized-once?key=passing")));
    ASSERT_TRUE(page.wait_closed());
    EXPECT_EQ(page.status(), 401);
    EXPECT_EQ(auth->snapshot().status, AuthState::Status::SignedIn);
    EXPECT_TRUE(store().load().has_value());
}

TEST_F(ApiFetchIntegration, ARejectedRefreshSignsOut) {
    sign_in();
    // Unlike a 503, invalid_grant is the provider's final word on the refresh token, so keeping
    // the session would be useless.
    dev.post("faults", R"({"token":{"status":400,"body":{"error":"invalid_grant"},"times":1}})");
    Page page;
    fetch(page, "r", get(api("unauthorized-once?key=rejected")));
    ASSERT_TRUE(page.wait_closed());
    EXPECT_EQ(page.status(), 401);
    EXPECT_EQ(auth->snapshot().status, AuthState::Status::SignedOut);
}

TEST_F(ApiFetchIntegration, AbortWhileTheRefreshRunsStopsTheResend) {
    sign_in();
    dev.post("faults", R"({"token":{"kind":"slow","delayMs":0,"held":true,"times":1}})");
    // Read before the fetch, so the refresh held at the service is not yet counted.
    long grants = refresh_grants();
    Page page;
    fetch(page, "r", get(api("unauthorized-once?key=abort-refresh")));
    ASSERT_TRUE(held_at_service());  // the refresh after the 401 is under way
    abort_api_fetch(pending, "r");
    ASSERT_TRUE(page.wait_answer());
    EXPECT_EQ(page.error(), "aborted");
    dev.post("faults/release", "{}");
    // The count rises only after the release: the abort ends the page's fetch but not the refresh,
    // whose new tokens other callers need.
    ASSERT_TRUE(eventually([&] { return refresh_grants() == grants + 1; }));
    // The refresh went on; no resend reached the service (a resend would follow the refresh at once).
    std::this_thread::sleep_for(300ms);
    Page check;
    // Without a signed-in user the probe cannot cause a refresh and a resend of its own, which
    // would spoil the count.
    auth.reset();
    fetch(check, "c", get(api("unauthorized-once?key=abort-refresh")));
    ASSERT_TRUE(check.wait_closed());
    // The aborted fetch's first call and this one. A resend after the abort would have made it 3.
    EXPECT_EQ(parse_json(check.body)["calls"], 2);
}

TEST_F(ApiFetchIntegration, Http2OverTlsWithTheTestCa) {
    Page page;
    fetch(page, "t", get(api("echo", true)), true);
    ASSERT_TRUE(page.wait_closed());
    ASSERT_EQ(page.status(), 200) << page.error();
    EXPECT_EQ(parse_json(page.body)["httpVersion"], "2.0");

    // 200 concurrent event streams.
    std::vector<std::unique_ptr<Page>> pages;
    // Each Page is allocated on its own because its callbacks hold its address, which must not
    // change as the vector grows. The ids differ, so no fetch takes over another's pending entry.
    for (int i = 0; i < 200; ++i) {
        pages.push_back(std::make_unique<Page>());
        fetch(*pages.back(), "sse-" + std::to_string(i), get(api("sse?count=3&interval=100", true)), true);
    }
    for (auto& p : pages) {
        ASSERT_TRUE(p->wait_closed());
        EXPECT_EQ(p->status(), 200);
        EXPECT_EQ(dump_json(p->closes.front()), R"({"type":"end"})");
    }
    EXPECT_EQ(pending_count(), 0u);
}

}  // namespace
}  // namespace vantorelle
