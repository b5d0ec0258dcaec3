/*
 * Checks the settings reader and writer against real files. Each test gets its own temporary
 * folder, and the fixture's write and read go straight to the file, so the bytes are compared
 * without the code under test in between.
 */
#include "core/settings.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and the test name keep parallel runs out of each other's folders.
        dir = fs::temp_directory_path() / ("vantorelle-settings-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier run with the same process id may have left.
        fs::remove_all(dir);
        fs::create_directories(dir);
        path = dir / "settings.json";
    }
    void TearDown() override { fs::remove_all(dir); }
    void write(const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    std::string read() {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path dir, path;
};

TEST_F(SettingsTest, EveryUnusableFileMeansProduction) {
    EXPECT_EQ(read_settings_environment(path), Environment::Production);  // missing
    // Covers broken text, valid JSON that is no object, a missing key, a wrong value type, and
    // names or keys that differ only in case or a space.
    const char* cases[] = {
        "", "not json", "[]", "\"staging\"", "{}", "{\"environment\":\"Staging\"}", "{\"environment\":\" staging\"}",
        "{\"environment\":7}", "{\"environment\":null}", "{\"Environment\":\"staging\"}",
    };
    for (const char* text : cases) {
        write(text);
        EXPECT_EQ(read_settings_environment(path), Environment::Production) << text;
    }
}

TEST_F(SettingsTest, KnownNamesAreReadAndOtherKeysIgnored) {
    write("{\"environment\":\"staging\",\"theme\":\"dark\"}");
    EXPECT_EQ(read_settings_environment(path), Environment::Staging);
    write("{\"environment\":\"preproduction\"}");
    EXPECT_EQ(read_settings_environment(path), Environment::Preproduction);
}

TEST_F(SettingsTest, WritesTheExactBytesAndLeavesNoTemporaryFile) {
    ASSERT_TRUE(write_settings(dir / "nested" / "settings.json", Environment::Staging).ok());
    // read() opens whatever path names, so it has to follow the file into the nested folder.
    path = dir / "nested" / "settings.json";
    EXPECT_EQ(read(), "{\n  \"environment\": \"staging\"\n}\n");
    EXPECT_FALSE(fs::exists(dir / "nested" / "settings.json.tmp"));
    ASSERT_TRUE(write_settings(path, Environment::Production).ok());
    EXPECT_EQ(read(), "{\n  \"environment\": \"production\"\n}\n");
    EXPECT_EQ(read_settings_environment(path), Environment::Production);
}

TEST_F(SettingsTest, AFailedWriteReportsTheErrorAndKeepsTheOldFile) {
    write("{\"environment\":\"staging\"}");
    fs::create_directory(dir / "settings.json.tmp");  // something that cannot be replaced
    // The entry inside makes the directory non-empty, so neither a plain remove nor a rename can
    // clear it away.
    fs::create_directory(dir / "settings.json.tmp" / "x");
    auto result = write_settings(path, Environment::Preproduction);
    EXPECT_FALSE(result.ok());
    EXPECT_EQ(read(), "{\"environment\":\"staging\"}");
    // A folder that cannot be created fails too.
    std::ofstream(dir / "blocker") << "file";
    // The parent here is a regular file, so the folder cannot be created.
    EXPECT_FALSE(write_settings(dir / "blocker" / "settings.json", Environment::Staging).ok());
}

}  // namespace
}  // namespace vantorelle
