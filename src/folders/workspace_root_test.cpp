/*
 * Checks which roots resolve_workspace_root accepts and how the folder functions behave on real
 * directories. The fixture builds a small tree with links and a set that holds only "work/a";
 * tests of linking and loading use a set of their own.
 */
#include "folders/workspace_root.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>

namespace vantorelle {
namespace {

namespace fs = std::filesystem;

class WorkspaceRoot : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes running side by side apart; remove_all clears what
        // an earlier run with the same id may have left.
        base = fs::temp_directory_path() / ("vantorelle-roots-" + std::to_string(getpid()));
        fs::remove_all(base);
        fs::create_directories(base / "work" / "a" / "src");
        fs::create_directories(base / "work" / "ab");
        fs::create_directories(base / "elsewhere");
        std::ofstream(base / "work" / "a" / "file.txt") << "x";
        // "escape" lies inside the linked folder by name and outside it by target, while "alias"
        // is the reverse.
        fs::create_directory_symlink(base / "elsewhere", base / "work" / "a" / "escape");
        fs::create_directory_symlink(base / "work" / "a", base / "alias");
        set = std::make_shared<LocalFolderSetState>();
        // Stored as built, not made canonical, so the expected paths hold only if the temp
        // directory's own path contains no symbolic link.
        set->folders.push_back({base / "work" / "a", "a", ApprovalMode::Manual, 0});
    }
    void TearDown() override { fs::remove_all(base); }
    fs::path base;
    LocalFolderSet set;
};

TEST_F(WorkspaceRoot, ResolvesOnlyFoldersInsideLinkedOnes) {
    const std::string a = (base / "work" / "a").string();
    struct Case {
        std::string root;
        std::optional<std::string> resolved;  // else the error
        std::uint16_t status = 0;
        std::string message;
    };
    // A missing root is reported in the text as given, the other errors by canonical path:
    // "a/escape" is refused under the name of "elsewhere", its target.
    const Case cases[] = {
        {a, a},
        {a + "/", a},
        {a + "/src", a + "/src"},
        {a + "/src/..", a},
        {(base / "alias").string(), a},  // a link to the folder is the folder
        {(base / "work" / "ab").string(), std::nullopt, 403, (base / "work" / "ab").string() + " is outside the folder"},
        {a + "/escape", std::nullopt, 403, (base / "elsewhere").string() + " is outside the folder"},
        {a + "/file.txt", std::nullopt, 400, a + "/file.txt is not a folder"},
        {a + "/missing", std::nullopt, 404, a + "/missing not found"},
        {"", std::nullopt, 404, " not found"},
        {a + std::string("\0/x", 3), std::nullopt, 404, a + std::string("\0/x not found", 13)},
    };
    for (const auto& c : cases) {
        auto r = resolve_workspace_root(set, c.root);
        if (c.resolved) {
            // The streamed text is evaluated only when the assertion fails, so error() is not read
            // from a good result.
            ASSERT_TRUE(r.ok()) << c.root << ": " << r.error().message;
            EXPECT_EQ(r.value(), fs::path(*c.resolved)) << c.root;
        } else {
            ASSERT_FALSE(r.ok()) << c.root;
            EXPECT_EQ(r.error().status(), c.status) << c.root;
            EXPECT_EQ(r.error().message, c.message);
        }
    }
}

TEST_F(WorkspaceRoot, ContainmentIsByWholeComponents) {
    set->folders.push_back({base / "work", "work", ApprovalMode::Manual, 0});
    EXPECT_TRUE(is_inside_linked_folder(set->folders, base / "work" / "ab"));
    set->folders.pop_back();
    EXPECT_FALSE(is_inside_linked_folder(set->folders, base / "work" / "ab"));
    EXPECT_TRUE(is_inside_linked_folder(set->folders, base / "work" / "a" / "file.txt"));
    // A name that does not exist has no canonical form and counts as outside, even below a linked
    // folder; the existing file above counts as inside.
    EXPECT_FALSE(is_inside_linked_folder(set->folders, base / "work" / "a" / "nope"));
}

TEST_F(WorkspaceRoot, FolderOperationsKeepOneEntryAndSortByUse) {
    LocalFolderSetState s;
    auto one = remember_folder(s, base / "work" / "a");
    auto two = remember_folder(s, base / "work" / "ab");
    ASSERT_TRUE(one && two);
    // Equal times force the tie on the name, where "A" (0x41) sorts before "a" (0x61).
    s.folders[0].last_used_at = s.folders[1].last_used_at = 5;
    s.folders[1].name = "Alpha";
    s.folders[0].name = "alpha";
    // Sorting a copy keeps the stored order, so indexes 0 and 1 still mean "a" and "ab" below.
    auto list = s.folders;
    sort_folders_by_recent_use(list);
    EXPECT_EQ(list[0].name, "Alpha");  // byte order: capitals first
    mark_folder_used(s, base / "work" / "a" / "src");
    EXPECT_GT(s.folders[0].last_used_at, 5u);
    EXPECT_EQ(s.folders[1].last_used_at, 5u);
    // Changing and forgetting also go by the canonical path, so "alias" reaches the entry for
    // "work/a".
    EXPECT_EQ(set_folder_approval(s, base / "alias", ApprovalMode::Auto)->approval_mode, ApprovalMode::Auto);
    EXPECT_FALSE(set_folder_approval(s, base / "missing", ApprovalMode::Auto).has_value());
    EXPECT_FALSE(forget_folder(s, base / "missing"));
    EXPECT_TRUE(forget_folder(s, base / "alias"));
    EXPECT_EQ(s.folders.size(), 1u);
}

TEST_F(WorkspaceRoot, AnUnusableFolderFileIsKeptAsABackupBeforeTheFirstRewrite) {
    fs::path file = base / "local-folders.json";
    std::ofstream(file) << "{ not json";
    LocalFolderSetState s;
    load_folder_set(s, file);
    EXPECT_TRUE(s.folders.empty());
    ASSERT_TRUE(remember_folder(s, base / "work" / "a").has_value());
    std::ifstream backup(base / "local-folders.json.bak");
    std::string text((std::istreambuf_iterator<char>(backup)), {});
    EXPECT_EQ(text, "{ not json");
    // The backup holds the old text while the file itself now reads as the new list.
    EXPECT_EQ(read_folder_file(file).size(), 1u);
    // A missing file is no reason for a backup.
    LocalFolderSetState fresh;
    load_folder_set(fresh, base / "none.json");
    EXPECT_FALSE(fresh.back_up_before_save);
}

}  // namespace
}  // namespace vantorelle
