#include "workspace/files.h"
#include "base/temp_folder.h"

#include "workspace/fs_handle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <set>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>
#include <vector>

namespace vantorelle::workspace {
namespace {

// A canonical root to act in and a sibling folder outside it that escapes would reach.
class Folder {
public:
    Folder() {
        fs::create_directory(root());
        fs::create_directory(outside());
    }
    fs::path root() const { return base / "root"; }
    fs::path outside() const { return base / "outside"; }
    std::string page(std::string_view rel) const { return (root() / rel).string(); }
    test_support::TempFolder temp{"vantorelle-files"};
    const fs::path base = temp.path();
};

void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry below `folder` with its content, to see that nothing there changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), folder).string();
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "<dir>";
        else out[rel] = get(it->path());
    }
    return out;
}

std::vector<std::string> temp_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".vantorelle-") != std::string::npos)
            out.push_back(entry.path().filename().string());
    return out;
}

template <class T>
void expect_error(const LocalResult<T>& result, int status, std::string_view message) {
    ASSERT_FALSE(result.ok()) << "expected " << status << " " << message;
    EXPECT_EQ(result.error().status(), status) << result.error().message;
    EXPECT_EQ(result.error().message, message);
}

// The status a command answered with, 0 for success.
template <class T>
int status_of(const LocalResult<T>& result) {
    return result.ok() ? 0 : result.error().status();
}

std::string etag_of(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "";
    return make_etag(st);
}

// --- read ----------------------------------------------------------------------------------------

TEST(WorkspaceRead, Forms) {
    Folder f;
    struct Case {
        const char* name;
        std::string bytes;
        bool text;
        bool binary;
    };
    const Case table[] = {
        {"empty.txt", "", true, false},
        {"plain.txt", "hello\n", true, false},
        {"bom.txt", "\xef\xbb\xbfwith bom", true, false},
        {"nul.bin", std::string(50, 'a') + '\0' + std::string(49, 'b'), false, true},
        {"latin1.txt", std::string(99, 'a') + "\xe9", false, true},
        {"limit.txt", std::string(kTextLimit, 'a'), true, false},
        {"over.txt", std::string(kTextLimit + 1, 'a'), false, false},
        {"over-nul.bin", std::string(100, '\0') + std::string(kTextLimit, 'a'), false, true},
        {"over-late-nul.bin", std::string(kSniffBytes, 'a') + '\0' + std::string(kTextLimit, 'a'), false, false},
    };
    for (const Case& c : table) {
        put(f.root() / c.name, c.bytes);
        auto result = local_fs_read(f.root(), {f.root().string(), f.page(c.name)});
        ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().message;
        const ordered_json& out = *result;
        if (c.text) {
            EXPECT_EQ(dump_json(out), dump_json(ordered_json{{"text", c.bytes},
                                                             {"etag", etag_of(f.root() / c.name)},
                                                             {"size", c.bytes.size()}}))
                << c.name;
        } else {
            EXPECT_EQ(dump_json(out),
                      dump_json(ordered_json{{"tooLarge", true}, {"size", c.bytes.size()}, {"binary", c.binary}}))
                << c.name;
        }
    }
}

TEST(WorkspaceRead, RefusesWhatIsNotARegularFile) {
    Folder f;
    fs::create_directory(f.root() / "dir");
    ASSERT_EQ(::mkfifo((f.root() / "fifo").c_str(), 0600), 0);
    // A FIFO without a writer would block a plain open; this must come back at once.
    for (const char* name : {"dir", "fifo"})
        expect_error(local_fs_read(f.root(), {"", f.page(name)}), 409, f.page(name) + " is a folder");
    expect_error(local_fs_read(f.root(), {"", f.page("gone")}), 404, f.page("gone") + " not found");
    expect_error(local_fs_read(f.root(), {"", "rel/path"}), 400, "rel/path is not an absolute path");
}

// --- write ---------------------------------------------------------------------------------------

