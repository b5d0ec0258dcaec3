#include "tools/git_diff_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vantorelle::runtime {
namespace {

std::string read_patch(const std::vector<std::string>& pieces, DiffLimits limits) {
    DiffBuilder diff(limits);
    PatchReader reader(diff);
    for (const std::string& piece : pieces) reader.feed(piece);
    reader.finish();
    return diff.take();
}

TEST(GitDiffReader, ALineTooLongIsLeftOutToItsEndHoweverGitsOutputWasCut) {
    // The rest of a line longer than a file's allowance once read as a line of its own: here a
    // "diff --git" line that opened a file the patch does not have.
    const std::string head = "diff --git a/x b/x\n@@ -0,0 +1 @@\n+";
    const std::string tail = "diff --git a/z b/z\n+tail\n";
    const std::string line(100, 'y');
    const std::string whole = read_patch({head + line + tail}, {.file = 64, .whole = 4096});
    EXPECT_EQ(whole, "diff --git a/x b/x\n@@ -0,0 +1 @@\n[diff truncated]\n");
    std::vector<std::string> pieces = {head};
    for (char c : line) pieces.emplace_back(1, c);
    pieces.push_back(tail);
    EXPECT_EQ(read_patch(pieces, {.file = 64, .whole = 4096}), whole);
}

TEST(GitDiffReader, FilesPastTheWholesLimitKeepTheirHeaders) {
    const std::string first = "diff --git a/a b/a\n--- a/a\n+++ b/a\n@@ -1 +1 @@\n-1\n+2\n";
    const std::string header = "diff --git a/b b/b\nnew file mode 100644\n";
    // With hunks the header ends before them; without, the file is all header.
    EXPECT_EQ(read_patch({first + header + "--- /dev/null\n+++ b/b\n@@ -0,0 +1 @@\n+x\n"}, {.file = 1024, .whole = 60}),
              first + header + "--- /dev/null\n+++ b/b\n[diff truncated]\n");
    EXPECT_EQ(read_patch({first + header}, {.file = 1024, .whole = 60}), first + header + "[diff truncated]\n");
    // A file cut at its own limit and past the whole's: its header and one cut line.
    EXPECT_EQ(read_patch({first + header + std::string(40, 'x') + "\n"}, {.file = 70, .whole = 60}),
              first + header + "[diff truncated]\n");
}

TEST(GitDiffReader, ListingsGiveEachFileItsCountsAndStatus) {
    using namespace std::string_literals;
    const std::string numstat = "3\t1\tone.txt\0-\t-\timage.png\0x\t7\tbad count\0"
                                "99999999999999999999\t2\thuge\0no tabs\0"s;
    const std::string name_status = "M\0one.txt\0A\0image.png\0D\0gone\0"s;
    auto files = read_file_changes(numstat, name_status);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(dump_json(files[0].to_json()), R"({"additions":3,"deletions":1,"path":"one.txt","status":"M"})");
    EXPECT_EQ(dump_json(files[1].to_json()), R"({"additions":0,"binary":true,"deletions":0,"path":"image.png","status":"A"})");
    EXPECT_EQ(files[2].additions, 0);  // not a number
    EXPECT_EQ(files[2].deletions, 7);
    EXPECT_EQ(files[3].additions, 0);  // past 64 bits
    EXPECT_EQ(files[3].deletions, 2);
}

}  // namespace
}  // namespace vantorelle::runtime
