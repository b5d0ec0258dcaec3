/*
 * Checks the folder list on its way from stored text to memory and back: parsing the stored forms,
 * linking, marking, changing and forgetting entries, and rewriting the file. The tests on disk
 * work in a TempFolder and give their set a file, through load_folder_set or by assigning `file`,
 * so a change can be compared with what a reread gives. Functions that expect the lock held are
 * called without it, since each test has its set to itself on one thread. contains takes the lock
 * itself, so a test that held it would deadlock there.
 */
#include "folders/folders.h"
#include "base/log_capture.h"
#include "base/temp_folder.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <ostream>
#include <sstream>
#include <vector>

namespace vantorelle {

// Failures show the folder, not its bytes.
void PrintTo(const LocalFolder& f, std::ostream* out) {
    *out << "{" << f.path << ", \"" << f.name << "\", " << approval_mode_name(f.approval_mode) << ", " << f.last_used_at << "}";
}

namespace {

namespace fs = std::filesystem;

// The expected value tells an empty list from no list: "[]" gives a present, empty vector, while a
// value of neither form gives nullopt. One bad element refuses the whole value, so ["/a", 3]
// yields nothing instead of "/a" alone.
TEST(StoredFolders, ReadsBothFormsAndRefusesPartialOnes) {
    struct Case {
        const char* text;
        std::optional<std::vector<LocalFolder>> expected;
    };
    const Case cases[] = {
        {"[]", std::vector<LocalFolder>{}},
        {R"([{"path":"/w/a","name":"a","approvalMode":"auto","lastUsedAt":5,"extra":1}])",
         std::vector<LocalFolder>{{"/w/a", "a", ApprovalMode::Auto, 5}}},
        {R"([["/w/a","a","manual",7]])", std::vector<LocalFolder>{{"/w/a", "a", ApprovalMode::Manual, 7}}},
        {R"(["/work/a","/b"])", std::vector<LocalFolder>{{"/work/a", "a", ApprovalMode::Manual, 0},
                                                        {"/b", "b", ApprovalMode::Manual, 0}}},
        {R"([{"path":"/w/a","name":"a","approvalMode":"auto"}])", std::nullopt},  // no lastUsedAt
        {R"([{"path":"/w/a","name":"a","approvalMode":"sometimes","lastUsedAt":1}])", std::nullopt},
        {R"([{"path":"/w/a","name":"a","approvalMode":"auto","lastUsedAt":-1}])", std::nullopt},
        {R"({"path":"/w/a"})", std::nullopt},
        {R"(["/a", 3])", std::nullopt},
    };
    for (const auto& c : cases) {
        // LocalFolder's defaulted operator== compares all four fields, so a plain path such as
        // "/work/a" is also checked for the name, mode and time it is given: "a", Manual and 0.
        auto got = parse_stored_folders(json::parse(c.text));
        EXPECT_EQ(got, c.expected) << c.text;
    }
}

// A hand-edited file, or one of an older form, may end a folder with "/" or hold "." and doubled
// separators: it is read as the plain path, so the folder itself and what lies inside it are
// found, linking it again keeps one entry, and the root stays the root.
TEST(StoredFolders, PathsAreReadInTheirPlainForm) {
    struct Case {
        const char* text;
        std::vector<LocalFolder> expected;
    };
    // ".." stays as written while "." and doubled separators go: cutting "w/.." out of "/w/../a"
    // as text could name another folder when "/w" is a symbolic link.
    const Case cases[] = {
        {R"([{"path":"/w/a/","name":"a","approvalMode":"auto","lastUsedAt":5}])", {{"/w/a", "a", ApprovalMode::Auto, 5}}},
        {R"([["/w//a/./","a","manual",7]])", {{"/w/a", "a", ApprovalMode::Manual, 7}}},
        {R"(["/w/a/", "/", "//"])",
         {{"/w/a", "a", ApprovalMode::Manual, 0}, {"/", "/", ApprovalMode::Manual, 0}, {"/", "/", ApprovalMode::Manual, 0}}},
        {R"(["/w/../a/"])", {{"/w/../a", "a", ApprovalMode::Manual, 0}}},
    };
    for (const auto& c : cases) {
        auto got = parse_stored_folders(json::parse(c.text));
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(*got, c.expected) << c.text;
        // Paths compare by component, so "/w//a" would equal "/w/a" above; only the native text
        // shows that the doubled separator is gone. The loop is bounded by both sizes because a
        // failed EXPECT does not stop the test.
        for (std::size_t i = 0; i < got->size() && i < c.expected.size(); ++i)
            EXPECT_EQ((*got)[i].path.native(), c.expected[i].path.native()) << c.text;
    }

    test_support::TempFolder temp("vantorelle-folders");
    fs::create_directories(temp / "work" / "sub");
    // "workshop" begins with the text "work", so a comparison by characters would wrongly count it
    // as inside.
    fs::create_directories(temp / "workshop");
    const std::string work = (temp / "work").string();
    // The stream is a temporary, closed at the end of this statement, so the load below sees the
    // whole text.
    std::ofstream(temp / "local-folders.json")
        << R"([{"path":")" << work << R"(/","name":"work","approvalMode":"auto","lastUsedAt":1}])";
    LocalFolderSetState set;
    load_folder_set(set, temp / "local-folders.json");
    ASSERT_EQ(set.folders.size(), 1u);
    EXPECT_EQ(set.folders[0].path.native(), work);
    EXPECT_TRUE(set.contains(temp / "work"));
    EXPECT_TRUE(set.contains(temp / "work" / "sub"));
    EXPECT_FALSE(set.contains(temp / "workshop"));
    EXPECT_FALSE(set.contains(temp.path()));
    mark_folder_used(set, temp / "work");
    EXPECT_GT(set.folders[0].last_used_at, 1u);
    // A new entry would come in as Manual, so the Auto checked below shows that the entry read
    // from the file was found and kept.
    auto again = remember_folder(set, temp / "work");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(set.folders.size(), 1u);
    EXPECT_EQ(again->approval_mode, ApprovalMode::Auto);
    // The reread must match in every field, including the time that was just changed, so the file
    // holds the current state and not the text written above.
    EXPECT_EQ(read_folder_file(temp / "local-folders.json"), set.folders);
    EXPECT_TRUE(set_folder_approval(set, temp / "work", ApprovalMode::Manual).has_value());
    EXPECT_TRUE(forget_folder(set, temp / "work"));
    EXPECT_TRUE(set.folders.empty());

    // Held as given (not read from a file), a trailing separator still means the folder itself.
    const std::vector<LocalFolder> held{{fs::path(work + "/"), "work", ApprovalMode::Manual, 0}};
    // Iterating over a path that ends in "/" gives a last, empty component; it must not count as
    // one more component to be matched.
    EXPECT_TRUE(is_inside_linked_folder(held, temp / "work"));
    EXPECT_TRUE(is_inside_linked_folder(held, temp / "work" / "sub"));
    EXPECT_FALSE(is_inside_linked_folder(held, temp / "workshop"));
    // The root holds everything; an empty path names no folder.
    EXPECT_TRUE(is_inside_linked_folder({{"/", "/", ApprovalMode::Manual, 0}}, temp / "work"));
    // An empty path has no components, so a bare prefix comparison would find it at the start of
    // every path.
    EXPECT_FALSE(is_inside_linked_folder({{"", "", ApprovalMode::Manual, 0}}, temp / "work"));
}

TEST(StoredFolders, PathsThatAreNotUtf8AreSkipped) {
    json value = json::array({"/ok", "/bad\xff"});
    // nlohmann refuses to hold invalid UTF-8 only when dumping; parsing the value directly works.
    auto got = parse_stored_folders(value);
    // Unlike an element of the wrong type, which refuses the list, a path with bad bytes is
    // dropped alone: two go in, one comes out.
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().path, "/ok");
}

TEST(StoredFolders, WrittenFormIsIndentedInDeclaredOrderWithoutFinalNewline) {
    std::vector<LocalFolder> folders{{"/w/a", "a", ApprovalMode::Auto, 12}};
    EXPECT_EQ(serialize_folders(folders).value(),
              "[\n  {\n    \"path\": \"/w/a\",\n    \"name\": \"a\",\n    \"approvalMode\": \"auto\",\n    \"lastUsedAt\": 12\n  }\n]");
    EXPECT_EQ(serialize_folders({}).value(), "[]");
    // Writing is stricter than reading: one path that is not UTF-8 fails the whole text instead of
    // being left out.
    EXPECT_EQ(serialize_folders({{"/bad\xff", "x", ApprovalMode::Manual, 0}}).error(),
              "path contains invalid UTF-8 characters");
}

TEST(StoredFolders, RememberLinksOnceAndSavesTheCurrentForm) {
    test_support::TempFolder temp("vantorelle-folders");
    const fs::path dir = temp.path();
    fs::create_directories(dir / "work" / "sub");
    fs::create_directory_symlink(dir / "work", dir / "link");
    {
        std::ofstream(dir / "local-folders.json") << R"(["/old/path"])";
    }
    LocalFolderSetState set;
    set.file = dir / "local-folders.json";
    set.folders = read_folder_file(*set.file);
    // Nothing here creates "/old/path"; reading keeps the entry without asking whether its folder
    // exists.
    ASSERT_EQ(set.folders.size(), 1u);

    auto first = remember_folder(set, dir / "work");
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->name, "work");
    // Changed in memory only, past set_folder_approval. Linking again must return this value, and
    // the reread at the end must find it in the file.
    set.folders.back().approval_mode = ApprovalMode::Auto;
    auto again = remember_folder(set, dir / "link");  // the same folder through a link
    ASSERT_TRUE(again.has_value());
    // The two entries are "/old/path" and "work"; the link resolved to "work" and added none.
    EXPECT_EQ(set.folders.size(), 2u);
    EXPECT_EQ(again->approval_mode, ApprovalMode::Auto);
    EXPECT_FALSE(remember_folder(set, dir / "missing").has_value());
    std::ofstream(dir / "file.txt") << "x";
    EXPECT_FALSE(remember_folder(set, dir / "file.txt").has_value());

