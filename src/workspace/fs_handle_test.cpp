/*
 * Exercises the handle functions against a real folder tree on disk, checking both the returned
 * error and what is left on disk. The fixture first picks the walk, then opens the root, and each
 * case passes that handle to the function under test. Links are planted after the root is open, so
 * a case meets them during its own call.
 */
#include "workspace/fs_handle.h"
#include "base/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace vantorelle::workspace {
namespace {

namespace fs = std::filesystem;

// Member order matters: base is built from temp, so temp must be declared first. The constructor
// body runs after both are set.
class Folder {
public:
    Folder() {
        fs::create_directories(base / "root/sub/deep");
        fs::create_directory(base / "outside");
        std::ofstream(base / "outside/secret.txt") << "secret";
        std::ofstream(base / "root/sub/deep/file.txt") << "inside";
    }
    fs::path root() const { return base / "root"; }
    test_support::TempFolder temp{"vantorelle-fsh"};
    const fs::path base = temp.path();
};

// Every case runs through the kernel's openat2 and through the per-component walk.
enum class Walk { Openat2, Components };

class WorkspaceHandles : public ::testing::TestWithParam<Walk> {
protected:
    void SetUp() override {
        force_component_walk(GetParam() == Walk::Components);
        auto fd = open_root(folder.root());
        ASSERT_TRUE(fd.ok());
        root = std::move(fd).value();
    }
    // The switch is process-wide, so leaving it on would push later tests in this process onto the
    // component walk.
    void TearDown() override { force_component_walk(false); }

    Folder folder;
    Fd root;
};

TEST_P(WorkspaceHandles, OpensPlainPathsBelowTheRoot) {
    for (const char* rel : {"", "sub", "sub/deep", "sub/deep/file.txt"}) {
        auto fd = open_beneath(root.get(), rel, O_PATH);
        EXPECT_TRUE(fd.ok()) << rel << ": " << (fd.ok() ? 0 : fd.error());
    }
    auto file = open_beneath(root.get(), "sub/deep/file.txt", O_RDONLY);
    ASSERT_TRUE(file.ok());
    char buffer[16] = {};
    // The file holds "inside" with no newline, 6 bytes; the larger buffer would let extra content
    // show up as a higher count.
    EXPECT_EQ(::read(file->get(), buffer, sizeof buffer), 6);
    EXPECT_EQ(open_beneath(root.get(), "sub/missing", O_RDONLY).error(), ENOENT);
}

TEST_P(WorkspaceHandles, LinksAndParentStepsAreEscapes) {
    fs::create_directory_symlink(folder.base / "outside", folder.root() / "dir-out");
    fs::create_symlink(folder.base / "outside/secret.txt", folder.root() / "file-out");
    // This link stays within the root and is refused all the same: the rule is no links, wherever
    // they lead.
    fs::create_directory_symlink(folder.root() / "sub", folder.root() / "dir-in");
    fs::create_symlink("nowhere", folder.root() / "dangling");
    struct Case {
        const char* rel;
        int flags;
    };
    const Case table[] = {
        {"dir-out/secret.txt", O_RDONLY},  {"dir-out", O_PATH},          {"dir-out", O_RDONLY | O_DIRECTORY},
        {"file-out", O_RDONLY},            {"file-out", O_PATH},         {"dir-in/deep/file.txt", O_RDONLY},
        {"dangling", O_WRONLY | O_CREAT},  {"dangling", O_PATH},         {"../outside/secret.txt", O_RDONLY},
        {"sub/../../outside", O_PATH},     {"dir-out/new.txt", O_WRONLY | O_CREAT | O_EXCL},
    };
    for (const Case& c : table) {
        // Mode 0600 goes with every row; openat2_beneath zeroes it for rows without O_CREAT, which
        // the kernel would otherwise reject with EINVAL.
        auto fd = open_beneath(root.get(), c.rel, c.flags, 0600);
        ASSERT_FALSE(fd.ok()) << c.rel;
        EXPECT_EQ(fd.error(), kEscapedRoot) << c.rel;
    }
    EXPECT_FALSE(fs::exists(folder.base / "outside/new.txt"));
    // Following "dangling" with O_CREAT would have made this file.
    EXPECT_FALSE(fs::exists(folder.root() / "nowhere"));
}

TEST_P(WorkspaceHandles, CreatesMissingFoldersButNotThroughLinks) {
    auto made = open_dirs_creating(root.get(), "sub/a/b/c");
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(fs::is_directory(folder.root() / "sub/a/b/c"));

    fs::create_directory_symlink(folder.base / "outside", folder.root() / "dir-out");
    // The link gives kEscapedRoot, not ENOENT, so mkdirat is never reached.
    auto escaped = open_dirs_creating(root.get(), "dir-out/x");
    ASSERT_FALSE(escaped.ok());
    EXPECT_EQ(escaped.error(), kEscapedRoot);
    EXPECT_FALSE(fs::exists(folder.base / "outside/x"));

    // A regular file in the way is no escape: ENOTDIR passes through unchanged because fstatat
    // finds no link there.
    auto through_file = open_dirs_creating(root.get(), "sub/deep/file.txt/x");
    ASSERT_FALSE(through_file.ok());
    EXPECT_EQ(through_file.error(), ENOTDIR);

    // Only "new" and "new/folder" are created; the last component is just handed back as a name.
    auto parent = open_parent_creating(root.get(), "new/folder/name.txt");
    ASSERT_TRUE(parent.ok());
    EXPECT_EQ(parent->name, "name.txt");
    EXPECT_TRUE(fs::is_directory(folder.root() / "new/folder"));
}

TEST_P(WorkspaceHandles, RecursiveRemovalNeverFollowsLinks) {
    fs::create_directory_symlink(folder.base / "outside", folder.root() / "sub/deep/dir-out");
    fs::create_symlink(folder.base / "outside/secret.txt", folder.root() / "sub/file-out");
    std::ofstream(folder.root() / "sub/deep/more.txt") << "x";

    // Removal makes its own openat calls, so the chosen walk does not alter its path. Both links
    // are seen as non-folders and unlinked in place.
    auto removed = remove_tree_at(root.get(), "sub");
    ASSERT_TRUE(removed.ok()) << removed.error();
    EXPECT_FALSE(fs::exists(folder.root() / "sub"));
    EXPECT_TRUE(fs::exists(folder.base / "outside/secret.txt"));
}

// Where the kernel lacks openat2, the first variant falls back to the component walk after ENOSYS.
INSTANTIATE_TEST_SUITE_P(Walks, WorkspaceHandles, ::testing::Values(Walk::Openat2, Walk::Components),
                         [](const auto& info) { return info.param == Walk::Openat2 ? "openat2" : "components"; });

}  // namespace
}  // namespace vantorelle::workspace
