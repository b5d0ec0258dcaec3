/*
 * Checks how the host picks its web view rendering and how it applies that choice to the process.
 * The first tests look at what `rendering_for` returns with and without a GPU, and at whether
 * WebKit knows the features asked for. The later ones pass made-up settings to `apply_rendering`
 * and read back the process environment and the list meant for child processes. The environment is
 * shared by the whole process, so these tests use variable names of their own and unset them at
 * the end.
 */
#include "framework/rendering.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "platform/environment.h"

namespace vantorelle::framework {
namespace {

TEST(Rendering, WithoutAGpuTheWebViewPaintsOnTheProcessorAndWithOneWebKitDecides) {
    const Rendering software = rendering_for(false);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(software.environment, (Pairs{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}));
    EXPECT_EQ(software.web_features, std::vector<std::string>{"UseDamagingInformationForCompositing"});
    // With a GPU both lists must be empty, so nothing overrides WebKit's own choice.
    EXPECT_TRUE(rendering_for(true).environment.empty());
    EXPECT_TRUE(rendering_for(true).web_features.empty());
}

// A feature WebKit renamed or dropped would otherwise leave the web view drawing the slow way
// without a word.
TEST(Rendering, TheFeaturesAskedForExistInThisWebKit) {
    EXPECT_TRUE(missing_web_features(rendering_for(false).web_features).empty());
    // A made-up name next to a real one shows that the check reports just the unknown one; an
    // empty result alone would also come from a check that finds nothing.
    EXPECT_EQ(missing_web_features({"UseDamagingInformationForCompositing", "NoSuchFeature"}),
              std::vector<std::string>{"NoSuchFeature"});
}

TEST(Rendering, WhatTheHostSetsIsNotPassedToItsChildrenButAUsersSettingIs) {
    ::setenv("VANTORELLE_TEST_RENDERING_USERS", "0", 1);
    ::unsetenv("VANTORELLE_TEST_RENDERING_OWN");
    // One variable already has the value 0 and the other is unset, so a single call covers both
    // the kept and the newly set case.
    apply_rendering({{{"VANTORELLE_TEST_RENDERING_USERS", "1"}, {"VANTORELLE_TEST_RENDERING_OWN", "1"}}, {}, ""});
    const auto children = platform::child_environment();
    ::unsetenv("VANTORELLE_TEST_RENDERING_USERS");
    ::unsetenv("VANTORELLE_TEST_RENDERING_OWN");
    // Entries have the form NAME=value, so a whole-string match checks the value too: the user's 0
    // must appear exactly once.
    auto count = [&](const std::string& entry) { return std::count(children.begin(), children.end(), entry); };
    EXPECT_EQ(count("VANTORELLE_TEST_RENDERING_USERS=0"), 1);
    EXPECT_EQ(count("VANTORELLE_TEST_RENDERING_OWN=1"), 0);
}

TEST(Rendering, AUsersOwnSettingStands) {
    ::setenv("VANTORELLE_TEST_RENDERING_SET", "0", 1);
    ::unsetenv("VANTORELLE_TEST_RENDERING_UNSET");
    apply_rendering({{{"VANTORELLE_TEST_RENDERING_SET", "1"}, {"VANTORELLE_TEST_RENDERING_UNSET", "1"}}, {}, ""});
    EXPECT_STREQ(std::getenv("VANTORELLE_TEST_RENDERING_SET"), "0");
    EXPECT_STREQ(std::getenv("VANTORELLE_TEST_RENDERING_UNSET"), "1");
    ::unsetenv("VANTORELLE_TEST_RENDERING_SET");
    ::unsetenv("VANTORELLE_TEST_RENDERING_UNSET");
}

}  // namespace
}  // namespace vantorelle::framework