TEST(WorkspaceWrite, ConditionalOnTheEtag) {
    Folder f;
    const std::string page = f.page("new/deep/notes.md");
    auto created = local_fs_write(f.root(), {"", page, "one", std::nullopt});
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_EQ(get(f.root() / "new/deep/notes.md"), "one");
    const std::string first = (*created)["etag"];
    EXPECT_EQ(first, etag_of(f.root() / "new/deep/notes.md"));

    // Again without an etag: refused, carrying the current one.
    auto again = local_fs_write(f.root(), {"", page, "two", std::nullopt});
    expect_error(again, 412, page + " changed since it was read");
    EXPECT_EQ(again.error().etag, first);
    for (const std::string& stale : {std::string(""), std::string("\"1-3\"")}) {
        auto refused = local_fs_write(f.root(), {"", page, "two", stale});
        expect_error(refused, 412, page + " changed since it was read");
        EXPECT_EQ(refused.error().etag, first);
    }
    EXPECT_EQ(get(f.root() / "new/deep/notes.md"), "one");

    auto replaced = local_fs_write(f.root(), {"", page, "two", first});
    ASSERT_TRUE(replaced.ok());
    EXPECT_EQ(get(f.root() / "new/deep/notes.md"), "two");
    EXPECT_EQ((*replaced)["etag"], etag_of(f.root() / "new/deep/notes.md"));

    // Deleted meanwhile: the mismatch carries an empty etag.
    fs::remove(f.root() / "new/deep/notes.md");
    auto deleted = local_fs_write(f.root(), {"", page, "three", first});
    expect_error(deleted, 412, page + " changed since it was read");
    EXPECT_EQ(deleted.error().etag, "");
    EXPECT_FALSE(fs::exists(f.root() / "new/deep/notes.md"));
    EXPECT_TRUE(temp_files(f.root() / "new/deep").empty());
}

TEST(WorkspaceWrite, LimitsAndKinds) {
    Folder f;
    auto limit = local_fs_write(f.root(), {"", f.page("limit.txt"), std::string(kTextLimit, 'a'), std::nullopt});
    EXPECT_TRUE(limit.ok());
    auto over = local_fs_write(f.root(), {"", f.page("over.txt"), std::string(kTextLimit + 1, 'a'), std::nullopt});
    expect_error(over, 413, f.page("over.txt") + " is larger than 5 MB");
    EXPECT_EQ(dump_json(over.error().to_json()),
              dump_json(json{{"binary", false}, {"code", "too_large"}, {"message", f.page("over.txt") + " is larger than 5 MB"},
                             {"size", kTextLimit + 1}, {"status", 413}}));
    EXPECT_FALSE(fs::exists(f.root() / "over.txt"));

    fs::create_directory(f.root() / "dir");
    expect_error(local_fs_write(f.root(), {"", f.page("dir"), "x", std::nullopt}), 409, f.page("dir") + " is a folder");
    expect_error(local_fs_write(f.root(), {"", f.page(""), "x", std::nullopt}), 409, f.page("") + " is a folder");
}

TEST(WorkspaceWrite, KeepsTheModeOfARewrittenFile) {
    Folder f;
    put(f.root() / "run.sh", "#!/bin/sh\n");
    fs::permissions(f.root() / "run.sh", fs::perms(0751));
    auto written = local_fs_write(f.root(), {"", f.page("run.sh"), "#!/bin/sh\necho\n", etag_of(f.root() / "run.sh")});
    ASSERT_TRUE(written.ok());
    EXPECT_EQ(static_cast<int>(fs::status(f.root() / "run.sh").permissions()), 0751);
}

TEST(WorkspaceWrite, AStaleOrPlantedTempNameIsNoWayOut) {
    Folder f;
    put(f.outside() / "victim.txt", "untouched");
    const std::string temp = ".a.txt.vantorelle-" + std::to_string(::getpid()) + ".tmp";
    fs::create_symlink(f.outside() / "victim.txt", f.root() / temp);
    auto written = local_fs_write(f.root(), {"", f.page("a.txt"), "new", std::nullopt});
    ASSERT_TRUE(written.ok()) << written.error().message;
    EXPECT_EQ(get(f.root() / "a.txt"), "new");
    EXPECT_EQ(get(f.outside() / "victim.txt"), "untouched");
    EXPECT_TRUE(temp_files(f.root()).empty());
}

