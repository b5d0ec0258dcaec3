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

TEST(SignInStatusScript, NamesTheStatusAlone) {
    const AuthState signed_in = AuthState::signed_in(AuthUser{"u-1", "Ada", "ada@example.com"}, 42);
    EXPECT_EQ(sign_in_status_script(signed_in),
              "Object.defineProperty(window, '__VANTORELLE_SIGN_IN__', { value: \"signed-in\", configurable: false, writable: false });");
    EXPECT_EQ(sign_in_status_script(AuthState::signed_out()).find("u-1"), std::string::npos);
    EXPECT_NE(sign_in_status_script(AuthState::signed_out()).find("\"signed-out\""), std::string::npos);
    EXPECT_NE(sign_in_status_script(AuthState::error("x")).find("\"error\""), std::string::npos);
}

}  // namespace
}  // namespace vantorelle
