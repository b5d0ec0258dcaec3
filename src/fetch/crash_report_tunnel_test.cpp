// The envelope tunnel's DSN rules.
#include "fetch/crash_report_tunnel.h"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

std::string envelope(const std::string& dsn, const std::string& rest = "\n{\"type\":\"event\"}\n{}") {
    return "{\"dsn\":\"" + dsn + "\",\"sent_at\":\"2024-01-01T00:00:00Z\"}" + rest;
}

TEST(CrashReportHost, DomainAndSubdomainsOnly) {
    struct Case {
        const char* host;
        bool allowed;
    };
    const Case cases[] = {
        {"crash.example", true},          {"o1.crash.example", true},   {"a.b-c.d_e.crash.example", true},
        {"CRASH.EXAMPLE", true},          {"evilcrash.example", false}, {".crash.example", false},
        {"a..crash.example", false},      {"a b.crash.example", false}, {"crash.example.evil", false},
        {"example", false},               {"[::1]", false},
    };
    for (const auto& c : cases) EXPECT_EQ(crash_report_host_allowed(c.host, "crash.example"), c.allowed) << c.host;
    EXPECT_FALSE(crash_report_host_allowed("anything", ""));
}

TEST(EnvelopeForwardUrl, TheDsnRules) {
    struct Case {
        std::string envelope;
        std::optional<std::string> url;
    };
    const std::string ok = "https://crash.example/api/42/envelope/?sentry_key=abc";
    const Case cases[] = {
        {envelope("https://abc@crash.example/42"), ok},
        {envelope("https://abc@o7.ingest.crash.example/42"), "https://o7.ingest.crash.example/api/42/envelope/?sentry_key=abc"},
        {envelope("https://abc@crash.example//42"), ok},
        {envelope("https://abc:secret@crash.example:8443/42?x=1#f"), ok},  // port, password, query, fragment dropped
        {envelope("https://a%20b@crash.example/42"), "https://crash.example/api/42/envelope/?sentry_key=a+b"},
        {envelope("https://abc@crash.example/42", ""), ok},           // no line feed
        {envelope("https://abc@crash.example/42", "\r\n{}"), ok},  // a carriage return before the line feed
        {envelope("http://abc@crash.example/42"), std::nullopt},
        {envelope("https://abc@evilcrash.example/42"), std::nullopt},
        {envelope("https://abc@crash.example.evil/42"), std::nullopt},
        {envelope("https://crash.example/42"), std::nullopt},        // no public key
        {envelope("https://abc@crash.example/name/42"), std::nullopt},
        {envelope("https://abc@crash.example/42/"), std::nullopt},
        {envelope("https://abc@crash.example/"), std::nullopt},
        {envelope("https://abc@crash.example/4x2"), std::nullopt},
        {envelope("not a url"), std::nullopt},
        {"{\"dsn\":5}\n", std::nullopt},
        {"[\"dsn\"]\n", std::nullopt},
        {"not json\n", std::nullopt},
        {"{}\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(envelope_forward_url(c.envelope, "crash.example"), c.url) << c.envelope;
}

TEST(EnvelopeForwardUrl, ADevelopmentBuildForwardsToItsDevelopmentServiceAndNowhereElse) {
    struct Case {
        std::string dsn;
        std::optional<std::string> service;
        std::optional<std::string> url;
    };
    const std::string dev = "http://127.0.0.1:8787/";
    const Case cases[] = {
        {"http://k@127.0.0.1:8787/1", dev, "http://127.0.0.1:8787/api/1/envelope/?sentry_key=k"},
        {"http://k@127.0.0.1:8787/1", std::nullopt, std::nullopt},  // a release build: https to the domain only
        {"http://k@127.0.0.1:8788/1", dev, std::nullopt},
        {"http://k@localhost:8787/1", dev, std::nullopt},
        {"https://k@127.0.0.1:8787/1", dev, std::nullopt},
        {"http://127.0.0.1:8787/1", dev, std::nullopt},  // no public key
        {"https://abc@crash.example/42", dev, "https://crash.example/api/42/envelope/?sentry_key=abc"},
    };
    for (const auto& c : cases) {
        auto service = c.service ? std::optional<std::string_view>(*c.service) : std::nullopt;
        EXPECT_EQ(envelope_forward_url(envelope(c.dsn), "crash.example", service), c.url) << c.dsn;
    }
}

TEST(EnvelopeForwardUrl, AHeaderLineEndingInACarriageReturnIsValid) {
    std::string text = "{\"dsn\":\"https://abc@crash.example/42\"}\r\n{}";
    EXPECT_EQ(envelope_forward_url(text, "crash.example"), "https://crash.example/api/42/envelope/?sentry_key=abc");
}

TEST(ForwardEnvelope, BadBase64AndBadDsnAnswerWithoutSending) {
    HttpClient client = HttpClient::build(auth_client_settings()).value();
    CrashReportTarget target{"crash.example", {}, nullptr};
    std::optional<Result<long, std::string>> got;
    forward_envelope(client, target, "not base64!", [&](Result<long, std::string> r) { got.emplace(std::move(r)); });
    ASSERT_TRUE(got && !got->ok());
    EXPECT_EQ(got->error(), "invalid envelope encoding");
    got.reset();
    forward_envelope(client, target, "e30K", [&](Result<long, std::string> r) { got.emplace(std::move(r)); });  // "{}\n"
    ASSERT_TRUE(got && got->ok());
    EXPECT_EQ(got->value(), 400);
}

}  // namespace
}  // namespace vantorelle
