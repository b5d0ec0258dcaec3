/*
 * Holds parse_url to its contract from both sides. One table gives each input with its expected
 * parts and the whole normalized text; the other test lists texts that must give nullopt, from
 * relative paths to a host with a space in it.
 */
#include "base/url.h"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

// Port 80 vanishes for http and 443 for https because they are the scheme's defaults, while 8443
// stays. The path has its dot segments resolved, "/b/../c" to "/c", but keeps its letter case.
TEST(ParseUrlTest, NormalisesLikeABrowser) {
    struct Case {
        const char* input;
        ParsedUrl expected;
    };
    const Case cases[] = {
        {"HTTPS://Example.COM", {"https", "example.com", "", "/", "", "", "https://example.com/"}},
        {"http://Example.com:80/a?b=1#frag", {"http", "example.com", "", "/a", "b=1", "frag", "http://example.com/a?b=1#frag"}},
        {"https://example.com:443", {"https", "example.com", "", "/", "", "", "https://example.com/"}},
        {"https://example.com:8443/x", {"https", "example.com", "8443", "/x", "", "", "https://example.com:8443/x"}},
        {"https://a.example/b/../c", {"https", "a.example", "", "/c", "", "", "https://a.example/c"}},
        {"http://[::1]:8080/", {"http", "[::1]", "8080", "/", "", "", "http://[::1]:8080/"}},
        {"ftp://Files.Example.org/pub", {"ftp", "files.example.org", "", "/pub", "", "", "ftp://files.example.org/pub"}},
        {"Custom-App://Host/Path", {"custom-app", "host", "", "/Path", "", "", "custom-app://host/Path"}},
    };
    for (const auto& c : cases) {
        auto url = parse_url(c.input);
        // An assertion rather than an expectation, since the lines below dereference the optional.
        ASSERT_TRUE(url.has_value()) << c.input;
        EXPECT_EQ(url->scheme, c.expected.scheme) << c.input;
        EXPECT_EQ(url->host, c.expected.host) << c.input;
        EXPECT_EQ(url->port, c.expected.port) << c.input;
        EXPECT_EQ(url->path, c.expected.path) << c.input;
        EXPECT_EQ(url->query, c.expected.query) << c.input;
        EXPECT_EQ(url->fragment, c.expected.fragment) << c.input;
        EXPECT_EQ(url->normalized, c.expected.normalized) << c.input;
    }
}

TEST(ParseUrlTest, RejectsTextThatIsNotAnAbsoluteUrl) {
    for (std::string_view input : {std::string_view("not a url"), std::string_view("mailto:x@y"), std::string_view(""),
                                   std::string_view("/relative/path"), std::string_view("example.com"),
                                   std::string_view("https://exa mple.com/"), std::string_view("https://a\0.evil", 15)})
        EXPECT_FALSE(parse_url(input).has_value()) << input;
}

}  // namespace
}  // namespace vantorelle
