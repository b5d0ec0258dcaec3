// The sign-in service against the development service's real OpenID provider, and against its
// fault injection. Browsers are played by curl (a cookie jar) and by small scripts.
#include "app/sign_in.h"
#include "auth/auth_service.h"

#include "dev_service.h"
#include "shared_credential_store.h"

#include "platform/credential_store.h"
#include "base/text.h"
#include "base/patience.h"

#include <atomic>
#include <condition_variable>
#include <functional>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

using testing::DevService;
using test_support::kPatience;

using testing::SharedStore;

class AuthServiceIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        dev.post("reset", "{}");
        dir = fs::temp_directory_path() / ("vantorelle-auth-" + std::to_string(getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        keyring = platform::make_memory_credential_store("com.merrowfeld.vantorelle");
        jar = (dir / "jar").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    std::shared_ptr<AuthService> service(std::string browser, std::uint64_t margin = 60000,
                                         std::chrono::milliseconds timeout = kPatience,
                                         std::function<void()> tokens_arrived = {},
                                         std::function<void()> refresh_refused = {}) {
        AuthServiceOptions o;
        o.environment = Environment::Staging;
        o.identity_url = dev.info["identityUrl"].get<std::string>() + "//";
        o.oauth = {"vantorelle-desktop", dev.info["scope"].get<std::string>()};
        HttpClientSettings s = auth_client_settings();
        s.total_timeout = client_timeout;
        o.http_client = HttpClient::build(s).value();
        o.allow_loopback_http = true;
        o.refresh_margin_ms = margin;
        o.sign_in_timeout = timeout;
        o.tokens_arrived = std::move(tokens_arrived);
        o.refresh_refused = std::move(refresh_refused);
        auto tokens = std::make_unique<TokenStore>(dir, "staging", std::make_unique<SharedStore>(keyring));
        OpenUrlCallback open = [this, browser](const std::string& url) {
            ++opened;
            if (open_instead) return open_instead(url);
            return run_browser_command(browser, url);
        };
        AuthStateListener listener = [this](const AuthState& s) {
            if (on_event) on_event(s);  // the page is about to hear of `s`
            std::lock_guard lock(events_lock);
            events.push_back(dump_json(s.to_json()));
        };
        return std::make_shared<AuthService>(std::move(o), std::move(tokens), open, listener);
    }
    std::string curl_browser() const { return "curl -s -L -o /dev/null -c " + jar + " -b " + jar; }
    // A browser that goes to the redirect address itself with the given query.
    std::string script_browser(const std::string& query, int delay_ms = 0) {
        fs::path script = dir / ("browser-" + std::to_string(++scripts) + ".sh");
        std::ofstream(script) << "#!/bin/sh\nsleep " << delay_ms / 1000.0 << "\n"
                              << "node -e 'const u=new URL(process.argv[1]);const r=u.searchParams.get(\"redirect_uri\");"
                              << "const q=process.argv[2].replace(\"STATE\",u.searchParams.get(\"state\"));"
                              << "fetch(r+\"?\"+q).catch(()=>{})' \"$1\" '" << query << "'\n";
        fs::permissions(script, fs::perms::owner_all);
        return script.string();
    }

    DevService& dev = DevService::get();
    fs::path dir;
    std::string jar;
    std::shared_ptr<platform::CredentialStore> keyring;
    std::atomic<int> opened{0};
    int scripts = 0;
    std::mutex events_lock;
    std::vector<std::string> events;
    std::function<void(const AuthState&)> on_event;  // set before the service publishes anything
    OpenUrlCallback open_instead;                    // in place of the browser command
    // The sign-in client's time-out: a guard against a hang, unless a test sets its own.
    std::chrono::milliseconds client_timeout = kPatience;
};

// Runs `step` on a thread of its own and gives it `grace` to finish: a step that has to wait for
// a lock held by the caller goes on after the caller lets go, and is joined then.
class Beside {
public:
    void start(std::function<void()> step) {
        m_thread = std::thread([this, step = std::move(step)] {
            step();
            std::lock_guard lock(m_lock);
            m_done = true;
            m_changed.notify_all();
        });
    }
    bool finish_within(std::chrono::milliseconds grace) {
        std::unique_lock lock(m_lock);
        return m_changed.wait_for(lock, grace, [this] { return m_done; });
    }
    ~Beside() {
        if (m_thread.joinable()) m_thread.join();
    }
    void join() { m_thread.join(); }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_done = false;
    std::thread m_thread;
};

TEST_F(AuthServiceIntegration, SignsInThroughTheLoopbackRedirectAndSurvivesARestart) {
    auto auth = service(curl_browser());
    AuthState state = auth->sign_in();
    ASSERT_EQ(state.status, AuthState::Status::SignedIn) << state.message;
    EXPECT_EQ(state.user.id, "dev-user");
    EXPECT_EQ(state.user.name, "Dev User");
    EXPECT_EQ(state.user.email, "dev@vantorelle.example");
    EXPECT_GT(state.expires_at, now_ms());
    EXPECT_EQ(events.front(), "{\"status\":\"signing-in\"}");
    EXPECT_TRUE(events.back().starts_with("{\"status\":\"signed-in\",\"user\":{\"id\":\"dev-user\""));
    auto token = auth->valid_access_token();
    ASSERT_TRUE(token.has_value());
    // The token works at the API.
    auto me = dev.http.request(dev.info["apiBaseUrl"].get<std::string>() + "me", {"authorization: Bearer " + *token});
    ASSERT_TRUE(me.ok());
    EXPECT_EQ(me->status, 200);

    // A new service over the same folder and keyring starts signed in with the same token.
    auth.reset();
    auto again = service(curl_browser());
    EXPECT_EQ(again->snapshot().status, AuthState::Status::SignedIn);
    EXPECT_EQ(again->valid_access_token(), token);
}

TEST_F(AuthServiceIntegration, ASignOutWhileTheTokensArriveIsNotUndone) {
    // The sign-out lands after the tokens came back and before the attempt keeps them.
    std::shared_ptr<AuthService> auth;
    auth = service(curl_browser(), 60000, kPatience, [&] { auth->sign_out(); });
    AuthState outcome = auth->sign_in();
    EXPECT_EQ(outcome.status, AuthState::Status::SignedOut) << dump_json(outcome.to_json());
    EXPECT_EQ(auth->snapshot().status, AuthState::Status::SignedOut);
    EXPECT_EQ(auth->stored_tokens(), std::nullopt);
    std::lock_guard lock(events_lock);
    EXPECT_EQ(events.back(), "{\"status\":\"signed-out\"}");
    // Nothing is left on disk for the next start either.
    auth.reset();
    EXPECT_EQ(service(curl_browser())->snapshot().status, AuthState::Status::SignedOut);
}

TEST_F(AuthServiceIntegration, ASignOutWhileARefreshPublishesItsTokensHasTheLastWord) {
    auto auth = service(curl_browser(), 24ull * 3600 * 1000);  // every access token is due for a refresh
    ASSERT_EQ(auth->sign_in().status, AuthState::Status::SignedIn);
    // The user signs out just as the refresh's signed-in is going to the page.
    Beside sign_out;
    std::atomic<bool> armed{true};
    on_event = [&](const AuthState& state) {
        if (state.status != AuthState::Status::SignedIn || !armed.exchange(false)) return;
        sign_out.start([&] { auth->sign_out(); });
        sign_out.finish_within(std::chrono::milliseconds(300));
    };
    EXPECT_TRUE(auth->valid_access_token().has_value());
    sign_out.join();
    EXPECT_FALSE(armed.load()) << "the refresh published nothing";
    EXPECT_EQ(auth->snapshot().status, AuthState::Status::SignedOut);
    EXPECT_EQ(auth->stored_tokens(), std::nullopt);
    std::lock_guard lock(events_lock);
    EXPECT_EQ(events.back(), "{\"status\":\"signed-out\"}");  // what the page shows last
}

TEST_F(AuthServiceIntegration, ASignOutAsAnAttemptFailsHasTheLastWord) {
    // The user signs out while the browser is being opened, and the opening then fails.
    std::shared_ptr<AuthService> auth = service(curl_browser());
    open_instead = [&](const std::string&) -> Result<void, std::string> {
        auth->sign_out();
        return Err{std::string("the browser could not be started")};
    };
    AuthState outcome = auth->sign_in();
    EXPECT_EQ(outcome.status, AuthState::Status::SignedOut) << dump_json(outcome.to_json());
    EXPECT_EQ(auth->snapshot().status, AuthState::Status::SignedOut);
    std::lock_guard lock(events_lock);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "{\"status\":\"signed-out\"}");
    for (const auto& event : events) EXPECT_EQ(event.find("error"), std::string::npos) << event;
}

