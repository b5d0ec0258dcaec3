// The fetch proxy's checks and shapes: origins, method and header rules, the head.
#include "fetch/api_fetch.h"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

TEST(FetchOrigins, DefaultPortsCompareEqualAndOthersDoNot) {
    auto allowed = allowed_origins("https://api.example.com/vantorelle-api/", "https://api.example.com/");
    ASSERT_EQ(allowed.size(), 1u);  // the same origin once
    EXPECT_EQ(allowed[0], (Origin{"https", "api.example.com", "443"}));
    EXPECT_EQ(allowed_origins("not a url", "http://127.0.0.1:8787/").size(), 1u);

    struct Case {
        const char* url;
        bool allowed;
    };
    const Case cases[] = {
        {"https://api.example.com/x", true},
        {"https://api.example.com:443/x", true},
        {"HTTPS://API.EXAMPLE.COM/x", true},
        {"http://api.example.com/x", false},
        {"https://api.example.com:8443/x", false},
        {"https://other.example.com/x", false},
        {"https://user@api.example.com/x", false},
        {"https://user:pw@api.example.com/x", false},
        {"https://:pw@api.example.com/x", false},
        {"ftp://api.example.com/x", false},
        {"wss://api.example.com/x", false},
        {"/relative", false},
        {"", false},
    };
    for (const auto& c : cases) {
        FetchRequest request{"GET", c.url, {}, std::nullopt};
        auto checked = check_fetch_request(request, allowed);
        EXPECT_EQ(checked.ok(), c.allowed) << c.url;
        if (!checked.ok()) {
            EXPECT_EQ(checked.error(), "not-allowed") << c.url;
        }
    }
    // A configured URL with an explicit default port allows URLs that leave it out.
    auto explicit_port = allowed_origins("https://api.example.com:443/", "");
    EXPECT_TRUE(check_fetch_request({"GET", "https://api.example.com/x", {}, std::nullopt}, explicit_port).ok());
}

TEST(FetchChecks, MethodsAndBodies) {
    auto allowed = allowed_origins("http://127.0.0.1:8787/", "");
    struct Case {
        const char* method;
        std::optional<std::string> body;
        std::string expect;  // the upper-cased method, or the failure text
        std::optional<std::string> decoded;
    };
    const Case cases[] = {
        {"get", std::nullopt, "GET", std::nullopt},
        {"Get", std::nullopt, "GET", std::nullopt},
        {"GET", std::nullopt, "GET", std::nullopt},
        {"patch", std::string("aGk="), "PATCH", std::string("hi")},
        {"post", std::string(""), "POST", std::nullopt},
        {"PROPFIND", std::nullopt, "PROPFIND", std::nullopt},
        {"GE T", std::nullopt, "bad-request: method GE T", std::nullopt},
        {"", std::nullopt, "bad-request: method ", std::nullopt},
        {"G(ET", std::nullopt, "bad-request: method G(ET", std::nullopt},
        {"POST", std::string("aGk"), "bad-request: body", std::nullopt},
        {"POST", std::string("a*k="), "bad-request: body", std::nullopt},
    };
    for (const auto& c : cases) {
        auto checked = check_fetch_request({c.method, "http://127.0.0.1:8787/echo", {}, c.body}, allowed);
        if (c.expect.starts_with("bad-request")) {
            ASSERT_FALSE(checked.ok()) << c.method;
            EXPECT_EQ(checked.error(), c.expect);
            continue;
        }
        ASSERT_TRUE(checked.ok()) << c.method << ": " << checked.error();
        EXPECT_EQ(checked->method, c.expect);
        EXPECT_EQ(checked->body, c.decoded);
        EXPECT_EQ(checked->url, "http://127.0.0.1:8787/echo");
    }
}

