/*
 * Exercises atomic_write against a real temporary folder that is made before each test and deleted
 * after it. The tests pass a target, the content and a temp file name, then check both the
 * returned result and what the folder holds, so a leftover temp file fails the success cases just
 * as wrong content does.
 */
#include "util/atomic_write.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdlib.h>
#include <string>

#include <gtest/gtest.h>

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

class AtomicWriteTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "vantorelle-atomic-XXXXXX").string();
        // mkdtemp replaces the X characters in place, so it needs the string's own writable
        // buffer, and folder is set only once the name is final.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder = pattern;
    }
    void TearDown() override { fs::remove_all(folder); }

    std::set<std::string> entries() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }
    static std::string read_all(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    fs::path folder;
};

TEST_F(AtomicWriteTest, CreatesThenReplacesWithPrivateMode) {
    const fs::path target = folder / "state.json";
    // One target goes through creation, replacement by empty content and replacement of an empty
    // file.
    for (std::string_view content : {std::string_view("{\"a\":1}"), std::string_view(""), std::string_view("second")}) {
        auto written = atomic_write(target, content, "state.json.tmp");
        ASSERT_TRUE(written.ok()) << written.error();
        EXPECT_EQ(read_all(target), content);
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        // Comparing the whole listing also proves that the temp name is gone.
        EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
    }
}

TEST_F(AtomicWriteTest, RemovesAStaleTempFirst) {
    std::ofstream(folder / "state.json.tmp") << "left by a crash";
    ASSERT_TRUE(atomic_write(folder / "state.json", "new", "state.json.tmp").ok());
    EXPECT_EQ(read_all(folder / "state.json"), "new");
    EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

TEST_F(AtomicWriteTest, RefusesASymlinkAtTheTempName) {
    const fs::path elsewhere = folder / "elsewhere";
    std::ofstream(elsewhere) << "untouched";
    std::ofstream(folder / "state.json") << "old";
    fs::create_symlink(elsewhere, folder / "state.json.tmp");

    auto written = atomic_write(folder / "state.json", "new", "state.json.tmp");
    EXPECT_FALSE(written.ok());
    // Writing through the link would have changed this file.
    EXPECT_EQ(read_all(elsewhere), "untouched");
    EXPECT_EQ(read_all(folder / "state.json"), "old");
    EXPECT_TRUE(fs::is_symlink(folder / "state.json.tmp"));
}

TEST_F(AtomicWriteTest, RejectsBadArgumentsWithoutWriting) {
    struct Case {
        fs::path target;
        const char* temp;
    };
    // In order: an empty temp name, one with a separator, a dot, the target's own name, and a
    // target whose folder does not exist.
    const Case cases[] = {
        {folder / "a", ""},
        {folder / "a", "../escape"},
        {folder / "a", "."},
        {folder / "a", "a"},
        {folder / "missing" / "a", "a.tmp"},
    };
    for (const auto& c : cases) EXPECT_FALSE(atomic_write(c.target, "x", c.temp).ok()) << c.target << " " << c.temp;
    EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace vantorelle
