/*
 * Runs real writes in a temporary folder and checks three things after them: the target's bytes,
 * its mode or metadata, and the exact set of names left in the folder. The set comparison is what
 * exposes a forgotten temp. Failure cases are set up by placing a link or a folder at the temp
 * name, by passing bad names, or by swapping the folder flush for one that fails.
 */
#include "base/atomic_write.h"
#include "base/log_capture.h"
#include "base/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdlib.h>
#include <optional>
#include <string>
#include <vector>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/unique_fd.h"

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

// The test framework builds a new fixture for each test, so each starts with its own folder.
class AtomicWriteTest : public ::testing::Test {
protected:

    std::set<std::string> entries() const {
        std::set<std::string> names;
        // Names starting with a dot are listed too, so a leftover ".data.txt.tmp" would show.
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }
    // A file that cannot be opened reads as "", so comparing with empty content does not prove the
    // file exists; `entries` does.
    static std::string read_all(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Must be declared before `folder`, which is initialised from it.
    test_support::TempFolder temp{"vantorelle-atomic"};
    const fs::path folder = temp.path();
};

TEST_F(AtomicWriteTest, CreatesThenReplacesWithPrivateMode) {
    const fs::path target = folder / "state.json";
    // The first round creates the file, the second shrinks it from 7 bytes to none, the third
    // fills it again. The mode is set to 0600 in the first round and copied from the existing file
    // in the later two.
    for (std::string_view content : {std::string_view("{\"a\":1}"), std::string_view(""), std::string_view("second")}) {
        auto written = atomic_write(target, content, "state.json.tmp");
        ASSERT_TRUE(written.ok()) << written.error();
        EXPECT_EQ(read_all(target), content);
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
    }
}

TEST_F(AtomicWriteTest, RemovesAStaleTempFirst) {
    // The unnamed stream is destroyed at the end of the statement, so the text is in the file
    // before the write starts.
    std::ofstream(folder / "state.json.tmp") << "left by a crash";
    ASSERT_TRUE(atomic_write(folder / "state.json", "new", "state.json.tmp").ok());
    EXPECT_EQ(read_all(folder / "state.json"), "new");
    EXPECT_EQ(entries(), std::set<std::string>{"state.json"});
}

TEST_F(AtomicWriteTest, APlantedLinkAtTheTempNameIsRemovedNotFollowed) {
    const fs::path elsewhere = folder / "elsewhere";
    std::ofstream(elsewhere) << "untouched";
    std::ofstream(folder / "state.json") << "old";
    fs::create_symlink(elsewhere, folder / "state.json.tmp");

    auto written = atomic_write(folder / "state.json", "new", "state.json.tmp");
    ASSERT_TRUE(written.ok()) << written.error();
    // Had the link been followed, this file would hold "new".
    EXPECT_EQ(read_all(elsewhere), "untouched");
    EXPECT_EQ(read_all(folder / "state.json"), "new");
    EXPECT_EQ(entries(), (std::set<std::string>{"elsewhere", "state.json"}));
}

TEST_F(AtomicWriteTest, AFolderAtTheTempNameFailsTheWriteAndKeepsTheTarget) {
    std::ofstream(folder / "state.json") << "old";
    // A folder is not removed as a stale temp, so the exclusive create meets it and fails before
    // the target is touched.
    fs::create_directory(folder / "state.json.tmp");
    auto written = atomic_write(folder / "state.json", "new", "state.json.tmp");
    ASSERT_FALSE(written.ok());
    EXPECT_NE(written.error().find("cannot create the temp file state.json.tmp"), std::string::npos) << written.error();
    EXPECT_EQ(read_all(folder / "state.json"), "old");
}

TEST_F(AtomicWriteTest, KeepsTheModeOfTheFileItReplaces) {
    struct Case {
        NewFileMode mode;
        std::optional<fs::perms> existing;
        fs::perms expected;
    };
    const fs::perms rw = fs::perms::owner_read | fs::perms::owner_write;
    const fs::perms shared = rw | fs::perms::group_read | fs::perms::others_read;
    // Fixes the result of the Shared case: 0666 less 022 is 0644, the value of `shared`. The umask
    // belongs to the whole process, hence the restore at the end.
    const mode_t old_mask = ::umask(022);
    // Rows with an existing mode show that it wins over the requested one: 0744 stays under
    // Private, and 0600 stays under Shared.
    const Case cases[] = {
        {NewFileMode::Private, std::nullopt, rw},
        {NewFileMode::Private, shared | fs::perms::owner_exec, shared | fs::perms::owner_exec},
        {NewFileMode::Shared, std::nullopt, shared},
        {NewFileMode::Shared, rw, rw},
    };
    for (const auto& c : cases) {
        const fs::path target = folder / "file";
        // Without this, a row with no existing file would inherit the mode left by the row before.
        fs::remove(target);
        if (c.existing) {
            std::ofstream(target) << "old";
            // Set explicitly because the mode of a file made by the stream depends on the umask.
            fs::permissions(target, *c.existing);
        }
        ASSERT_TRUE(atomic_write(target, "new", "file.tmp", c.mode).ok());
        EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, c.expected);
    }
    ::umask(old_mask);
}