TEST(WorkspaceWrite, ConcurrentWritersLeaveOneCompleteVersion) {
    Folder f;
    constexpr int kWriters = 8;
    const std::string page = f.page("shared.bin");
    std::vector<std::thread> threads;
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&, i] { (void)local_fs_upload(f.root(), page, std::string(1 << 20, static_cast<char>('A' + i))); });
    for (auto& t : threads) t.join();
    const std::string content = get(f.root() / "shared.bin");
    ASSERT_EQ(content.size(), 1u << 20);
    EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
    EXPECT_TRUE(temp_files(f.root()).empty());

    // Writers holding the same etag: exactly one of them replaces the file.
    put(f.root() / "doc.txt", "base");
    const std::string etag = etag_of(f.root() / "doc.txt");
    std::atomic<int> succeeded{0}, mismatched{0};
    threads.clear();
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&, i] {
            auto r = local_fs_write(f.root(), {"", f.page("doc.txt"), "v" + std::to_string(i), etag});
            (r.ok() ? succeeded : mismatched)++;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 1);
    EXPECT_EQ(mismatched.load(), kWriters - 1);
}

// --- mkdir, rename, remove -----------------------------------------------------------------------

TEST(WorkspaceMkdir, Cases) {
    Folder f;
    EXPECT_TRUE(local_fs_mkdir(f.root(), {"", f.page("a/b/c")}).ok());
    EXPECT_TRUE(fs::is_directory(f.root() / "a/b/c"));
    EXPECT_TRUE(local_fs_mkdir(f.root(), {"", f.page("a/b/c")}).ok());
    EXPECT_TRUE(local_fs_mkdir(f.root(), {"", f.page("")}).ok());
    put(f.root() / "file.txt", "x");
    expect_error(local_fs_mkdir(f.root(), {"", f.page("file.txt")}), 409, f.page("file.txt") + " is a file");
}

TEST(WorkspaceRename, Cases) {
    Folder f;
    put(f.root() / "dir/inner/x.txt", "x");
    put(f.root() / "a.txt", "a");
    put(f.root() / "b.txt", "b");

    expect_error(local_fs_rename(f.root(), {"", f.page("dir"), f.page("dir/inner/moved"), false}), 400,
                 f.page("dir/inner/moved") + " is inside " + f.page("dir"));
    expect_error(local_fs_rename(f.root(), {"", f.page("a.txt"), f.page("b.txt"), false}), 409,
                 f.page("b.txt") + " already exists");
    EXPECT_EQ(get(f.root() / "b.txt"), "b");
    EXPECT_TRUE(local_fs_rename(f.root(), {"", f.page("a.txt"), f.page("./a.txt"), false}).ok());
    EXPECT_EQ(get(f.root() / "a.txt"), "a");

    EXPECT_TRUE(local_fs_rename(f.root(), {"", f.page("a.txt"), f.page("b.txt"), true}).ok());
    EXPECT_EQ(get(f.root() / "b.txt"), "a");
    EXPECT_FALSE(fs::exists(f.root() / "a.txt"));

    EXPECT_TRUE(local_fs_rename(f.root(), {"", f.page("dir"), f.page("new/place/dir2"), false}).ok());
    EXPECT_EQ(get(f.root() / "new/place/dir2/inner/x.txt"), "x");

    expect_error(local_fs_rename(f.root(), {"", f.page(""), f.page("x"), false}), 400, "The folder itself can't be changed");
    expect_error(local_fs_rename(f.root(), {"", f.page("b.txt"), f.page(""), true}), 400, "The folder itself can't be changed");
    expect_error(local_fs_rename(f.root(), {"", f.page("gone"), f.page("x"), false}), 404, f.page("gone") + " not found");
}

TEST(WorkspaceRename, MovesALinkItself) {
    Folder f;
    put(f.outside() / "secret.txt", "s");
    fs::create_directory_symlink(f.outside(), f.root() / "link");
    EXPECT_TRUE(local_fs_rename(f.root(), {"", f.page("link"), f.page("moved"), false}).ok());
    EXPECT_TRUE(fs::is_symlink(f.root() / "moved"));
    EXPECT_EQ(snapshot(f.outside()), (std::map<std::string, std::string>{{"secret.txt", "s"}}));
}