TEST_F(AuthServiceIntegration, ASignOutJustAsAnAttemptBeginsEndsIt) {
    // The user signs out just as "signing-in" is going to the page, before the attempt is under
    // way: the sign-out stands, whenever its thread gets to run.
    auto auth = service(curl_browser());
    Beside sign_out;
    std::atomic<bool> armed{true};
    on_event = [&](const AuthState& state) {
        if (state.status != AuthState::Status::SigningIn || !armed.exchange(false)) return;
        sign_out.start([&] { auth->sign_out(); });
        sign_out.finish_within(std::chrono::milliseconds(300));
    };
    (void)auth->sign_in();
    sign_out.join();
    EXPECT_FALSE(armed.load()) << "the attempt published nothing";
    EXPECT_EQ(auth->snapshot().status, AuthState::Status::SignedOut);
    EXPECT_EQ(auth->stored_tokens(), std::nullopt);
    std::lock_guard lock(events_lock);
    EXPECT_EQ(events.back(), "{\"status\":\"signed-out\"}");
}

TEST_F(AuthServiceIntegration, ARefusedRefreshLeavesTheTokensOfANewerSignInAlone) {
    // A stored set whose refresh token was spent by a rotation: the identity service refuses it.
    auto first = service(curl_browser(), 24ull * 3600 * 1000);
    ASSERT_EQ(first->sign_in().status, AuthState::Status::SignedIn);
    TokenStore peek(dir, "staging", std::make_unique<SharedStore>(keyring));
    TokenSet spent = peek.load().value();
    ASSERT_TRUE(first->refresh_tokens(spent).has_value());
    peek.save(spent);
    first.reset();

    // While the refusal is being acted on, the user signs in again and the new tokens arrive.
    std::mutex arrived_lock;
    std::condition_variable arrived_changed;
    bool arrived = false;
    Beside sign_in;
    AuthState signed_in_again;
    std::shared_ptr<AuthService> auth;
    auto tokens_arrived = [&] {
        std::lock_guard lock(arrived_lock);
        arrived = true;
        arrived_changed.notify_all();
    };
    auto refused = [&] {
        sign_in.start([&] { signed_in_again = auth->sign_in(); });
        std::unique_lock lock(arrived_lock);
        ASSERT_TRUE(arrived_changed.wait_for(lock, kPatience, [&] { return arrived; }));
        lock.unlock();
        sign_in.finish_within(std::chrono::milliseconds(300));
    };
    auth = service(curl_browser(), 24ull * 3600 * 1000, kPatience, tokens_arrived, refused);
    EXPECT_FALSE(auth->refresh_tokens(spent).has_value());
    sign_in.join();
    EXPECT_EQ(signed_in_again.status, AuthState::Status::SignedIn) << signed_in_again.message;
    EXPECT_EQ(auth->snapshot().status, AuthState::Status::SignedIn);
    auto kept = auth->stored_tokens();
    ASSERT_TRUE(kept.has_value()) << "the new sign-in's tokens were wiped";
    EXPECT_NE(kept->access_token, spent.access_token);
    EXPECT_TRUE(auth->valid_access_token().has_value());
    std::lock_guard lock(events_lock);
    EXPECT_TRUE(events.back().starts_with("{\"status\":\"signed-in\"")) << events.back();
}

