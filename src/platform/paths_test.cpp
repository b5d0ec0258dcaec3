/*
 * Checks the path lookups against a controlled environment and the folder creation against a real
 * temporary tree. The lookup tests change variables of the whole process through a guard object,
 * whose destructor puts them back before the next case or test runs. The folder tests read
 * permission bits from disk, so they also control the umask around the call.
 */
#include "platform/paths.h"
#include "base/temp_folder.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

namespace vantorelle::platform {
namespace {

namespace fs = std::filesystem;

// Sets or clears environment variables and puts the old values back afterwards.
class EnvGuard {
public:
    ~EnvGuard() {
        // Restores newest first: if one name was set twice, the later entry holds the first test
        // value, and the oldest entry, applied last, holds the value from before the guard.
        for (auto it = m_saved.rbegin(); it != m_saved.rend(); ++it) {
            if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
            else unsetenv(it->first.c_str());
        }
    }
    void set(const std::string& name, const char* value) {
        const char* old = std::getenv(name.c_str());
        // Copied before the change below, since setenv may invalidate the pointer getenv returned.
        // nullopt records a variable that was absent, so it is unset again rather than left empty.
        m_saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) setenv(name.c_str(), value, 1);
        else unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> m_saved;
};

TEST(PathsTest, XdgFoldersFollowTheBaseDirectoryRules) {
    using Getter = PathResult (*)(std::string_view);
    struct Case {
        const char* variable;
        Getter get;
        const char* value;  // null: unset
        const char* expected;
    };
    // A relative value is ignored, not resolved against the working folder: "./config" gives the
    // same path as an unset variable.
    const Case cases[] = {
        {"XDG_DATA_HOME", &data_dir, "/xdg/data", "/xdg/data/com.example.app"},
        {"XDG_DATA_HOME", &data_dir, nullptr, "/home/tester/.local/share/com.example.app"},
        {"XDG_DATA_HOME", &data_dir, "", "/home/tester/.local/share/com.example.app"},
        {"XDG_DATA_HOME", &data_dir, "relative/data", "/home/tester/.local/share/com.example.app"},
        {"XDG_CONFIG_HOME", &config_dir, "/xdg/config", "/xdg/config/com.example.app"},
        {"XDG_CONFIG_HOME", &config_dir, nullptr, "/home/tester/.config/com.example.app"},
        {"XDG_CONFIG_HOME", &config_dir, "./config", "/home/tester/.config/com.example.app"},
        {"XDG_STATE_HOME", &state_dir, "/xdg/state", "/xdg/state/com.example.app"},
        {"XDG_STATE_HOME", &state_dir, nullptr, "/home/tester/.local/state/com.example.app"},
        {"XDG_STATE_HOME", &state_dir, "state", "/home/tester/.local/state/com.example.app"},
    };
    for (const auto& c : cases) {
        EnvGuard env;
        env.set("HOME", "/home/tester");
        env.set(c.variable, c.value);
        auto path = c.get("com.example.app");
        ASSERT_TRUE(path.ok()) << c.variable << ": " << path.error();
        EXPECT_EQ(path.value(), fs::path(c.expected)) << c.variable << "=" << (c.value ? c.value : "(unset)");
    }
}

TEST(PathsTest, IdentifierMustBeOneFolderName) {
    EnvGuard env;
    env.set("XDG_DATA_HOME", "/xdg/data");
    // The base is valid here, so a failure comes from the identifier. Plain joining would let ".."
    // climb out of the base, and "/abs" would replace the base altogether.
    for (const char* bad : {"", "..", "a/b", "/abs"}) EXPECT_FALSE(data_dir(bad).ok()) << bad;
}

TEST(PathsTest, HomeFallsBackToThePasswdEntry) {
    // The cast gives the list one element type; a bare nullptr beside string literals would not
    // deduce.
    for (const char* home : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        EnvGuard env;
        env.set("HOME", home);
        auto path = home_dir();
        // The test user may lack a passwd entry in a container; an answer must then be an error.
        if (path.ok()) {
            EXPECT_TRUE(path.value().is_absolute());
        } else {
            EXPECT_FALSE(path.error().empty());
        }
    }
}

TEST(PathsTest, ExecutableDirHoldsThisTestBinary) {
    auto folder = executable_dir();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_TRUE(folder.value().is_absolute());
    EXPECT_TRUE(fs::exists(folder.value() / fs::read_symlink("/proc/self/exe").filename()));
}

class EnsurePrivateDirTest : public ::testing::Test {
protected:
    // The mask keeps the set-ID and sticky bits, so equality with owner_all also shows that those
    // are clear.
    static fs::perms mode(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }
    test_support::TempFolder temp{"vantorelle-paths"};
    // Declared after temp, because members initialise in declaration order and this one reads
    // temp.
    const fs::path root = temp.path();
};

TEST_F(EnsurePrivateDirTest, CreatesMissingParentsPrivately) {
    fs::create_directory(root / "existing");
    // Mode 0750 differs from the 0700 given to new folders, so tightening the existing folder
    // would show below.
    fs::permissions(root / "existing", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    const mode_t old_mask = umask(0);  // a permissive umask must not leak into the new folders
    auto made = ensure_private_dir(root / "existing" / "a" / "b");
    // Put back before the assertion, which returns from the test on failure and would leave the
    // process with umask 0.
    umask(old_mask);
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(mode(root / "existing" / "a"), fs::perms::owner_all);
    EXPECT_EQ(mode(root / "existing" / "a" / "b"), fs::perms::owner_all);
    EXPECT_EQ(mode(root / "existing"), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_TRUE(ensure_private_dir(root / "existing" / "a" / "b").ok());
}

TEST_F(EnsurePrivateDirTest, FailsWhereAFileIsInTheWay) {
    std::ofstream(root / "file") << "x";
    EXPECT_FALSE(ensure_private_dir(root / "file").ok());
    EXPECT_FALSE(ensure_private_dir(root / "file" / "below").ok());
}

}  // namespace
}  // namespace vantorelle::platform
