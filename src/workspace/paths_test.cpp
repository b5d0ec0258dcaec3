/*
 * Checks the path rules, resolvers, error records, entity tags and header decoding of the
 * workspace with GoogleTest. Rules that work on text alone run over tables of invented paths below
 * "/w/a", which need not exist. The resolvers ask the kernel, so their tests build a real folder
 * tree with links that stay inside the root, leave it or lead nowhere. Each of those tests makes
 * its own tree, so no state passes from one test to another. Expected messages are compared word
 * for word, so a change of wording in the code has to be made here too.
 */
#include "workspace/paths.h"
#include "base/temp_folder.h"

#include "workspace/fs_handle.h"

#include <gtest/gtest.h>

#include <climits>

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace vantorelle::workspace {
namespace {

// A canonical root and a sibling folder outside it, removed afterwards.
class Folder {
public:
    // The members are initialised before this body runs, so `base` already names the temporary
    // folder. "outside" is a sibling of "root", which lets a link placed in the root lead to a
    // real entry that confinement must refuse.
    Folder() {
        fs::create_directory(base / "root");
        fs::create_directory(base / "outside");
    }
    fs::path root() const { return base / "root"; }
    // Joins without normalising, so a "." in `rel` reaches the resolver as written. `rel` must be
    // relative, since joining an absolute path would replace the root.
    std::string page(std::string_view rel) const { return (root() / rel).string(); }
    // Must stay declared above `base`: members are initialised in declaration order, and `base` is
    // read from `temp`.
    test_support::TempFolder temp{"vantorelle-paths"};
    const fs::path base = temp.path();
};

// Creates missing parent folders first, because opening an output stream does not. The stream is a
// temporary, closed at the end of its statement, so the bytes are handed to the system before the
// caller goes on to resolve or stat the file.
void touch(const fs::path& path, std::string_view bytes = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// --- LocalError ----------------------------------------------------------------------------------

TEST(WorkspaceLocalError, CodesCarryTheirStatus) {
    // Several codes share a status (403 stands for two of them, 409 for three), so the name is
    // what tells those apart and both are checked.
    const std::pair<LocalErrorCode, std::pair<const char*, int>> table[] = {
        {LocalErrorCode::BadRequest, {"bad_request", 400}},       {LocalErrorCode::Forbidden, {"forbidden", 403}},
        {LocalErrorCode::OutsideRoot, {"outside_root", 403}},     {LocalErrorCode::NotFound, {"not_found", 404}},
        {LocalErrorCode::Conflict, {"conflict", 409}},            {LocalErrorCode::TooManyTerminals, {"too_many_terminals", 409}},
        {LocalErrorCode::TooManySockets, {"too_many_sockets", 409}}, {LocalErrorCode::EtagMismatch, {"etag_mismatch", 412}},
        {LocalErrorCode::TooLarge, {"too_large", 413}},           {LocalErrorCode::Internal, {"internal", 500}},
    };
    for (const auto& [code, expected] : table) {
        EXPECT_EQ(local_error_code_name(code), expected.first);
        EXPECT_EQ(local_error_status(code), expected.second) << expected.first;
    }
}

TEST(WorkspaceLocalError, JsonHasOnlyTheSetMembersInNameOrder) {
    EXPECT_EQ(dump_json(not_found_error("/w/a").to_json()),
              R"({"code":"not_found","message":"/w/a not found","status":404})");
    // too_large_error sets size and binary; the etag is added by hand so that one record shows
    // these optional members together and fixes their place in the name order.
    LocalError full = too_large_error("/w/big", 5, 7);
    full.etag = "\"1-7\"";
    EXPECT_EQ(dump_json(full.to_json()),
              R"({"binary":false,"code":"too_large","etag":"\"1-7\"","message":"/w/big is larger than 5 MB","size":7,"status":413})");
    // A message holding bytes that are not UTF-8 still serialises.
    EXPECT_NO_THROW(dump_json(not_found_error("/w/\xff").to_json()));
}

// --- check_root_and_path -----------------------------------------------------------------------

TEST(WorkspaceCheckRootAndPath, Table) {
    const fs::path root = "/w/a";
    struct Case {
        const char* page;
        const char* rebuilt;  // nullptr: an error
        int status;
        const char* message;
    };
    // In "/w/a/./src//main.rs/" the ".", the empty part between the two slashes and the empty part
    // at the end are skipped, and the others are joined again. A ".." is refused even where the
    // result would stay inside, as "/w/a/src/../x" would, and before containment is looked at,
    // hence 400 and not 403 for "/w/a/..". "/w/ab/x" begins with the text "/w/a", but the next
    // byte is "b" and not a slash.
    const Case table[] = {
        {"/w/a/src/main.rs", "/w/a/src/main.rs", 0, ""},
        {"/w/a/./src//main.rs/", "/w/a/src/main.rs", 0, ""},
        {"/w/a", "/w/a", 0, ""},
        {"/w/a/", "/w/a", 0, ""},
        {"src/main.rs", nullptr, 400, "src/main.rs is not an absolute path"},
        {"", nullptr, 400, " is not an absolute path"},
        {"/w/a/src/../x", nullptr, 400, "/w/a/src/../x contains \"..\""},
        {"/w/a/..", nullptr, 400, "/w/a/.. contains \"..\""},
        {"/w/ab/x", nullptr, 403, "/w/ab/x is outside the folder"},
        {"/w", nullptr, 403, "/w is outside the folder"},
        {"/etc/passwd", nullptr, 403, "/etc/passwd is outside the folder"},
    };
    for (const Case& c : table) {
        auto result = check_root_and_path(root, c.page);
        if (c.rebuilt) {
            ASSERT_TRUE(result.ok()) << c.page << ": " << result.error().message;
            EXPECT_EQ(result->string(), c.rebuilt);
            continue;
        }
        // An ASSERT, since the lines below read the error and need a failed result.
        ASSERT_FALSE(result.ok()) << c.page;
        EXPECT_EQ(result.error().status(), c.status) << c.page;
        EXPECT_EQ(result.error().message, c.message);
    }
    // The length 8 is given so that the string keeps its 0 byte and the "y" after it. Built from
    // the bare literal it would end at "/w/a/x", which is a valid path.
    EXPECT_EQ(check_root_and_path(root, std::string("/w/a/x\0y", 8)).error().status(), 400);

    // The longest path and name the system takes pass; one byte more is refused.
    struct Length {
        std::string page;
        bool refused;
    };
    // These pages stay far below PATH_MAX, so the name limit alone decides. The pairs ending in
    // "/x" show that the longest name counts wherever it stands, not just at the end.
    const Length lengths[] = {
        {"/w/a/" + std::string(NAME_MAX, 'n'), false},
        {"/w/a/" + std::string(NAME_MAX + 1, 'n'), true},
        {"/w/a/" + std::string(NAME_MAX, 'n') + "/x", false},
        {"/w/a/" + std::string(NAME_MAX + 1, 'n') + "/x", true},
    };
    for (const Length& c : lengths) {
        auto result = check_root_and_path(root, c.page);
        EXPECT_EQ(!result.ok(), c.refused) << c.page.size();
        if (c.refused) {
            EXPECT_EQ(result.error().message, path_too_long_error(c.page).message);
        }
    }
    // As many names as fit in the longest path.
    std::string deep = "/w/a";
    while (deep.size() + 2 <= PATH_MAX - 1) deep += "/d";
    // The length starts at 4 and grows by 2, so it stops at 4094 when PATH_MAX is 4096. One more
    // "d" lengthens the last name to "dd" and reaches 4095 exactly, where another "/d" would
    // overshoot.
    if (deep.size() < PATH_MAX - 1) deep += 'd';
    ASSERT_EQ(deep.size(), PATH_MAX - 1);
    EXPECT_TRUE(check_root_and_path(root, deep).ok()) << deep.size();
    // The page is PATH_MAX bytes long here, but the limit is applied to the rebuilt path, which
    // has lost the final slash.
    EXPECT_TRUE(check_root_and_path(root, deep + "/").ok()) << "a trailing separator is not part of the path";
    // The added name is one byte long, so only the total length can cause this refusal.
    auto refused = check_root_and_path(root, deep + "/e");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().code, LocalErrorCode::BadRequest);
    EXPECT_EQ(refused.error().status(), 400);
}

// Containment compares the root as a text prefix and then wants the end of the path or a slash.
// The root "/" needs its own branch in both functions: it already ends in a slash, so the byte
// after it in "/anything" is "a", and relative_to must drop one byte and not two to turn "/x/y"
// into "x/y".
TEST(WorkspaceCheckRootAndPath, WholeComponentContainment) {
    EXPECT_TRUE(is_within("/w/a", "/w/a"));
    EXPECT_TRUE(is_within("/w/a", "/w/a/b"));
    EXPECT_FALSE(is_within("/w/a", "/w/ab"));
    EXPECT_FALSE(is_within("/w/a", "/w"));
    EXPECT_TRUE(is_within("/", "/anything"));
    EXPECT_EQ(relative_to("/w/a", "/w/a/b/c"), "b/c");
    EXPECT_EQ(relative_to("/w/a", "/w/a"), "");
    EXPECT_EQ(relative_to("/", "/x/y"), "x/y");
}

// --- resolvers on real folders -----------------------------------------------------------------

TEST(WorkspaceResolvers, ResolveInRoot) {
    Folder f;
    touch(f.root() / "src/main.rs");
    touch(f.base / "outside/secret.txt");
    // One link per outcome: a folder link that stays inside, a file link and a folder link that
    // leave, and one whose target does not exist.
    fs::create_directory_symlink(f.root() / "src", f.root() / "inner-link");
    fs::create_symlink(f.base / "outside/secret.txt", f.root() / "file-out");
    fs::create_directory_symlink(f.base / "outside", f.root() / "dir-out");
    fs::create_symlink(f.root() / "missing", f.root() / "dangling");

    EXPECT_EQ(resolve_in_root(f.root(), f.page("./src/main.rs"))->string(), f.page("src/main.rs"));
    EXPECT_EQ(resolve_in_root(f.root(), f.page("inner-link/main.rs"))->string(), f.page("src/main.rs"));
    // Each of these passes the text check, so the failure comes from the lookup. Links that lead
    // out resolve and are then found outside, giving 403; "dangling" points inside the root but
    // cannot be opened, so it is reported as missing with 404.
    const std::pair<const char*, int> failures[] = {
        {"file-out", 403}, {"dir-out/secret.txt", 403}, {"dir-out", 403}, {"dangling", 404}, {"nothing", 404},
    };
    for (const auto& [rel, status] : failures) {
        auto result = resolve_in_root(f.root(), f.page(rel));
        ASSERT_FALSE(result.ok()) << rel;
        EXPECT_EQ(result.error().status(), status) << rel;
    }
    EXPECT_EQ(resolve_in_root(f.root(), f.page("nothing")).error().message, f.page("nothing") + " not found");
}

TEST(WorkspaceResolvers, ResolveTargetInRoot) {
    Folder f;
    touch(f.root() / "a.txt");
    fs::create_directory_symlink(f.base / "outside", f.root() / "dir-out");
    fs::create_directory_symlink(f.root(), f.root() / "self");

    // The first name already fails to open, so the existing part is empty and the canonical root
    // is joined with all three names.
    EXPECT_EQ(resolve_target_in_root(f.root(), f.page("new/deep/file.txt"))->string(), f.page("new/deep/file.txt"));
    EXPECT_EQ(resolve_target_in_root(f.root(), f.page("a.txt"))->string(), f.page("a.txt"));
    // "self" opens and its handle is named as the root, so the existing part is 4 bytes long. The
    // rest, from offset 5, is "x/y", and the link's own name disappears from the result.
    EXPECT_EQ(resolve_target_in_root(f.root(), f.page("self/x/y"))->string(), f.page("x/y"));
    // The walk stops inside the linked folder, and its canonical name is checked before the
    // missing names are appended, so a target that does not exist yet is refused as well.
    EXPECT_EQ(resolve_target_in_root(f.root(), f.page("dir-out/new.txt")).error().code, LocalErrorCode::OutsideRoot);
    EXPECT_EQ(resolve_target_in_root(f.root(), f.page("dir-out/a/b")).error().code, LocalErrorCode::OutsideRoot);
}

TEST(WorkspaceResolvers, RefuseWorkspaceRoot) {
    Folder f;
    touch(f.root() / "a.txt");
    fs::create_directory_symlink(f.base / "outside", f.root() / "dir-out");
    fs::create_directory_symlink(f.root(), f.root() / "self");

    // Four spellings of the root. They are compared with it after normalisation, so extra slashes
    // and dots cannot hide that the root itself is meant.
    for (const std::string& page : {f.page(""), f.page("."), f.root().string() + "/", f.root().string() + "//./"}) {
        auto result = refuse_workspace_root(f.root(), page);
        ASSERT_FALSE(result.ok()) << page;
        EXPECT_EQ(result.error().status(), 400);
        EXPECT_EQ(result.error().message, "The folder itself can't be changed");
    }
    // A link is named itself, not its target.
    EXPECT_EQ(refuse_workspace_root(f.root(), f.page("dir-out"))->string(), f.page("dir-out"));
    EXPECT_EQ(refuse_workspace_root(f.root(), f.page("self/a.txt"))->string(), f.page("a.txt"));
    // "x" does not exist, yet the answer is OutsideRoot: the parent is checked before the entry is
    // looked up.
    EXPECT_EQ(refuse_workspace_root(f.root(), f.page("dir-out/x")).error().code, LocalErrorCode::OutsideRoot);
    EXPECT_EQ(refuse_workspace_root(f.root(), f.page("gone")).error().message, f.page("gone") + " not found");
}

// --- errors --------------------------------------------------------------------------------------

TEST(WorkspaceErrors, IoErrorMapping) {
    struct Case {
        int err;
        LocalErrorCode code;
        const char* message;
    };
    // The limits 4095 and 255 are PATH_MAX - 1 and NAME_MAX as Linux defines them. EIO has no case
    // of its own and takes the default branch, where the text comes from strerror.
    const Case table[] = {
        {ENOENT, LocalErrorCode::NotFound, "/w/a/x not found"},
        {EACCES, LocalErrorCode::Forbidden, "/w/a/x: permission denied"},
        {EPERM, LocalErrorCode::Forbidden, "/w/a/x: permission denied"},
        {EEXIST, LocalErrorCode::Conflict, "/w/a/x already exists"},
        {ENOTEMPTY, LocalErrorCode::Conflict, "/w/a/x is not empty"},
        {kEscapedRoot, LocalErrorCode::OutsideRoot, "/w/a/x is outside the folder"},
        {ENAMETOOLONG, LocalErrorCode::BadRequest,
         "/w/a/x is longer than the system allows (a path of at most 4095 bytes, names of at most 255)"},
        {EISDIR, LocalErrorCode::Conflict, "/w/a/x is a folder"},
        {ENOTDIR, LocalErrorCode::NotFound, "/w/a/x not found"},
        {EIO, LocalErrorCode::Internal, "/w/a/x: Input/output error"},
    };
    for (const Case& c : table) {
        const LocalError error = local_error_from_io(c.err, "/w/a/x");
        EXPECT_EQ(error.code, c.code) << c.err;
        EXPECT_EQ(error.message, c.message);
    }
    const LocalError mismatch = etag_mismatch_error("/w/a/x", "");
    EXPECT_EQ(dump_json(mismatch.to_json()),
              R"({"code":"etag_mismatch","etag":"","message":"/w/a/x changed since it was read","status":412})");
}

// --- entity tags ---------------------------------------------------------------------------------

TEST(WorkspaceEtag, Format) {
    // The time is seconds times 1000000000 plus nanoseconds, so {1, 5} gives 1000000005. {-1,
    // 999999999} is one nanosecond before 1970 and is raised to 0. The last row does not fit in 64
    // bits, which is why make_etag computes in 128 bits and writes the digits itself.
    const struct {
        timespec time;
        std::uint64_t length;
        const char* tag;
    } table[] = {
        {{0, 0}, 0, "\"0-0\""},
        {{1, 5}, 42, "\"1000000005-42\""},
        {{-1, 999999999}, 3, "\"0-3\""},          // before 1970
        {{-86400, 0}, 3, "\"0-3\""},
        {{1700000000, 123456700}, 7, "\"1700000000123456700-7\""},
        {{253402300799, 0}, 1, "\"253402300799000000000-1\""},  // beyond 64-bit nanoseconds
    };
    for (const auto& c : table) EXPECT_EQ(make_etag(c.time, c.length), c.tag);
}

TEST(WorkspaceEtag, FollowsTheFileOnDisk) {
    Folder f;
    const fs::path file = f.root() / "e.txt";
    touch(file, "");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    const std::string empty = make_etag(st);
    EXPECT_TRUE(empty.ends_with("-0\"")) << empty;

    // A touch without a change of content gives another tag.
    const timespec times[2] = {{0, UTIME_OMIT}, {st.st_mtim.tv_sec + 10, 500}};
    // The first entry is the access time, left as it is; the second is the modification time, the
    // only one the tag uses. Ten seconds on, it is sure to differ from the first reading.
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_NE(make_etag(st), empty);
    // The nanoseconds fill nine digits behind the seconds, so 500 appears as "000000500". The
    // seconds are read back from the file and not assumed.
    EXPECT_EQ(make_etag(st), "\"" + std::to_string(st.st_mtim.tv_sec) + "000000500-0\"");

    const timespec old[2] = {{0, UTIME_OMIT}, {-1000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(make_etag(st), "\"0-0\"");
}

// --- hidden paths, sniffing, headers -----------------------------------------------------------

TEST(WorkspaceHidden, Table) {
    const fs::path root = "/w/a";
    // Names are compared exactly, case included, and "skills" counts only directly below
    // ".quarrytide": with "other" in between, the previous name no longer matches. Names are taken
    // from the left, so ".git" before the invalid name hides the path, while ".git" after it is
    // not reached.
    const std::pair<const char*, bool> table[] = {
        {"/w/a/.git", true},
        {"/w/a/src/.git/config", true},
        {"/w/a/.scratch/x", true},
        {"/w/a/deep/.attachments", true},
        {"/w/a/.quarrytide/skills", true},
        {"/w/a/x/.quarrytide/skills/y", true},
        {"/w/a/skills", false},
        {"/w/a/.quarrytide", false},
        {"/w/a/.quarrytide/other/skills", false},
        {"/w/a/.GIT", false},
        {"/w/a/.Quarrytide/skills", false},
        {"/w/a/.github", false},
        {"/w/a", false},
        {"/w/b/.git", false},          // not below the root
        {"/w/a/\xff/.git", false},     // the rule stops at a name that is not UTF-8
        {"/w/a/.git/\xff", true},
    };
    for (const auto& [path, hidden] : table) EXPECT_EQ(is_hidden_path(root, path), hidden) << path;
}

TEST(WorkspaceSniff, LooksBinary) {
    EXPECT_FALSE(looks_binary(""));
    // Only a 0 byte counts as binary; a byte that is not valid UTF-8 does not.
    EXPECT_FALSE(looks_binary("plain text \xff latin"));
    EXPECT_TRUE(looks_binary(std::string("a\0b", 3)));
}

TEST(WorkspaceHeaders, Table) {
    const std::map<std::string, std::string> headers = {
        {"x-root", "C%3A%2Fwork%2Fa"},      {"x-plus", "img+one%20two.png"}, {"x-amp", "a&b=c"},
        {"x-amp-escaped", "a%26b"},         {"x-bad-escape", "100%"},        {"x-latin", "%E9t%C3%A9"},
        {"x-raw-high", "caf\xc3\xa9"},      {"x-tab", "a\tb"},               {"x-ctl", "a\x01"},
        {"x-empty", ""},
    };
    // The value is cut at the first "&" before it is decoded, so "a&b=c" gives "a" while "a%26b"
    // keeps its escaped "&". A "%" without two hex digits stays as it is. In "%E9t%C3%A9" the lone
    // E9 byte is not UTF-8 and becomes the replacement character, while the valid pair is kept.
    const std::pair<const char*, const char*> decoded[] = {
        {"x-root", "C:/work/a"},        {"x-plus", "img one two.png"}, {"x-amp", "a"},
        {"x-amp-escaped", "a&b"},       {"x-bad-escape", "100%"},      {"x-latin", "\xef\xbf\xbdt\xc3\xa9"},
        {"x-tab", "a\tb"},              {"x-empty", ""},
    };
    for (const auto& [name, text] : decoded) {
        auto value = read_required_header(headers, name);
        ASSERT_TRUE(value.ok()) << name;
        EXPECT_EQ(*value, text) << name;
    }
    // The byte check runs on the raw value, so an unescaped high byte fails although the same
    // bytes written as escapes pass. A header with a forbidden byte gets the same message as an
    // absent one.
    for (const char* name : {"x-raw-high", "x-ctl", "x-absent"}) {
        auto value = read_required_header(headers, name);
        ASSERT_FALSE(value.ok()) << name;
        EXPECT_EQ(value.error().status(), 400);
        EXPECT_EQ(value.error().message, std::string(name) + " is missing");
    }
}

}  // namespace
}  // namespace vantorelle::workspace