TEST_F(AuthServiceIntegration, RefreshesOnceForConcurrentCallersAndRotates) {
    ASSERT_EQ(service(curl_browser())->sign_in().status, AuthState::Status::SignedIn);
    // Make the stored access token one that expires within the margin.
    TokenStore peek(dir, "staging", std::make_unique<SharedStore>(keyring));
    TokenSet stored = peek.load().value();
    stored.expires_at = now_ms() + 1000;
    peek.save(stored);

    auto auth = service(curl_browser());
    auto before = dev.stats()["grants"].value("refresh_token", 0);
    std::vector<std::optional<std::string>> results(5);
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) threads.emplace_back([&, i] { results[i] = auth->valid_access_token(); });
    for (auto& t : threads) t.join();
    // One grant; every caller gets the one new token.
    EXPECT_EQ(dev.stats()["grants"].value("refresh_token", 0) - before, 1);
    for (auto& r : results) {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, *results[0]);
    }
    EXPECT_NE(*results[0], stored.access_token);
    TokenSet renewed = TokenStore(dir, "staging", std::make_unique<SharedStore>(keyring)).load().value();
    EXPECT_NE(renewed.refresh_token, stored.refresh_token);  // rotated
    EXPECT_EQ(renewed.id_token.has_value(), true);
}

TEST_F(AuthServiceIntegration, AReplayedRefreshTokenSignsOutAndSignOutRevokes) {
    auto auth = service(curl_browser(), 24ull * 3600 * 1000);
    ASSERT_EQ(auth->sign_in().status, AuthState::Status::SignedIn);
    // Keep the first set, refresh once (rotating it), then put the old set back and refresh again.
    TokenStore peek(dir, "staging", std::make_unique<SharedStore>(keyring));
    TokenSet old = peek.load().value();
    ASSERT_TRUE(auth->refresh_tokens(old).has_value());
    peek.save(old);
    auto third = service(curl_browser(), 24ull * 3600 * 1000);
    EXPECT_FALSE(third->refresh_tokens(old).has_value());
    EXPECT_EQ(third->snapshot().status, AuthState::Status::SignedOut);
    EXPECT_FALSE(fs::exists(dir / "session-staging.bin"));

    // A fresh sign-in, then sign-out revokes the refresh token.
    auto fresh = service(curl_browser());
    ASSERT_EQ(fresh->sign_in().status, AuthState::Status::SignedIn);
    auto revocations = dev.stats().value("revocation", 0);
    fresh->sign_out();
    EXPECT_EQ(fresh->snapshot().status, AuthState::Status::SignedOut);
    EXPECT_EQ(dev.stats().value("revocation", 0), revocations + 1);
    EXPECT_FALSE(fresh->valid_access_token().has_value());
}