TEST(FetchChecks, HeadersAreDroppedCheckedAndTheBearerAdded) {
    FetchParts parts{"GET", "https://api.example.com/x", {}, std::nullopt};
    parts.headers = {{"Cookie", "a=b"},      {"HOST", "evil"},        {"Sec-Fetch-Mode", "cors"}, {"proxy-authorization", "x"},
                     {"Content-Length", "9"}, {"Authorization", "Bearer page"}, {"TE", "trailers"},    {"Connection", "close"},
                     {"X-One", "1"},         {"x-one", "2"},          {"Accept", ""},            {"X-Tab", "a\tb"},
                     {"x-high", "caf\xc3\xa9"}};
    auto built = build_api_request(parts, std::string("tok"));
    ASSERT_TRUE(built.ok()) << built.error();
    HeaderPairs expected{{"x-one", "1"}, {"x-one", "2"}, {"accept", ""}, {"x-tab", "a\tb"}, {"x-high", "caf\xc3\xa9"},
                         {"authorization", "Bearer tok"}};
    EXPECT_EQ(built->headers, expected);

    auto without = build_api_request({"GET", "https://api.example.com/x", {{"Authorization", "Bearer page"}}, std::nullopt}, std::nullopt);
    ASSERT_TRUE(without.ok());
    EXPECT_TRUE(without->headers.empty());

    struct Case {
        std::string name, value;
        std::optional<std::string> token;
        const char* error;
    };
    const Case cases[] = {
        {"", "v", std::nullopt, "bad-request: header "},
        {"X Bad", "v", std::nullopt, "bad-request: header X Bad"},
        {"X:y", "v", std::nullopt, "bad-request: header X:y"},
        {"X-Ctl", "a\r\nInjected: 1", std::nullopt, "bad-request: header x-ctl value"},
        {"X-Del", "a\x7f", std::nullopt, "bad-request: header x-del value"},
        {"X-Nul", std::string("a\0b", 3), std::nullopt, "bad-request: header x-nul value"},
        {"x-ok", "v", std::string("to\nken"), "bad-request: token"},
    };
    for (const auto& c : cases) {
        auto r = build_api_request({"GET", "https://api.example.com/x", {{c.name, c.value}}, std::nullopt}, c.token);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error);
    }
}

TEST(FetchHead, KeysInOrderHeadersFilteredAndLowercased) {
    EngineHead head;
    head.status = 404;
    head.url = "https://api.example.com/x";
    head.headers = {{"Content-Type", "text/plain"}, {"Set-Cookie", "a=b"}, {"X-Odd", "caf\xc3\xa9"},
                    {"X-Rep", "1"},                 {"x-rep", "2"},       {"X-Tab", "a\tb"}};
    auto out = response_head_json(head);
    EXPECT_EQ(dump_json(out),
              R"({"status":404,"statusText":"Not Found","headers":[["content-type","text/plain"],["x-rep","1"],["x-rep","2"],)"
              R"(["x-tab","a\tb"]],"url":"https://api.example.com/x"})");
    EXPECT_EQ(status_text(200), "OK");
    EXPECT_EQ(status_text(599), "");
}

TEST(FetchRequestArgument, ShapeErrorsUseTheArgumentMessage) {
    struct Case {
        const char* json_text;
        const char* contains;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"method":"GET","url":"u"})", ""},
        {R"({"method":"GET","url":"u","headers":null,"body":null,"other":1})", ""},
        {R"({"url":"u"})", "missing field `method`"},
        {R"({"method":"GET"})", "missing field `url`"},
        {R"({"method":5,"url":"u"})", "invalid type"},
        {R"({"method":"GET","url":"u","headers":[["a"]]})", "invalid type"},
        {R"({"method":"GET","url":"u","headers":{"a":"b"}})", "invalid type"},
        {R"({"method":"GET","url":"u","body":5})", "invalid type"},
        {R"([1])", "invalid type"},
    };
    for (const auto& c : cases) {
        auto r = read_fetch_request(json::parse(c.json_text));
        if (!*c.contains) {
            EXPECT_TRUE(r.ok()) << c.json_text;
            continue;
        }
        ASSERT_FALSE(r.ok()) << c.json_text;
        EXPECT_NE(r.error().find("invalid args `request` for command `api_fetch`"), std::string::npos) << r.error();
        EXPECT_NE(r.error().find(c.contains), std::string::npos) << r.error();
    }
}

TEST(FetchAbort, AnUnknownIdChangesNothing) {
    auto pending = std::make_shared<PendingFetchesState>();
    int called = 0;
    pending->cancels["keep"] = [&] { ++called; };
    abort_api_fetch(pending, "never-used");
    EXPECT_EQ(pending->cancels.size(), 1u);
    abort_api_fetch(pending, "keep");
    EXPECT_EQ(called, 1);
    EXPECT_TRUE(pending->cancels.empty());
}

}  // namespace
}  // namespace vantorelle