    auto reread = read_folder_file(*set.file);
    EXPECT_EQ(reread, set.folders);
    // A save writes under this temp name first; after a successful one nothing may be left there.
    EXPECT_FALSE(fs::exists(dir / "local-folders.json.tmp"));
}

// A path with a NUL byte names no folder, though the system would read it up to the NUL: the
// linked folder "/w" is neither linked again, forgotten, changed nor opened through "/w\0x".
TEST(StoredFolders, APathWithANulByteNamesNoFolder) {
    test_support::TempFolder temp("vantorelle-folders");
    fs::create_directories(temp / "work");
    LocalFolderSetState set;
    set.file = temp / "local-folders.json";
    ASSERT_TRUE(remember_folder(set, temp / "work").has_value());
    const std::string linked = (temp / "work").string();
    // The lengths are given because a string built from a plain literal would end at its first NUL
    // and test the linked path itself.
    for (const std::string& path : {linked + std::string("\0", 1), linked + std::string("\0/x", 3),
                                    linked + std::string("/\0", 2)}) {
        SCOPED_TRACE(::testing::PrintToString(path));
        EXPECT_FALSE(set.contains(path));
        EXPECT_FALSE(set_folder_approval(set, path, ApprovalMode::Auto).has_value());
        EXPECT_FALSE(forget_folder(set, path));
        EXPECT_FALSE(remember_folder(set, path).has_value());
        // Stops the test when the entry is gone, as the next check indexes the list.
        ASSERT_EQ(set.folders.size(), 1u);
        EXPECT_EQ(set.folders[0].approval_mode, ApprovalMode::Manual);
    }
}

TEST(StoredFolders, AFailedSaveKeepsTheChangeInMemoryAndSaysWhy) {
    test_support::TempFolder temp("vantorelle-folders");
    fs::create_directories(temp / "work");
    // Something that is not ours stands at the temp name: the file cannot be replaced.
    fs::create_directories(temp / "local-folders.json.tmp");
    LocalFolderSetState set;
    set.file = temp / "local-folders.json";
    // Capturing begins before the call that saves, so the one expected line is that save's
    // warning.
    test_support::LogCapture log;
    auto linked = remember_folder(set, temp / "work");
    // The caller still gets the linked folder: a failed write shows in the log, not in the result.
    ASSERT_TRUE(linked.has_value());
    EXPECT_EQ(set.folders.size(), 1u);
    EXPECT_FALSE(fs::exists(temp / "local-folders.json"));
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("WARN vantorelle_desktop_lib::local_folders local folders kept in memory only: "))
        << lines[0];
}

TEST(FolderDisplayName, IsTheLastComponentOrTheWholeRoot) {
    EXPECT_EQ(folder_display_name("/home/me/project"), "project");
    EXPECT_EQ(folder_display_name("/"), "/");
    // The single bad byte 0xFF becomes U+FFFD, which is EF BF BD in UTF-8; the letters around it
    // stay.
    EXPECT_EQ(folder_display_name("/home/b\xffz"), "b\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace vantorelle