TEST_F(AuthServiceIntegration, FaultsBecomeTheErrorState) {
    struct Case {
        const char* faults;
        const char* message;
    };
    const Case cases[] = {
        {R"({"discovery":"500"})", "Identity provider discovery failed (500)"},
        {R"({"discovery":{"status":200,"body":{"issuer":"x"}}})", "Identity provider discovery document is missing endpoints"},
        {R"({"token":{"status":400,"body":{"error":"invalid_grant"}}})", "invalid_grant"},
        {R"({"token":{"status":400,"body":{"error":"invalid_request","error_description":"bad code"}}})", "bad code"},
        {R"({"token":{"status":502,"body":"bad gateway","contentType":"text/plain"}})", "Token request failed (502)"},
        {R"({"token":"malformed"})", nullptr},
    };
    for (const auto& c : cases) {
        dev.post("reset", "{}");
        dev.post("faults", c.faults);
        auto auth = service(curl_browser());
        AuthState state = auth->sign_in();
        EXPECT_EQ(state.status, AuthState::Status::Error) << c.faults;
        if (c.message) EXPECT_EQ(state.message, c.message) << c.faults;
        else EXPECT_TRUE(state.message.starts_with("Token request failed")) << state.message;
        EXPECT_FALSE(fs::exists(dir / "session-staging.bin")) << c.faults;
    }
    // A slow token endpoint runs into the client's time-out (one second here); the answer would
    // come only after the test's guard.
    dev.post("reset", "{}");
    dev.post("faults", R"({"token":{"delayMs":240000}})");
    client_timeout = std::chrono::seconds(1);
    AuthState slow = service(curl_browser())->sign_in();
    EXPECT_EQ(slow.status, AuthState::Status::Error);
    EXPECT_TRUE(slow.message.starts_with("Token request failed: ")) << slow.message;
    dev.post("reset", "{}");
}

TEST_F(AuthServiceIntegration, CallbackChecksAndTimeOut) {
    struct Case {
        std::string query;
        std::string message;
    };
    const Case cases[] = {
        {"code=abc&state=STATEx", "Sign-in response did not match this request"},
        {"code=abc", "Sign-in response did not match this request"},
        {"state=STATE", "Sign-in response had no authorization code"},
        {"code=abc&state=STATE&error=access_denied", "access_denied"},
        {"error=access_denied&error_description=User+denied", "User denied"},
    };
    for (const auto& c : cases) {
        AuthState state = service(script_browser(c.query))->sign_in();
        EXPECT_EQ(state.status, AuthState::Status::Error) << c.query;
        EXPECT_EQ(state.message, c.message) << c.query;
    }
    AuthState timed_out = service("true", 60000, std::chrono::milliseconds(500))->sign_in();
    EXPECT_EQ(timed_out, AuthState::error("Sign-in timed out"));
    EXPECT_EQ(service("   ")->sign_in(), AuthState::error("VANTORELLE_E2E_BROWSER is empty"));
}

TEST_F(AuthServiceIntegration, ConcurrentSignInsShareOneAttemptAndSignOutCancelsAWait) {
    fs::path slow = dir / "slow-browser.sh";
    std::ofstream(slow) << "#!/bin/sh\nsleep 1\nexec " << curl_browser() << " \"$1\"\n";
    fs::permissions(slow, fs::perms::owner_all);
    auto auth = service(slow.string());
    AuthState a, b;
    std::thread first([&] { a = auth->sign_in(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::thread second([&] { b = auth->sign_in(); });
    first.join();
    second.join();
    EXPECT_EQ(a.status, AuthState::Status::SignedIn) << a.message;
    EXPECT_EQ(a, b);
    EXPECT_EQ(opened.load(), 1);

    // A browser that never comes back: sign-out ends the wait signed out.
    auto waiting = service("true");
    AuthState result;
    int before = opened.load();
    std::thread attempt([&] { result = waiting->sign_in(); });
    // Once the browser was opened, the attempt waits for the redirect.
    for (auto end = std::chrono::steady_clock::now() + kPatience; opened.load() == before && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(opened.load(), before) << "the attempt never opened the browser";
    waiting->sign_out();
    attempt.join();
    EXPECT_EQ(result, AuthState::signed_out());
}

}  // namespace
}  // namespace vantorelle