TEST(WorkspaceRemove, Cases) {
    Folder f;
    put(f.root() / "full/a/b.txt", "b");
    put(f.root() / "file.txt", "f");
    fs::create_directory(f.root() / "empty");
    put(f.outside() / "keep/k.txt", "k");
    fs::create_directory_symlink(f.outside() / "keep", f.root() / "link-dir");
    fs::create_directory_symlink(f.outside() / "keep", f.root() / "full/a/link-in-tree");

    expect_error(local_fs_remove(f.root(), {"", f.page("full"), false}), 409, f.page("full") + " is not empty");
    EXPECT_TRUE(fs::exists(f.root() / "full/a/b.txt"));
    EXPECT_TRUE(local_fs_remove(f.root(), {"", f.page("full"), true}).ok());
    EXPECT_FALSE(fs::exists(f.root() / "full"));
    EXPECT_TRUE(local_fs_remove(f.root(), {"", f.page("empty"), false}).ok());
    EXPECT_TRUE(local_fs_remove(f.root(), {"", f.page("file.txt"), false}).ok());
    EXPECT_TRUE(local_fs_remove(f.root(), {"", f.page("link-dir/"), true}).ok());
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.root() / "link-dir")));
    EXPECT_EQ(snapshot(f.outside()), (std::map<std::string, std::string>{{"keep", "<dir>"}, {"keep/k.txt", "k"}}));

    for (const std::string& page : {f.page(""), f.root().string() + "/./"})
        expect_error(local_fs_remove(f.root(), {"", page, true}), 400, "The folder itself can't be changed");
    expect_error(local_fs_remove(f.root(), {"", f.page("gone"), false}), 404, f.page("gone") + " not found");
}

// --- escapes -------------------------------------------------------------------------------------

TEST(WorkspaceEscapes, LinksLeadingOutsideAreRefused) {
    Folder f;
    put(f.outside() / "secret.txt", "secret");
    fs::create_symlink(f.outside() / "secret.txt", f.root() / "file-out");
    fs::create_directory_symlink(f.outside(), f.root() / "dir-out");
    fs::create_symlink(f.outside() / "missing.txt", f.root() / "dangling-out");
    const auto before = snapshot(f.outside());
    const std::string file_out = f.page("file-out"), dir_out = f.page("dir-out/secret.txt");

    for (const std::string& page : {file_out, dir_out, f.page("dir-out/")}) {
        EXPECT_EQ(status_of(local_fs_read(f.root(), {"", page})), 403) << page;
        EXPECT_EQ(status_of(local_fs_download(f.root(), {"", page})), 403) << page;
        EXPECT_EQ(status_of(local_fs_write(f.root(), {"", page, "x", std::nullopt})), 403) << page;
        EXPECT_EQ(status_of(local_fs_write(f.root(), {"", page, "x", etag_of(f.outside() / "secret.txt")})), 403);
        EXPECT_EQ(status_of(local_fs_upload(f.root(), page, "x")), 403) << page;
    }
    EXPECT_EQ(status_of(local_fs_tree(f.root(), {"", f.page("dir-out"), 1, {}})), 403);
    EXPECT_EQ(status_of(local_fs_mkdir(f.root(), {"", f.page("dir-out/new")})), 403);
    EXPECT_EQ(status_of(local_fs_write(f.root(), {"", f.page("dir-out/new.txt"), "x", std::nullopt})), 403);
    EXPECT_EQ(status_of(local_fs_write(f.root(), {"", f.page("dangling-out"), "x", std::nullopt})), 403);
    EXPECT_EQ(status_of(local_fs_rename(f.root(), {"", f.page("dir-out/secret.txt"), f.page("x"), false})), 403);
    EXPECT_EQ(status_of(local_fs_remove(f.root(), {"", f.page("dir-out/secret.txt"), false})), 403);
    EXPECT_EQ(snapshot(f.outside()), before);
}

// Another thread keeps swapping a subfolder for a link to outside while commands act inside it:
// whatever each command answers, nothing outside the root changes. Runs through openat2 and
// through the per-component walk.
class WorkspaceSwapRace : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override { force_component_walk(GetParam()); }
    void TearDown() override { force_component_walk(false); }
};

