// The envelope tunnel against the development service's crash-report endpoint over HTTPS.
#include "fetch/crash_report_tunnel.h"

#include "base/base64.h"
#include "dev_service.h"

#include <future>
#include <gtest/gtest.h>

namespace vantorelle {
namespace {

using testing::DevService;

std::string b64(std::string_view bytes) { return base64_encode(bytes); }

// The development service is one process for the whole test binary, so what one test stores or
// sets up would reach the next. The reset before a test covers a predecessor that was cut short,
// the one after it drops leftover envelopes and faults.
class SentryTunnelIntegration : public ::testing::Test {
protected:
    void SetUp() override { dev.post("reset", "{}"); }
    void TearDown() override { dev.post("reset", "{}"); }

    // Turns the callback of forward_envelope into a return value. The callback writes to a promise
    // on this stack frame, so the function must wait for it before returning. Port 0 means the
    // service's own TLS port; another value, such as 1, sends both crash-report names there.
    Result<long, std::string> forward(const std::string& envelope, int port = 0) {
        HttpClientSettings s = auth_client_settings();
        s.ca_file = dev.info["caFile"].get<std::string>();
        HttpClient client = HttpClient::build(s).value();
        int to = port ? port : dev.info["tlsPort"].get<int>();
        // The crash-report names resolve to the service's loopback port.
        CrashReportTarget target{"crash.localhost",
                                 {"crash.localhost:443:127.0.0.1:" + std::to_string(to), "o1.crash.localhost:443:127.0.0.1:" + std::to_string(to)},
                                 nullptr};
        std::promise<Result<long, std::string>> done;
        forward_envelope(client, target, b64(envelope), [&](Result<long, std::string> r) { done.set_value(std::move(r)); });
        return done.get_future().get();
    }
    // The DSN goes into the JSON text unescaped, so it must hold no quote or backslash.
    static std::string envelope(const std::string& dsn) { return "{\"dsn\":\"" + dsn + "\"}\n{\"type\":\"event\"}\n{\"x\":1}"; }

    DevService& dev = DevService::get();
};

TEST_F(SentryTunnelIntegration, ForwardsValidEnvelopesAndRefusesTheRest) {
    struct Case {
        std::string dsn;
        long status;
    };
    // The first two rows differ in host and project and both pass. Each later row breaks one
    // thing: the host, the numeric project, the key, the scheme.
    const Case cases[] = {
        {"https://pubkey@crash.localhost/42", 200},
        {"https://pubkey@o1.crash.localhost/7", 200},
        {"https://pubkey@evil.example/42", 400},
        {"https://pubkey@crash.localhost/abc", 400},
        {"https://crash.localhost/42", 400},
        {"http://pubkey@crash.localhost/42", 400},
    };
    for (const auto& c : cases) {
        auto r = forward(envelope(c.dsn));
        // A refusal is still a successful result that carries 400, so ok() must hold for the bad
        // rows too.
        ASSERT_TRUE(r.ok()) << c.dsn;
        EXPECT_EQ(r.value(), c.status) << c.dsn;
    }
    json stored = dev.get_json("envelopes")["envelopes"];
    // Six envelopes went in and two are stored: the four refused ones never became part of the
    // service's record.
    ASSERT_EQ(stored.size(), 2u);
    json first = stored[0];
    EXPECT_EQ(first["project"], "42");
    EXPECT_EQ(first["sentryKey"], "pubkey");
    EXPECT_EQ(first["contentType"], "application/x-sentry-envelope");
    EXPECT_EQ(first["bodyBase64"], b64(envelope("https://pubkey@crash.localhost/42")));
}

TEST_F(SentryTunnelIntegration, TheServiceStatusPassesAndAnUnreachableServiceIs202) {
    // The fault is used up by one envelope.
    dev.post("faults", R"({"envelope":{"status":429,"times":1}})");
    auto limited = forward(envelope("https://k@crash.localhost/1"));
    ASSERT_TRUE(limited.ok());
    EXPECT_EQ(limited.value(), 429);
    auto unreachable = forward(envelope("https://k@crash.localhost/1"), 1);
    ASSERT_TRUE(unreachable.ok());
    EXPECT_EQ(unreachable.value(), 202);
}

}  // namespace
}  // namespace vantorelle