TEST_F(AtomicWriteTest, OnAFolderHandleReturnsTheMetadataOfTheWrittenBytes) {
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    auto written = atomic_write_at(dir.get(), "data.bin", std::string(1234, 'x'), ".data.bin.tmp", NewFileMode::Shared);
    ASSERT_TRUE(written.ok()) << written.error().message();
    EXPECT_EQ(written.value().st_size, 1234);
    struct stat now {};
    ASSERT_EQ(::stat((folder / "data.bin").c_str(), &now), 0);
    // The same inode shows that the temp itself became the target and that the metadata read
    // before the rename still describes it.
    EXPECT_EQ(now.st_ino, written.value().st_ino);
    EXPECT_EQ(entries(), std::set<std::string>{"data.bin"});
}

// The folder flush after the rename fails, as it may on a full descriptor table (EMFILE) or a
// failing disk (EIO): the target already holds the new bytes, so the write is done.
int g_flushes = 0;
// `FolderFlush` is a plain function pointer and cannot carry state, so the error code is a
// template argument; each instance counts in the same `g_flushes`.
template <int Code>
Result<void, AtomicWriteError> failing_flush(int) {
    ++g_flushes;
    return Err{AtomicWriteError{"cannot flush the folder", Code}};
}

TEST_F(AtomicWriteTest, AFolderFlushThatFailsAfterTheRenameReportsTheWriteAsDone) {
    UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid());
    std::ofstream(folder / "data.txt") << "old";
    // The counter is global and would otherwise carry over when the test is repeated in one
    // process.
    g_flushes = 0;
    {
        test_support::LogCapture log;
        FolderFlushOverride eio(&failing_flush<EIO>);
        auto written = atomic_write_at(dir.get(), "data.txt", "new", ".data.txt.tmp");
        ASSERT_TRUE(written.ok()) << written.error().message();
        struct stat now {};
        ASSERT_EQ(::stat((folder / "data.txt").c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, written.value().st_ino);
        EXPECT_EQ(written.value().st_size, 3);
        {
            // Hides the EIO flush for a single write; its destructor puts that one back, not the
            // system's.
            FolderFlushOverride emfile(&failing_flush<EMFILE>);
            ASSERT_TRUE(atomic_write(folder / "data.txt", "newer", ".data.txt.tmp").ok());
        }
        // One flush for each write: the first through EIO, the second through EMFILE.
        EXPECT_EQ(g_flushes, 2);
        EXPECT_EQ(read_all(folder / "data.txt"), "newer");
        EXPECT_EQ(entries(), std::set<std::string>{"data.txt"});
        // The differing error texts, in order, show which override served which write.
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   "WARN vantorelle::atomic_write data.txt was replaced, but its folder could not be "
                                   "flushed to disk: cannot flush the folder: " + std::string(std::strerror(EIO)),
                                   "WARN vantorelle::atomic_write data.txt was replaced, but its folder could not be "
                                   "flushed to disk: cannot flush the folder: " + std::string(std::strerror(EMFILE)),
                               }));
    }
    // The system's flush is back once the override ends.
    ASSERT_TRUE(atomic_write(folder / "data.txt", "last", ".data.txt.tmp").ok());
    // Still 2, so this third write did not go through a failing flush.
    EXPECT_EQ(g_flushes, 2);
    EXPECT_EQ(read_all(folder / "data.txt"), "last");
}

TEST_F(AtomicWriteTest, RejectsBadArgumentsWithoutWriting) {
    struct Case {
        fs::path target;
        const char* temp;
    };
    // The first three temps are not bare names (empty, with a slash, a dot), and the fourth equals
    // the target's name. The last row has valid names but fails earlier, when its folder is
    // opened.
    const Case cases[] = {
        {folder / "a", ""},
        {folder / "a", "../escape"},
        {folder / "a", "."},
        {folder / "a", "a"},
        {folder / "missing" / "a", "a.tmp"},
    };
    for (const auto& c : cases) EXPECT_FALSE(atomic_write(c.target, "x", c.temp).ok()) << c.target << " " << c.temp;
    // Neither a temp nor the "missing" folder was created.
    EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace vantorelle
