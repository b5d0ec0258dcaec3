#include "framework/opener.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/temp_folder.h"

namespace vantorelle::framework {
namespace {

// Runs in a process of its own, whose working folder it removes: each call must answer an
// error for a relative path rather than throw. The exit code is 0 when every one did.
int resolve_relative_paths_with_the_working_folder_gone() {
    {
        test_support::TempFolder gone("vantorelle-opener");
        if (::chdir(gone.path().c_str()) != 0) return 2;
    }
    // The handler is never reached: the path cannot be made absolute first.
    const Opener opener("/nonexistent/handler");
    const std::string expected = "cannot resolve item: ";
    auto revealed = opener.reveal("item");
    if (revealed || !revealed.error().starts_with(expected)) return 3;
    auto opened = opener.open_path("item");
    if (opened || !opened.error().starts_with(expected)) return 4;
    return 0;
}

TEST(OpenerDeathTest, ARelativePathWithTheWorkingFolderGoneIsAnErrorNotAThrow) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(resolve_relative_paths_with_the_working_folder_gone()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vantorelle::framework