TEST_P(WorkspaceSwapRace, NeverReachesOutside) {
    Folder f;
    fs::create_directory(f.root() / "sub");
    put(f.outside() / "w.txt", "outside");
    for (int i = 0; i < 10; ++i) put(f.outside() / ("d" + std::to_string(i)) / "keep.txt", "keep");
    for (int i = 0; i < 10; ++i) put(f.outside() / ("e" + std::to_string(i)) / "keep.txt", "keep");
    const auto before = snapshot(f.outside());

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const fs::path sub = f.root() / "sub", parked = f.root() / "parked";
        std::error_code ec;
        while (!stop.load()) {
            fs::rename(sub, parked, ec);
            if (ec) continue;
            fs::create_directory_symlink(f.outside(), sub, ec);
            std::this_thread::yield();
            fs::remove(sub, ec);
            fs::rename(parked, sub, ec);
        }
    });

    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        const std::string n = std::to_string(i % 10);
        bool ok = true;
        switch (i % 5) {
            case 0: ok = local_fs_upload(f.root(), f.page("sub/w.txt"), "inside").ok(); break;
            case 1: ok = local_fs_mkdir(f.root(), {"", f.page("sub/d" + n)}).ok(); break;
            case 2: ok = local_fs_rename(f.root(), {"", f.page("sub/d" + n), f.page("sub/e" + n), true}).ok(); break;
            case 3: ok = local_fs_remove(f.root(), {"", f.page("sub/e" + n), true}).ok(); break;
            case 4: ok = local_fs_write(f.root(), {"", f.page("sub/w.txt"), "text", std::nullopt}).ok(); break;
        }
        refused += ok ? 0 : 1;
    }
    stop = true;
    swapper.join();
    EXPECT_EQ(snapshot(f.outside()), before);
    RecordProperty("refused", refused);
}

INSTANTIATE_TEST_SUITE_P(Walks, WorkspaceSwapRace, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "components" : "openat2"; });

// --- tree ----------------------------------------------------------------------------------------

std::vector<std::string> names(const ordered_json& listing) {
    std::vector<std::string> out;
    for (const auto& entry : listing["entries"]) out.push_back(entry["name"]);
    return out;
}

TEST(WorkspaceTree, NaturalOrderFoldersFirst) {
    Folder f;
    for (const char* name : {"b.txt", "A.md", "file10.txt", "file2.txt", "file01.txt", "file1.txt", "\xc3\x84hnlich", "aa"})
        put(f.root() / name, "");
    fs::create_directory(f.root() / "z");
    fs::create_directory(f.root() / "y-dir");
    fs::create_directory_symlink(f.root() / "z", f.root() / "0-link");
    auto listing = local_fs_tree(f.root(), {"", f.page(""), std::nullopt, std::nullopt});
    ASSERT_TRUE(listing.ok());
    EXPECT_EQ(names(*listing), (std::vector<std::string>{"y-dir", "z", "0-link", "A.md", "aa", "b.txt", "file01.txt",
                                                        "file1.txt", "file2.txt", "file10.txt", "\xc3\x84hnlich"}));
}

TEST(WorkspaceTree, SortKeys) {
    EXPECT_EQ(lower_case_text("ReadMe \xc3\x84\xce\xa3\xce\x91\xce\xa3 \xc4\xb0"),
              "readme \xc3\xa4\xcf\x83\xce\xb1\xcf\x82 i\xcc\x87");
    auto less = [](const char* a, const char* b) { return name_chunks_less(split_name_for_sort(a), split_name_for_sort(b)); };
    const std::pair<const char*, const char*> ordered[] = {
        {"file2.txt", "file10.txt"}, {"01", "1"}, {"9", "a"}, {"a", "a1"}, {"x99999999999999999999", "x99999999999999999999a"},
        {"readme", "readme.md"},
    };
    for (const auto& [a, b] : ordered) {
        EXPECT_TRUE(less(a, b)) << a << " < " << b;
        EXPECT_FALSE(less(b, a)) << a << " < " << b;
    }
    EXPECT_FALSE(less("Readme.md", "readme.md"));
    EXPECT_FALSE(less("readme.md", "Readme.md"));
    // Names of equal keys are ordered lower-case first, whatever order the folder lists them in.
    EXPECT_TRUE(case_tie_less("node_modules", "Node_Modules"));
    EXPECT_FALSE(case_tie_less("Node_Modules", "node_modules"));
    EXPECT_TRUE(case_tie_less("readMe", "readME"));
    EXPECT_EQ(split_name_for_sort("v99999999999999999999")[1].value, std::numeric_limits<std::uint64_t>::max());
}

