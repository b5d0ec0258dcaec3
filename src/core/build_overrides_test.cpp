/*
 * Checks that a build without overrides reports every field absent, and skips itself otherwise; a
 * field added to BuildOverrides must join the condition by hand.
 */
#include "core/build_overrides.h"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

TEST(BuildOverrides, ReleaseBuildsHaveNone) {
    if (build_overrides_enabled()) GTEST_SKIP() << "this build allows overrides";
    BuildOverrides o = build_overrides();
    EXPECT_FALSE(o.data_dir || o.api_base_url || o.server_url || o.identity_url || o.oauth_client_id ||
                 o.oauth_scope || o.e2e_script || o.initial_folder || o.e2e_browser || o.crash_report_url);
}

}  // namespace
}  // namespace vantorelle
