/*
 * Checks the version parser and the rule for offering a release through tables of literal
 * versions, with one test that looks at the parsed parts.
 */
#include "updates/semver.h"

#include <gtest/gtest.h>

namespace vantorelle::updates {
namespace {

// Some cases sit right at a rule: "1.0.0+001" passes because only pre-release numbers refuse
// leading zeros, while "1.4.0-01" fails. The 20-digit major is stopped by the length limit before
// it is converted.
TEST(SemVer, ParsesAndRefuses) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"1.4.0", true},           {"0.0.0", true},          {"1.4.0-rc.1", true},     {"1.4.0+build.7", true},
        {"1.4.0-beta+exp.sha.5114f85", true}, {"1.0.0-0.3.7", true}, {"1.0.0-x-y-z.--", true}, {"1.0.0+001", true},
        {"", false},               {"1.4", false},           {"1.4.0.1", false},       {"01.4.0", false},
        {"1.04.0", false},         {"1.4.0-", false},        {"1.4.0+", false},        {"1.4.0-rc..1", false},
        {"1.4.0-01", false},       {"1.4.0-rc_1", false},    {"v1.4.0", false},        {" 1.4.0", false},
        {"1.4.x", false},          {"99999999999999999999.0.0", false},
    };
    for (const auto& c : cases) {
        auto v = parse_semver(c.text);
        EXPECT_EQ(v.ok(), c.ok) << c.text;
        // Accepted texts must come back unchanged, which is possible because leading zeros in the
        // three numbers are refused, not dropped.
        if (v && c.ok) {
            EXPECT_EQ(v->to_string(), c.text);
        }
    }
}

// Pre-release numbers stay text, so "2" is expected as a string, while minor 10 is a number.
TEST(SemVer, ParsesParts) {
    auto v = parse_semver("2.10.3-beta.2+linux.x64");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->major, 2u);
    EXPECT_EQ(v->minor, 10u);
    EXPECT_EQ(v->patch, 3u);
    EXPECT_EQ(v->pre_release, (std::vector<std::string>{"beta", "2"}));
    EXPECT_EQ(v->build, (std::vector<std::string>{"linux", "x64"}));
}

// Pairs such as 1.3.9 and 1.4.0 appear in both directions, so a change to an ordering comparison
// would fail here.
TEST(SemVer, ReleaseOfferedWhenAnyPartDiffers) {
    struct Case {
        const char* running;
        const char* release;
        bool offered;
    } cases[] = {
        {"1.3.9", "1.4.0", true},         // newer
        {"1.4.0", "1.3.9", true},         // older, offered all the same
        {"1.4.0", "1.4.0", false},        // the very same version
        {"1.4.0", "1.4.0+build.7", true}, // build metadata differs
        {"1.4.0+build.7", "1.4.0+build.7", false},
        {"1.4.0+build.7", "1.4.0+build.8", true},
        {"1.4.0", "1.4.0-rc.1", true},    // pre-release differs
        {"1.4.0-rc.1", "1.4.0", true},
        {"1.4.0-rc.1", "1.4.0-rc.2", true},
        {"1.4.0-rc.1", "1.4.0-rc.1", false},
        {"2.0.0", "1.0.0", true},
    };
    for (const auto& c : cases) {
        auto running = parse_semver(c.running);
        auto release = parse_semver(c.release);
        // Stops at a mistyped table entry before either result is dereferenced.
        ASSERT_TRUE(running && release);
        EXPECT_EQ(release_version_differs(*running, *release), c.offered) << c.running << " vs " << c.release;
    }
}

}  // namespace
}  // namespace vantorelle::updates
