/*
 * Exercises the browser command with real child processes and the status script as plain text. The
 * commands use ordinary system programs, so these tests need `true` and `/bin/sh`. A started
 * command is not waited for, which is why the argument test polls for a file that its script
 * leaves behind.
 */
#include "app/sign_in.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/temp_folder.h"

namespace vantorelle {
namespace {

TEST(BrowserCommand, EmptyCommandsFailAndWordsSplitAtWhiteSpace) {
    EXPECT_EQ(run_browser_command("", "https://x").error(), "VANTORELLE_E2E_BROWSER is empty");
    EXPECT_EQ(run_browser_command(" \t\n ", "https://x").error(), "VANTORELLE_E2E_BROWSER is empty");
    EXPECT_EQ(run_browser_command("\u00A0\u3000\u2028", "https://x").error(), "VANTORELLE_E2E_BROWSER is empty");
    EXPECT_TRUE(run_browser_command("  true   --flag  ", "https://x").ok());
    EXPECT_TRUE(run_browser_command("\u00A0true\u2003--flag\u3000", "https://x").ok());
    EXPECT_FALSE(run_browser_command("/no/such/program", "https://x").ok());
}

// The test browser gets the command's words as they are and the sign-in address last, whatever
// white space separates them.
TEST(BrowserCommand, StartsTheFirstWordWithTheOthersAndTheAddress) {
    test_support::TempFolder folder;
    // The script writes to a temporary name and then renames it, so the polled file appears only
    // once its content is complete.
    folder.write("record.sh", "printf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
    const std::string script = (folder / "record.sh").string();
    // Commands are split without any quoting, so a path with white space would break into several
    // words.
    if (script.find_first_of(" \t\n") != std::string::npos) GTEST_SKIP() << "the temporary folder's path holds white space";
    ASSERT_TRUE(run_browser_command("\u3000/bin/sh\u00A0" + script + "\u2003\u2003--new-window\u2028", "https://id.example/authorize?a=1 b").ok());
    const auto args = folder / "record.sh.args";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(args) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(args)) << "the browser command did not record its arguments within 120 s";
    std::ifstream in(args);
    std::stringstream text;
    text << in.rdbuf();
    // The shell takes the script path as `$0`, so only the flag and the address are recorded. The
    // address keeps its space and stays on one line, which proves it was passed as a single
    // argument.
    EXPECT_EQ(text.str(), "--new-window\nhttps://id.example/authorize?a=1 b\n");
}

TEST(SignInStatusScript, NamesTheStatusAlone) {
    const AuthState signed_in = AuthState::signed_in(AuthUser{"u-1", "Ada", "ada@example.com"}, 42);
    // Compares the whole script, so a user's id, name or address anywhere in it would fail.
    EXPECT_EQ(sign_in_status_script(signed_in),
              "Object.defineProperty(window, '__VANTORELLE_SIGN_IN__', { value: \"signed-in\", configurable: false, writable: false });");
    EXPECT_EQ(sign_in_status_script(AuthState::signed_out()).find("u-1"), std::string::npos);
    EXPECT_NE(sign_in_status_script(AuthState::signed_out()).find("\"signed-out\""), std::string::npos);
    EXPECT_NE(sign_in_status_script(AuthState::error("x")).find("\"error\""), std::string::npos);
}

}  // namespace
}  // namespace vantorelle
