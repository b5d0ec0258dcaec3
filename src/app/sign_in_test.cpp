#include "app/sign_in.h"

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

TEST(BrowserCommand, EmptyCommandsFailAndWordsSplitAtWhiteSpace) {
    EXPECT_EQ(run_browser_command("", "https://x").error(), "VANTORELLE_E2E_BROWSER is empty");
    EXPECT_EQ(run_browser_command(" \t\n ", "https://x").error(), "VANTORELLE_E2E_BROWSER is empty");
    EXPECT_TRUE(run_browser_command("  true   --flag  ", "https://x").ok());
    EXPECT_FALSE(run_browser_command("/no/such/program", "https://x").ok());
}

}  // namespace
}  // namespace vantorelle
