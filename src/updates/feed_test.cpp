/*
 * Runs parse_feed on feeds built from text. package makes one package object, feed wraps it in a
 * release as the linux-x64 entry, and the tests check the fields read, the resolved addresses, a
 * target with no package and the refusals. No key is involved, as the feed only needs a signature
 * that parses.
 */
#include "updates/feed.h"

#include "base/base64.h"

#include <gtest/gtest.h>

namespace vantorelle::updates {
namespace {

// A signature file in the right shape (the feed only checks that it reads).
std::string signature_json() {
    // 2 + 8 + 64 = 74 bytes, the length parse_signature demands, beginning with the algorithm mark
    // "ED".
    const std::string line = base64_encode("ED" + std::string(8, '\x11') + std::string(64, '\x22'));
    const std::string global = base64_encode(std::string(64, '\x33'));
    // The doubled backslashes put JSON escapes into the text; parsing the feed turns them into
    // real line breaks and tabs.
    return "untrusted comment: signature from minisign secret key\\n" + line +
           "\\ntrusted comment: timestamp:1700000000\\tfile:vantorelle.tar.gz\\thashed\\n" + global + "\\n";
}

std::string feed(const std::string& package) {
    // The argument goes in as raw JSON, so a test can pass a broken package. The win32-x64 entry
    // has an unreadable signature, which shows that entries of other targets are not examined.
    return std::string(R"({"version": "1.1.0", "notes": "Fixes", "published": "2025-06-01T12:00:00Z",
                        "packages": {"win32-x64": {"url": "https://elsewhere.example/x.msi", "size": 1, "signature": "-"},
                                     "linux-x64": )") + package + "}}";
}

// size is pasted unquoted, which lets a caller write -5 or a quoted number.
std::string package(const std::string& url, const std::string& size = "4096") {
    return R"({"url": ")" + url + R"(", "size": )" + size + R"(, "signature": ")" + signature_json() + R"("})";
}

constexpr const char* kFeedUrl = "https://downloads.example/desktop/latest/latest.json";

TEST(UpdateFeed, ReadsTheReleaseOfThisPlatform) {
    auto release = parse_feed(feed(package("https://cdn.example/v/1.1.0/vantorelle.tar.gz")), kFeedUrl, "linux-x64");
    ASSERT_TRUE(release) << release.error();
    ASSERT_TRUE(*release);
    EXPECT_EQ((*release)->version, "1.1.0");
    EXPECT_EQ((*release)->notes, "Fixes");
    EXPECT_EQ((*release)->url, "https://cdn.example/v/1.1.0/vantorelle.tar.gz");
    EXPECT_EQ((*release)->size, 4096u);
    EXPECT_EQ((*release)->signature.rfind("untrusted comment:", 0), 0u);
}

TEST(UpdateFeed, ResolvesPackageAddressesAgainstTheFeed) {
    // Relative addresses start from the feed's folder, /desktop/latest/, so ../packages/v.tar.gz
    // drops latest. The last case checks that scheme and host come out in lower case.
    struct Case {
        const char* url;
        const char* resolved;
    } cases[] = {
        {"vantorelle-1.1.0.tar.gz", "https://downloads.example/desktop/latest/vantorelle-1.1.0.tar.gz"},
        {"../packages/v.tar.gz", "https://downloads.example/desktop/packages/v.tar.gz"},
        {"/p/v.tar.gz", "https://downloads.example/p/v.tar.gz"},
        {"HTTPS://CDN.example/v.tar.gz", "https://cdn.example/v.tar.gz"},
    };
    for (const auto& c : cases) {
        auto release = parse_feed(feed(package(c.url)), kFeedUrl, "linux-x64");
        ASSERT_TRUE(release && *release) << c.url;
        EXPECT_EQ((*release)->url, c.resolved);
    }
}

TEST(UpdateFeed, NoPackageForThisPlatformIsNoRelease) {
    auto release = parse_feed(feed(package("v.tar.gz")), kFeedUrl, "linux-arm64");
    ASSERT_TRUE(release);
    EXPECT_FALSE(*release);
}

TEST(UpdateFeed, RefusesWhatCannotBeInstalled) {
    // error is a fragment to find in the message. The last two inputs pass kFeedLimit by one byte
    // and nest 100 levels against the 16 allowed.
    struct Case {
        std::string text;
        const char* error;
    } cases[] = {
        {"not json", "not a JSON object"},
        {"[1]", "not a JSON object"},
        {R"({"packages": {}})", "no \"version\""},
        {R"({"version": "1.1", "packages": {}})", "version"},
        {R"({"version": 2, "packages": {}})", "not a string"},
        {R"({"version": "1.1.0"})", "no \"packages\""},
        {feed(package("http://downloads.example/v.tar.gz")), "is not https"},
        {feed(package("file:///etc/passwd")), "is not https"},
        {feed(package("v.tar.gz", "0")), "outside what the updater accepts"},
        {feed(package("v.tar.gz", "-5")), "no size"},
        {feed(package("v.tar.gz", "\"12\"")), "no size"},
        {feed(R"({"url": "v.tar.gz", "size": 5})"), "no \"signature\""},
        {feed(R"({"url": "v.tar.gz", "size": 5, "signature": "garbage"})"), "signature"},
        {std::string(kFeedLimit + 1, ' '), "too large"},
        {std::string(100, '[') + std::string(100, ']'), "nests too deeply"},
    };
    for (const auto& c : cases) {
        auto release = parse_feed(c.text, kFeedUrl, "linux-x64");
        ASSERT_FALSE(release) << c.text.substr(0, 80);
        EXPECT_NE(release.error().find(c.error), std::string::npos) << release.error();
    }
}

}  // namespace
}  // namespace vantorelle::updates