TEST(WorkspaceTree, EntriesDepthHeavyAndHidden) {
    Folder f;
    put(f.root() / "src/lib/deep/d4/x.rs", "four");
    put(f.root() / "src/main.rs", "12345");
    put(f.root() / "node_modules/pkg/index.js", "");
    put(f.root() / "Node_Modules/pkg/index.js", "");
    put(f.root() / ".git/HEAD", "");
    put(f.root() / ".scratch/x", "");
    put(f.root() / ".github/ci.yml", "");
    put(f.root() / ".quarrytide/skills/s.md", "");
    put(f.root() / ".quarrytide/other.md", "");
    put(f.root() / "skills/keep.md", "");
    fs::create_directory_symlink("src", f.root() / "src-link");
    const timespec old[2] = {{0, UTIME_OMIT}, {-5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (f.root() / "src/main.rs").c_str(), old, 0), 0);

    auto paths = [&](std::optional<std::uint8_t> depth) {
        auto listing = local_fs_tree(f.root(), {"", f.page(""), depth, std::nullopt});
        std::vector<std::string> out;
        for (const auto& entry : (*listing)["entries"]) out.push_back(fs::path(std::string(entry["path"])).lexically_relative(f.root()).string());
        return out;
    };
    const std::vector<std::string> level1 = {".github", ".quarrytide", "node_modules", "Node_Modules", "skills", "src", "src-link"};
    EXPECT_EQ(paths(std::nullopt), level1);
    EXPECT_EQ(paths(0), level1);
    EXPECT_EQ(paths(1), level1);
    const auto deep = paths(7);
    EXPECT_EQ(deep, paths(3));
    for (const char* present : {"src/lib/deep", "Node_Modules/pkg/index.js", ".quarrytide/other.md", "skills/keep.md", ".github/ci.yml"})
        EXPECT_NE(std::find(deep.begin(), deep.end(), present), deep.end()) << present;
    for (const char* absent : {"src/lib/deep/d4", "node_modules/pkg", ".git", ".scratch", ".quarrytide/skills", "src-link/main.rs"})
        EXPECT_EQ(std::find(deep.begin(), deep.end(), absent), deep.end()) << absent;

    auto listing = local_fs_tree(f.root(), {"", f.page("src/"), 2, std::nullopt});
    ASSERT_TRUE(listing.ok());
    EXPECT_EQ(dump_json((*listing)["entries"][1]),
              dump_json(ordered_json{{"name", "main.rs"}, {"path", f.page("src/main.rs")}, {"type", "file"}, {"size", 5},
                                     {"mtime", "1970-01-01T00:00:00.000Z"}}));
    auto top = local_fs_tree(f.root(), {"", f.page(""), 1, std::nullopt});
    const ordered_json& entries = (*top)["entries"];
    EXPECT_EQ(entries[2]["heavy"], true);
    EXPECT_FALSE(entries[3].contains("heavy"));
    EXPECT_EQ(entries[6]["type"], "symlink");
    EXPECT_EQ(entries[6]["target"], "src");
    EXPECT_EQ((*top)["path"], f.root().string());

    // Listing inside a hidden folder shows nothing of it.
    EXPECT_TRUE((*local_fs_tree(f.root(), {"", f.page(".git"), 1, std::nullopt}))["entries"].empty());
    expect_error(local_fs_tree(f.root(), {"", f.page("src/main.rs"), 1, std::nullopt}), 400,
                 f.page("src/main.rs") + " is not a folder");
}

TEST(WorkspaceTree, NamesThatAreNotUtf8) {
    Folder f;
    put(f.root() / "caf\xe9.txt", "x");
    put(f.root() / "\xff" / ".git" / "x", "");
    auto listing = local_fs_tree(f.root(), {"", f.page(""), 3, std::nullopt});
    ASSERT_TRUE(listing.ok());
    const std::string text = dump_json(*listing);
    EXPECT_NE(text.find("caf\xef\xbf\xbd.txt"), std::string::npos);
    // The hidden rule stops at a name that is not UTF-8, so .git below it is listed.
    EXPECT_NE(text.find("\xef\xbf\xbd/.git"), std::string::npos);
    EXPECT_TRUE(parse_json(text).is_object());
}

