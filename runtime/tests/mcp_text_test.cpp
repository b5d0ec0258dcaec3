// The readers of what a tool server or a configuration names: the WWW-Authenticate challenges of
// a 401, the client metadata document's address, the URL of an mcp.json entry and the callback
// port of the sign-in settings.

#include <gtest/gtest.h>

#include <string>

#include "mcp/mcp_oauth.h"
#include "mcp/url_checks.h"
#include "mcp/www_authenticate.h"

using namespace vantorelle;
using namespace vantorelle::runtime::mcp;

namespace {

std::string describe(const std::vector<AuthChallenge>& challenges) {
    std::string out;
    for (const AuthChallenge& c : challenges) {
        out += "[" + c.scheme;
        if (!c.token68.empty()) out += " token68=" + c.token68;
        for (const auto& [name, value] : c.params) out += " " + name + "=<" + value + ">";
        out += "]";
    }
    return out;
}

TEST(WwwAuthenticate, ReadsChallengesTheirParametersAndQuotedStrings) {
    struct Case {
        std::string header;
        const char* read;  // nullptr: refused
    } cases[] = {
        {"Bearer", "[bearer]"},
        {"", ""},
        {"  ,  , ", ""},
        {R"(Bearer resource_metadata="https://a.example/.well-known/oauth-protected-resource")",
         "[bearer resource_metadata=<https://a.example/.well-known/oauth-protected-resource>]"},
        {R"(BEARER Realm="x", SCOPE=files.read)", "[bearer realm=<x> scope=<files.read>]"},
        {"Bearer\trealm=x", "[bearer realm=<x>]"},
        {"Bearer, realm", "[bearer][realm]"},
        {R"(Bearer realm = "x" , error=invalid_token)", "[bearer realm=<x> error=<invalid_token>]"},
        {R"(Bearer realm="a \"quoted\" \\ word")", R"([bearer realm=<a "quoted" \ word>])"},
        {R"(Bearer error_description="a, b=c", scope="s")", "[bearer error_description=<a, b=c> scope=<s>]"},
        {R"(Basic realm="x", Bearer resource_metadata="https://m.example/r")", "[basic realm=<x>][bearer resource_metadata=<https://m.example/r>]"},
        {R"(Basic, Bearer scope="a b")", "[basic][bearer scope=<a b>]"},
        {"Negotiate abc+/DEF==", "[negotiate token68=abc+/DEF==]"},
        {"Negotiate abc=, Bearer", "[negotiate token68=abc=][bearer]"},
        {"Bearer realm=\"x\",, ,scope=y,", "[bearer realm=<x> scope=<y>]"},
        {"Bearer realm=\"caf\xc3\xa9\"", "[bearer realm=<caf\xc3\xa9>]"},
        // Not the grammar: refused whole.
        {R"(Bearer realm="never closed)", nullptr},
        {R"(Bearer realm="ends in a backslash\)", nullptr},
        {"Bearer realm=\"a\x01\"", nullptr},
        {"Bearer realm=x y", nullptr},
        {"Bearer =x", nullptr},
        {"\"Bearer\"", nullptr},
        {"Bearer scope=files:read", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        auto read = parse_www_authenticate(c.header);
        if (!c.read) {
            EXPECT_FALSE(read) << describe(*read);
            continue;
        }
        ASSERT_TRUE(read);
        EXPECT_EQ(describe(*read), c.read);
    }
}

TEST(WwwAuthenticate, ALongChallengeIsReadInOnePassUpToItsCapAndRefusedBeyond) {
    // A parameter as long as the cap allows is read; one byte more and the header is not.
    std::string prefix = "Bearer resource_metadata=\"";
    std::string value(kMaxChallengeText - prefix.size() - 1, 'a');
    auto read = parse_www_authenticate(prefix + value + "\"");
    ASSERT_TRUE(read);
    EXPECT_EQ(challenge_param(*read, "bearer", "resource_metadata"), value);
    EXPECT_FALSE(parse_www_authenticate(prefix + value + "a\""));
    // What a hostile server sends: 80 KB of a quoted value, or of escapes.
    EXPECT_FALSE(parse_www_authenticate(prefix + std::string(80000, 'a') + "\""));
    std::string escapes;
    for (int i = 0; i < 40000; ++i) escapes += "\\\"";
    EXPECT_FALSE(parse_www_authenticate(prefix + escapes + "\""));
}

TEST(WwwAuthenticate, AParameterIsTakenFromTheNamedSchemeFirst) {
    auto read = parse_www_authenticate(R"(Basic scope="basic-scope", DPoP resource_metadata="https://d.example/", )"
                                       R"(bearer Resource_Metadata="https://b.example/")");
    ASSERT_TRUE(read);
    EXPECT_EQ(challenge_param(*read, "Bearer", "resource_metadata"), "https://b.example/");
    EXPECT_EQ(challenge_param(*read, "bearer", "scope"), "basic-scope");  // no Bearer scope: any scheme's
    EXPECT_EQ(challenge_param(*read, "bearer", "error"), "");
}

TEST(ClientMetadataUrl, OnlyAnHttpsAddressWithAHostAndAPathOfItsOwnPassesInItsNormalForm) {
    struct Case {
        std::string url;
        const char* client_id;  // nullptr: refused
    } cases[] = {
        {"https://client.example/oauth/client.json", "https://client.example/oauth/client.json"},
        {"https://Client.Example:443/oauth/client.json", "https://client.example/oauth/client.json"},
        {"HTTPS://client.example:8443/c?v=1", "https://client.example:8443/c?v=1"},
        // Another host with a user, read leniently from too few or too many slashes.
        {"https:/user@evil.example/x", nullptr},
        {"https:///user@evil.example/x", nullptr},
        {"https:evil.example/x", nullptr},
        // Credentials.
        {"https://user@evil.example/x", nullptr},
        {"https://user:password@evil.example/x", nullptr},
        {"https://:@evil.example/x", nullptr},
        {"https://client.example\\@evil.example/x", nullptr},
        // Dot segments, which the document's fetch resolves to another path.
        {"https://client.example/a/../x", nullptr},
        {"https://client.example/./x", nullptr},
        {"https://client.example/a/%2e%2E/x", nullptr},
        {"https://client.example/a/.%2e", nullptr},
        {"https://client.example/.", nullptr},
        // Fragments, even an empty one.
        {"https://client.example/x#frag", nullptr},
        {"https://client.example/x#", nullptr},
        // Not https, no path, no host, not a URL.
        {"http://client.example/x", nullptr},
        {"https://client.example", nullptr},
        {"https://client.example/", nullptr},
        {"https:///x", nullptr},
        {"https://client.example/x y", nullptr},
        // A host the URL library keeps but writes again as another: "%" and bytes past ASCII.
        {"https://client.ex%1ample/x", nullptr},
        {"https://5%2e81351/t", nullptr},
        {"https://client%2eexample/x", nullptr},
        {"https://\xf7\x96\x90\xd0lm\xc8" "aee%1//+/exaE/", nullptr},
        {"https://cli\xc3\xa9nt.example/x", nullptr},
        {"https://[::1]:8443/client.json", "https://[::1]:8443/client.json"},
        {"https://client.example/x\n", nullptr},
        {"", nullptr},
        {"https://client.example/" + std::string(kMaxUrlText, 'a'), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 80));
        auto checked = check_client_metadata_url(c.url);
        if (!c.client_id) {
            EXPECT_FALSE(checked) << *checked;
            continue;
        }
        ASSERT_TRUE(checked) << checked.error();
        EXPECT_EQ(*checked, c.client_id);
    }
}

TEST(McpEntryUrl, IsAnHttpOrHttpsAddressWithAHostWithinItsCap) {
    struct Case {
        std::string url;
        bool ok;
    } cases[] = {
        {"https://mcp.example/mcp", true},
        {"http://127.0.0.1:8080/mcp?x=1", true},
        {"HTTP://localhost/sse", true},
        {"http://[::1]:9/mcp", true},
        {"https://mcp.example/" + std::string(kMaxUrlText - 20, 'a'), true},
        {"https://mcp.example/" + std::string(kMaxUrlText, 'a'), false},
        {"http://" + std::string(256 * 1024, 'a'), false},
        {"http:/mcp.example/mcp", false},
        {"http:///mcp.example/mcp", false},
        {"ftp://mcp.example/", false},
        {"mcp.example/mcp", false},
        {"https://", false},
        {"https://mcp example/", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 80));
        EXPECT_EQ(is_http_url(c.url), c.ok);
    }
}

TEST(McpCallbackPort, ComesFromTheCallbackUrlThenThePortThenTheClient) {
    struct Case {
        ordered_json oauth;
        std::optional<int> port;
        bool refused;
    } cases[] = {
        {{{"callbackUrl", "http://127.0.0.1:53999/callback"}}, 53999, false},
        {{{"callbackUrl", "http://127.0.0.1:80/callback"}}, std::nullopt, true},
        {{{"callbackUrl", "http://127.0.0.1:1234567/callback"}, {"callbackPort", 4000}}, 4000, false},
        {{{"callbackUrl", "http://localhost/callback"}, {"clientId", "mine"}}, kDefaultCallbackPort, false},
        {{{"callbackPort", 2000}}, 2000, false},
        {{{"callbackPort", "2000"}}, std::nullopt, true},
        {{{"clientId", "mine"}}, kDefaultCallbackPort, false},
        {ordered_json::object(), std::nullopt, false},
        {{{"callbackUrl", std::string(200000, ':') + "5000/"}}, 5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.oauth.dump().substr(0, 80));
        auto port = callback_port(c.oauth);
        ASSERT_EQ(!port, c.refused);
        if (!c.refused) {
            EXPECT_EQ(*port, c.port);
        }
    }
}

}  // namespace
