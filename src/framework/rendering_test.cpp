#include "framework/rendering.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace vantorelle::framework {
namespace {

TEST(Rendering, WithoutAGpuTheWebViewPaintsOnTheProcessorAndWithOneWebKitDecides) {
    const Rendering software = rendering_for(false);
    using Pairs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(software.environment, (Pairs{{"WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1"}}));
    EXPECT_TRUE(rendering_for(true).environment.empty());
}

TEST(Rendering, AUsersOwnSettingStands) {
    ::setenv("VANTORELLE_TEST_RENDERING_SET", "0", 1);
    ::unsetenv("VANTORELLE_TEST_RENDERING_UNSET");
    apply_rendering({{{"VANTORELLE_TEST_RENDERING_SET", "1"}, {"VANTORELLE_TEST_RENDERING_UNSET", "1"}}, ""});
    EXPECT_STREQ(std::getenv("VANTORELLE_TEST_RENDERING_SET"), "0");
    EXPECT_STREQ(std::getenv("VANTORELLE_TEST_RENDERING_UNSET"), "1");
    ::unsetenv("VANTORELLE_TEST_RENDERING_SET");
    ::unsetenv("VANTORELLE_TEST_RENDERING_UNSET");
}

}  // namespace
}  // namespace vantorelle::framework