TEST(WorkspaceTree, Paging) {
    struct Case {
        int files;
        std::vector<std::optional<std::string>> cursors;
        std::vector<std::pair<std::size_t, std::optional<std::string>>> pages;  // size, next cursor
        bool truncated;
    };
    const Case table[] = {
        {12000, {std::nullopt, "5000", "10000"}, {{5000, "5000"}, {5000, "10000"}, {2000, std::nullopt}}, false},
        {30000, {std::nullopt, "5000", "10000", "15000"}, {{5000, "5000"}, {5000, "10000"}, {5000, "15000"}, {5000, std::nullopt}}, true},
    };
    for (const Case& c : table) {
        Folder f;
        for (int i = 0; i < c.files; ++i) {
            Fd fd(::open((f.root() / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
            ASSERT_TRUE(fd.valid());
        }
        std::vector<std::string> seen;
        for (std::size_t p = 0; p < c.cursors.size(); ++p) {
            auto listing = local_fs_tree(f.root(), {"", f.page(""), 1, c.cursors[p]});
            ASSERT_TRUE(listing.ok());
            EXPECT_EQ((*listing)["entries"].size(), c.pages[p].first) << c.files << " page " << p;
            EXPECT_EQ((*listing)["truncated"], c.truncated);
            if (c.pages[p].second) EXPECT_EQ((*listing)["cursor"], *c.pages[p].second);
            else EXPECT_FALSE(listing->contains("cursor"));
            for (const auto& n : names(*listing)) seen.push_back(n);
        }
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
        if (c.files == 12000) {
            for (const char* odd : {"abc", "-5", "", "99999999999999999999999"})
                EXPECT_EQ(names(*local_fs_tree(f.root(), {"", f.page(""), 1, odd})), std::vector<std::string>(seen.begin(), seen.begin() + 5000));
            auto plus = local_fs_tree(f.root(), {"", f.page(""), 1, "+10000"});
            EXPECT_EQ((*plus)["entries"].size(), 2000u);
            auto beyond = local_fs_tree(f.root(), {"", f.page(""), 1, "12000"});
            EXPECT_TRUE((*beyond)["entries"].empty());
            EXPECT_FALSE(beyond->contains("cursor"));
        }
    }
}

// --- upload and download -------------------------------------------------------------------------

TEST(WorkspaceTransfer, UploadAndDownload) {
    Folder f;
    const std::string page = f.page("img one/deep/pic.png");
    const std::string bytes = std::string("\x89PNG\0\xff", 6) + std::string(1000, '\x7f');
    auto up = local_fs_upload(f.root(), page, bytes);
    ASSERT_TRUE(up.ok()) << up.error().message;
    EXPECT_EQ((*up)["etag"], etag_of(f.root() / "img one/deep/pic.png"));
    EXPECT_EQ(*local_fs_download(f.root(), {"", page}), bytes);

    auto again = local_fs_upload(f.root(), page, "replaced");
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*local_fs_download(f.root(), {"", page}), "replaced");

    put(f.root() / "empty", "");
    EXPECT_EQ(*local_fs_download(f.root(), {"", f.page("empty")}), "");
    fs::create_directory(f.root() / "dir");
    expect_error(local_fs_download(f.root(), {"", f.page("dir")}), 409, f.page("dir") + " is a folder");
    expect_error(local_fs_upload(f.root(), f.page("dir"), "x"), 409, f.page("dir") + " is a folder");
    expect_error(local_fs_download(f.root(), {"", f.page("gone")}), 404, f.page("gone") + " not found");
}

TEST(WorkspaceTransfer, NinetyMebibyteBoundary) {
    Folder f;
    std::string bytes(kTransferLimit, 'u');
    ASSERT_TRUE(local_fs_upload(f.root(), f.page("max.bin"), bytes).ok());
    EXPECT_EQ(fs::file_size(f.root() / "max.bin"), kTransferLimit);
    auto down = local_fs_download(f.root(), {"", f.page("max.bin")});
    ASSERT_TRUE(down.ok());
    EXPECT_TRUE(*down == bytes);

    bytes.push_back('u');
    auto over = local_fs_upload(f.root(), f.page("over.bin"), bytes);
    expect_error(over, 413, f.page("over.bin") + " is larger than 90 MB");
    EXPECT_EQ(over.error().size, kTransferLimit + 1);
    EXPECT_EQ(over.error().binary, false);
    EXPECT_FALSE(fs::exists(f.root() / "over.bin"));

    fs::resize_file(f.root() / "max.bin", kTransferLimit + 1);
    auto too_big = local_fs_download(f.root(), {"", f.page("max.bin")});
    expect_error(too_big, 413, f.page("max.bin") + " is larger than 90 MB");
    EXPECT_EQ(too_big.error().size, kTransferLimit + 1);
}

}  // namespace
}  // namespace vantorelle::workspace
