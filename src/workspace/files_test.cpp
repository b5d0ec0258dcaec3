/*
 * Runs the workspace file commands against real folders on disk and checks the returned value or
 * error as well as what the disk holds afterwards. A test sets up a root with a sibling folder
 * outside it, changes files through plain library calls or the commands themselves, then reads the
 * result back independently of the command. Snapshots taken before and after show whether a
 * refused command left a trace. The later tests go where ordinary paths fail: paths longer than
 * the system accepts are built and walked one folder handle at a time, and a chain 30000 folders
 * deep is removed in a child process with few descriptors.
 */
#include "workspace/files.h"
#include "base/atomic_write.h"
#include "base/temp_folder.h"

#include "workspace/fs_handle.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <optional>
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
    // The body runs after the member initialisers, so `base` already holds the temporary folder's
    // path when root() and outside() build on it.
    Folder() {
        fs::create_directory(root());
        fs::create_directory(outside());
    }
    fs::path root() const { return base / "root"; }
    fs::path outside() const { return base / "outside"; }
    // An empty `rel` gives the root with a trailing slash, since joining a path with an empty one
    // appends the separator. Tests use page("") to name the root itself, and the messages they
    // expect keep that slash.
    std::string page(std::string_view rel) const { return (root() / rel).string(); }
    test_support::TempFolder temp{"vantorelle-files"};
    // Must stay declared after `temp`: members are initialised in declaration order, and this one
    // reads temp.path().
    const fs::path base = temp.path();
};

// Makes missing parent folders and cuts an existing file to nothing before writing. The stream is
// not checked, so a failed write shows up only in a later assertion.
void put(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, so where absence matters the tests also
// ask fs::exists.
std::string get(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every entry below `folder` with its content, to see that nothing there changed.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    std::map<std::string, std::string> out;
    // The iterator does not descend into folders reached through links, which is its default, so a
    // link out of `folder` cannot pull foreign content into the result or make the walk loop.
    for (auto it = fs::recursive_directory_iterator(folder); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), folder).string();
        // Links have to be tested first: is_directory() and get() both follow a link, and would
        // record the target instead of the link.
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "<dir>";
        else out[rel] = get(it->path());
    }
    return out;
}

// Looks for the marker that the writer's temporary names carry, directly in `folder` and not in
// its subfolders. An empty result after a command means no half-written file stayed behind.
std::vector<std::string> temp_files(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().find(".vantorelle-") != std::string::npos)
            out.push_back(entry.path().filename().string());
    return out;
}

// Checks status and exact message of a refusal. The ASSERT comes first because error() may only be
// asked of a failed result; it returns from this helper alone, so the calling test goes on after a
// failure here.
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

// Computes the etag from a fresh stat, so a command's answer can be compared with the file as it
// now is on disk. stat follows links, and a path that cannot be examined gives an empty string.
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
    // `text` says the content comes back, `binary` what the refusal reports. A NUL or invalid
    // UTF-8 makes even a 100-byte file answer in the tooLarge form. Exactly kTextLimit bytes are
    // still text and one more is not. Past the limit just the first kSniffBytes decide `binary`:
    // the NUL of over-late-nul.bin sits at index kSniffBytes, the first byte after that stretch,
    // and so goes unnoticed.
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
            // The byte order mark of bom.txt is expected back as part of the text, and `size`
            // counts bytes, not characters. The etag must match one computed from the file after
            // the read.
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

// The `root` field of the arguments stays empty here and in most tests below, so these results
// rest on the root passed as the first parameter. A FIFO gets the same 409 and the same wording as
// a folder.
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
    // Neither `new` nor `new/deep` exists yet, so this also covers the making of missing parent
    // folders by a write.
    auto created = local_fs_write(f.root(), {"", page, "one", std::nullopt});
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_EQ(get(f.root() / "new/deep/notes.md"), "one");
    const std::string first = (*created)["etag"];
    EXPECT_EQ(first, etag_of(f.root() / "new/deep/notes.md"));

    // Again without an etag: refused, carrying the current one.
    auto again = local_fs_write(f.root(), {"", page, "two", std::nullopt});
    expect_error(again, 412, page + " changed since it was read");
    EXPECT_EQ(again.error().etag, first);
    // A present etag that does not match is refused just like a missing one, and the refusal
    // carries the current etag, with which a caller can retry. The content check after the loop
    // shows that no refused write touched the file.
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
    // An etag asks for the replacement of one particular version. With the file gone there is
    // nothing to replace, so the write must not fall back to creating it, and the mismatch still
    // answers 412 rather than 404.
    auto deleted = local_fs_write(f.root(), {"", page, "three", first});
    expect_error(deleted, 412, page + " changed since it was read");
    EXPECT_EQ(deleted.error().etag, "");
    EXPECT_FALSE(fs::exists(f.root() / "new/deep/notes.md"));
    EXPECT_TRUE(temp_files(f.root() / "new/deep").empty());
}

// The folder flush after the rename fails: the file holds the new text, so the write answers
// its new etag, and the next save with that etag goes through.
Result<void, AtomicWriteError> failing_folder_flush(int) { return Err{AtomicWriteError{"cannot flush the folder", EMFILE}}; }

// The override object lives until the end of the test, so all three writes run with a failing
// folder flush. Each save passes the etag the previous one answered: had a write reported failure
// or an outdated etag, the chain would stop there with a 412.
TEST(WorkspaceWrite, AFolderFlushThatFailsAfterTheRenameStillAnswersTheNewEtag) {
    Folder f;
    const std::string page = f.page("notes.md");
    FolderFlushOverride failing(&failing_folder_flush);
    auto created = local_fs_write(f.root(), {"", page, "one", std::nullopt});
    ASSERT_TRUE(created.ok()) << created.error().message;
    EXPECT_EQ((*created)["etag"], etag_of(f.root() / "notes.md"));
    auto saved = local_fs_write(f.root(), {"", page, "two!", (*created)["etag"].get<std::string>()});
    ASSERT_TRUE(saved.ok()) << saved.error().message;
    EXPECT_EQ(get(f.root() / "notes.md"), "two!");
    EXPECT_EQ((*saved)["etag"], etag_of(f.root() / "notes.md"));
    auto again = local_fs_write(f.root(), {"", page, "three", (*saved)["etag"].get<std::string>()});
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(get(f.root() / "notes.md"), "three");
    EXPECT_TRUE(temp_files(f.root()).empty());
}

TEST(WorkspaceWrite, LimitsAndKinds) {
    Folder f;
    // The limit is inclusive: 5 * 1024 * 1024 = 5242880 bytes are accepted, and 5242881 answer 413
    // without a file being made.
    auto limit = local_fs_write(f.root(), {"", f.page("limit.txt"), std::string(kTextLimit, 'a'), std::nullopt});
    EXPECT_TRUE(limit.ok());
    auto over = local_fs_write(f.root(), {"", f.page("over.txt"), std::string(kTextLimit + 1, 'a'), std::nullopt});
    expect_error(over, 413, f.page("over.txt") + " is larger than 5 MB");
    // The expected text lists its keys alphabetically because json, unlike ordered_json, sorts
    // them. `size` is the length of the refused text, not of a file on disk.
    EXPECT_EQ(dump_json(over.error().to_json()),
              dump_json(json{{"binary", false}, {"code", "too_large"}, {"message", f.page("over.txt") + " is larger than 5 MB"},
                             {"size", kTextLimit + 1}, {"status", 413}}));
    EXPECT_FALSE(fs::exists(f.root() / "over.txt"));

    fs::create_directory(f.root() / "dir");
    expect_error(local_fs_write(f.root(), {"", f.page("dir"), "x", std::nullopt}), 409, f.page("dir") + " is a folder");
    expect_error(local_fs_write(f.root(), {"", f.page(""), "x", std::nullopt}), 409, f.page("") + " is a folder");
}

// 0751 has execute bits, which a file newly created with the usual 0666 would lack whatever the
// umask. Since a save replaces the file by a renamed temporary one, the old mode has to be carried
// over to the new file.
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
    // Rebuilds the name the writer would pick for its temporary file: with process id 42 it is
    // `.a.txt.vantorelle-42.tmp`. The process id must be this one's, as the write runs in the same
    // process.
    const std::string temp = ".a.txt.vantorelle-" + std::to_string(::getpid()) + ".tmp";
    // If the writer opened this name and followed the link, its bytes would land in victim.txt.
    // The checks below want the save to succeed, the victim unchanged and the planted link gone
    // from the root.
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
    // Each writer sends 1 MiB of its own letter, A to H, to the same path. The individual results
    // are dropped, because which writer comes last is open; what counts is the file that remains.
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&, i] { (void)local_fs_upload(f.root(), page, std::string(1 << 20, static_cast<char>('A' + i))); });
    for (auto& t : threads) t.join();
    const std::string content = get(f.root() / "shared.bin");
    ASSERT_EQ(content.size(), 1u << 20);
    // Finding no byte different from the first proves the file comes from a single writer. A
    // mixture of two uploads would hold two letters, and a partial one would already fail the size
    // check above.
    EXPECT_EQ(content.find_first_not_of(content[0]), std::string::npos);
    EXPECT_TRUE(temp_files(f.root()).empty());

    // Writers holding the same etag: exactly one of them replaces the file.
    put(f.root() / "doc.txt", "base");
    const std::string etag = etag_of(f.root() / "doc.txt");
    // The eight writers start from the same etag, so comparing the etag and replacing the file
    // must act as one step. If two could compare before either replaced, both would succeed and
    // one text would be lost. `mismatched` counts any failure, whatever its status.
    std::atomic<int> succeeded{0}, mismatched{0};
    threads.clear();
    for (int i = 0; i < kWriters; ++i)
        threads.emplace_back([&, i] {
            auto r = local_fs_write(f.root(), {"", f.page("doc.txt"), "v" + std::to_string(i), etag});
            (r.ok() ? succeeded : mismatched)++;
        });
    // The threads capture `f`, `etag` and the counters by reference, so they must be joined before
    // the counters are read and before those locals go away.
    for (auto& t : threads) t.join();
    EXPECT_EQ(succeeded.load(), 1);
    EXPECT_EQ(mismatched.load(), kWriters - 1);
}

// --- mkdir, rename, remove -----------------------------------------------------------------------

TEST(WorkspaceMkdir, Cases) {
    // Making a folder that exists succeeds, the root included, so the command can be repeated.
    // Only a file in the way is refused, with 409.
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

    // A folder cannot move into its own subtree. The answer is a 400 with a message naming both
    // paths, and `dir` must survive, as a later step moves it elsewhere.
    expect_error(local_fs_rename(f.root(), {"", f.page("dir"), f.page("dir/inner/moved"), false}), 400,
                 f.page("dir/inner/moved") + " is inside " + f.page("dir"));
    expect_error(local_fs_rename(f.root(), {"", f.page("a.txt"), f.page("b.txt"), false}), 409,
                 f.page("b.txt") + " already exists");
    EXPECT_EQ(get(f.root() / "b.txt"), "b");
    // Both paths name the same file, spelled differently. It must count as a rename to itself:
    // treated as an existing target it would give 409, and clearing the target first would lose
    // the content.
    EXPECT_TRUE(local_fs_rename(f.root(), {"", f.page("a.txt"), f.page("./a.txt"), false}).ok());
    EXPECT_EQ(get(f.root() / "a.txt"), "a");

    EXPECT_TRUE(local_fs_rename(f.root(), {"", f.page("a.txt"), f.page("b.txt"), true}).ok());
    EXPECT_EQ(get(f.root() / "b.txt"), "a");
    EXPECT_FALSE(fs::exists(f.root() / "a.txt"));

    // The target's parents `new/place` are missing and get made, and the folder arrives with its
    // contents.
    EXPECT_TRUE(local_fs_rename(f.root(), {"", f.page("dir"), f.page("new/place/dir2"), false}).ok());
    EXPECT_EQ(get(f.root() / "new/place/dir2/inner/x.txt"), "x");

    expect_error(local_fs_rename(f.root(), {"", f.page(""), f.page("x"), false}), 400, "The folder itself can't be changed");
    // Even with `overwrite` set, the root is refused as a target, just as it is refused as a
    // source.
    expect_error(local_fs_rename(f.root(), {"", f.page("b.txt"), f.page(""), true}), 400, "The folder itself can't be changed");
    expect_error(local_fs_rename(f.root(), {"", f.page("gone"), f.page("x"), false}), 404, f.page("gone") + " not found");
}

TEST(WorkspaceRename, MovesALinkItself) {
    Folder f;
    put(f.outside() / "secret.txt", "s");
    fs::create_directory_symlink(f.outside(), f.root() / "link");
    // The source is the link, not the folder it points to: the last path component must not be
    // resolved, or the command would act outside the root. The snapshot confirms that the outside
    // folder kept its file.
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
    // This link lies inside a tree that is removed recursively. The removal has to unlink it
    // without descending; the snapshot of the outside folder further down would otherwise miss
    // keep/k.txt.
    fs::create_directory_symlink(f.outside() / "keep", f.root() / "full/a/link-in-tree");

    // Without `recursive` a folder with entries is refused before anything in it is deleted, which
    // the next line checks at the deepest file.
    expect_error(local_fs_remove(f.root(), {"", f.page("full"), false}), 409, f.page("full") + " is not empty");
    EXPECT_TRUE(fs::exists(f.root() / "full/a/b.txt"));
    EXPECT_TRUE(local_fs_remove(f.root(), {"", f.page("full"), true}).ok());
    EXPECT_FALSE(fs::exists(f.root() / "full"));
    EXPECT_TRUE(local_fs_remove(f.root(), {"", f.page("empty"), false}).ok());
    EXPECT_TRUE(local_fs_remove(f.root(), {"", f.page("file.txt"), false}).ok());
    // The trailing slash would make many system calls follow the link to its folder. Here, even
    // with `recursive` set, just the link may go.
    EXPECT_TRUE(local_fs_remove(f.root(), {"", f.page("link-dir/"), true}).ok());
    // symlink_status looks at the name itself, so a link left behind would be seen even if its
    // target were gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(f.root() / "link-dir")));
    EXPECT_EQ(snapshot(f.outside()), (std::map<std::string, std::string>{{"keep", "<dir>"}, {"keep/k.txt", "k"}}));

    // Two spellings of the root, one ending in a slash and one in `/./`: comparing the raw text
    // with the root's path would miss both.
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

    // Three ways out: a link to a file, a path through a link to a folder, and that folder link
    // with a trailing slash. status_of gives 0 for success, so a command that got through shows up
    // as 0 against 403.
    for (const std::string& page : {file_out, dir_out, f.page("dir-out/")}) {
        EXPECT_EQ(status_of(local_fs_read(f.root(), {"", page})), 403) << page;
        EXPECT_EQ(status_of(local_fs_download(f.root(), {"", page})), 403) << page;
        EXPECT_EQ(status_of(local_fs_write(f.root(), {"", page, "x", std::nullopt})), 403) << page;
        // The etag is the true one of the outside file, so the version check alone would let this
        // write pass. It has to be refused for where the path leads.
        EXPECT_EQ(status_of(local_fs_write(f.root(), {"", page, "x", etag_of(f.outside() / "secret.txt")})), 403);
        EXPECT_EQ(status_of(local_fs_upload(f.root(), page, "x")), 403) << page;
    }
    EXPECT_EQ(status_of(local_fs_tree(f.root(), {"", f.page("dir-out"), 1, {}})), 403);
    EXPECT_EQ(status_of(local_fs_mkdir(f.root(), {"", f.page("dir-out/new")})), 403);
    EXPECT_EQ(status_of(local_fs_write(f.root(), {"", f.page("dir-out/new.txt"), "x", std::nullopt})), 403);
    // The link's target does not exist, so opening it with creation through the link would make
    // outside/missing.txt. The final snapshot would show that file.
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
    // The parameter picks the way paths are opened: true forces the walk component by component.
    // TearDown sets it back to false even after a failed test, so the choice does not carry over
    // into later tests.
    void SetUp() override { force_component_walk(GetParam()); }
    void TearDown() override { force_component_walk(false); }
};

TEST_P(WorkspaceSwapRace, NeverReachesOutside) {
    Folder f;
    fs::create_directory(f.root() / "sub");
    put(f.outside() / "w.txt", "outside");
    // The outside folder holds the very names the commands use below `sub`. A command that slipped
    // through the link would therefore find something to overwrite, rename or delete, and the
    // snapshot would differ.
    for (int i = 0; i < 10; ++i) put(f.outside() / ("d" + std::to_string(i)) / "keep.txt", "keep");
    for (int i = 0; i < 10; ++i) put(f.outside() / ("e" + std::to_string(i)) / "keep.txt", "keep");
    const auto before = snapshot(f.outside());

    std::atomic<bool> stop{false};
    std::thread swapper([&] {
        const fs::path sub = f.root() / "sub", parked = f.root() / "parked";
        std::error_code ec;
        while (!stop.load()) {
            // One round parks the real folder, puts a link to the outside in its place, yields so
            // that a command can meet the link, then takes the link away and moves the folder
            // back. The error_code overloads matter: commands may act between the steps and make
            // one fail, and an exception leaving the thread would end the process.
            fs::rename(sub, parked, ec);
            if (ec) continue;
            fs::create_directory_symlink(f.outside(), sub, ec);
            std::this_thread::yield();
            // fs::remove deletes the link itself, not the folder it points to, so the swapper
            // never changes the outside folder.
            fs::remove(sub, ec);
            fs::rename(parked, sub, ec);
        }
    });

    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        // Because the command follows from i % 5 and the number from i % 10, each command meets
        // two numbers: i = 7 renames d7 to e7, i = 12 renames d2 to e2. Each of the five commands
        // runs 400 times.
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
    // The swapper has to be joined before the snapshot, and before `f` and `stop`, which it uses
    // by reference, are destroyed.
    stop = true;
    swapper.join();
    EXPECT_EQ(snapshot(f.outside()), before);
    // How many commands were refused depends on timing, so the number is recorded with the test
    // result and not asserted.
    RecordProperty("refused", refused);
}

// Bool() gives false and true, so the race runs twice; the lambda replaces the bare parameter with
// a readable name in the test's output.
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
    // A link to a folder sorts among the files, so it comes after `y-dir` and `z`. Within that
    // group it leads, because a name starting with a number goes before one starting with text.
    fs::create_directory_symlink(f.root() / "z", f.root() / "0-link");
    auto listing = local_fs_tree(f.root(), {"", f.page(""), std::nullopt, std::nullopt});
    ASSERT_TRUE(listing.ok());
    // `file01.txt` and `file1.txt` both have the number 1, so their digits decide and "01" comes
    // before "1". Then 2 precedes 10 by value. The name starting with an umlaut comes last, as its
    // lower-cased bytes are above those of ASCII letters.
    EXPECT_EQ(names(*listing), (std::vector<std::string>{"y-dir", "z", "0-link", "A.md", "aa", "b.txt", "file01.txt",
                                                        "file1.txt", "file2.txt", "file10.txt", "\xc3\x84hnlich"}));
}

TEST(WorkspaceTree, SortKeys) {
    EXPECT_EQ(lower_case_text("ReadMe \xc3\x84\xce\xa3\xce\x91\xce\xa3 \xc4\xb0"),
              "readme \xc3\xa4\xcf\x83\xce\xb1\xcf\x82 i\xcc\x87");
    auto less = [](const char* a, const char* b) { return name_chunks_less(split_name_for_sort(a), split_name_for_sort(b)); };
    // Both twenty-digit numbers are too large for 64 bits and saturate to the same value with the
    // same digits, so the extra text chunk `a` decides. Likewise a key that is the beginning of
    // another comes first, as with `a` and `a1`.
    const std::pair<const char*, const char*> ordered[] = {
        {"file2.txt", "file10.txt"}, {"01", "1"}, {"9", "a"}, {"a", "a1"}, {"x99999999999999999999", "x99999999999999999999a"},
        {"readme", "readme.md"},
    };
    for (const auto& [a, b] : ordered) {
        EXPECT_TRUE(less(a, b)) << a << " < " << b;
        // Checking the reverse direction too catches a comparison that says yes both ways, which
        // std::sort does not tolerate.
        EXPECT_FALSE(less(b, a)) << a << " < " << b;
    }
    EXPECT_FALSE(less("Readme.md", "readme.md"));
    EXPECT_FALSE(less("readme.md", "Readme.md"));
    // Names of equal keys are ordered lower-case first, whatever order the folder lists them in.
    EXPECT_TRUE(case_tie_less("node_modules", "Node_Modules"));
    EXPECT_FALSE(case_tie_less("Node_Modules", "node_modules"));
    // The names first differ at their last letter, `e` against `E`; the equal capital M before it
    // must not count.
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
    // The first entry leaves the access time alone; the second sets the modification time to five
    // seconds before 1970. The listing is expected to show such a time as the epoch itself, as the
    // comparison of main.rs below checks.
    const timespec old[2] = {{0, UTIME_OMIT}, {-5, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (f.root() / "src/main.rs").c_str(), old, 0), 0);

    // Lists the whole root at one depth and returns the entries' paths relative to it. The
    // relative form is computed on the text alone, so `src-link` stays `src-link` and is not
    // resolved to `src`.
    auto paths = [&](std::optional<std::uint8_t> depth) {
        auto listing = local_fs_tree(f.root(), {"", f.page(""), depth, std::nullopt});
        std::vector<std::string> out;
        for (const auto& entry : (*listing)["entries"]) out.push_back(fs::path(std::string(entry["path"])).lexically_relative(f.root()).string());
        return out;
    };
    // `.git` and `.scratch` are hidden while the other dot folders are listed. The two spellings
    // of node_modules have equal sort keys, so the lower-case one comes first, and the link
    // follows the real folders.
    const std::vector<std::string> level1 = {".github", ".quarrytide", "node_modules", "Node_Modules", "skills", "src", "src-link"};
    EXPECT_EQ(paths(std::nullopt), level1);
    EXPECT_EQ(paths(0), level1);
    EXPECT_EQ(paths(1), level1);
    const auto deep = paths(7);
    // Depth is capped at 3, so asking for 7 gives the same entries. An absent depth and 0 both
    // count as 1, as the lines above check.
    EXPECT_EQ(deep, paths(3));
    // `src/lib/deep` is on the third level and still listed, while its child `d4` is on the
    // fourth. `node_modules` appears without its contents, but `Node_Modules` is opened, so that
    // rule looks at case. A `skills` folder is hidden inside `.quarrytide` and shown at the top.
    for (const char* present : {"src/lib/deep", "Node_Modules/pkg/index.js", ".quarrytide/other.md", "skills/keep.md", ".github/ci.yml"})
        EXPECT_NE(std::find(deep.begin(), deep.end(), present), deep.end()) << present;
    for (const char* absent : {"src/lib/deep/d4", "node_modules/pkg", ".git", ".scratch", ".quarrytide/skills", "src-link/main.rs"})
        EXPECT_EQ(std::find(deep.begin(), deep.end(), absent), deep.end()) << absent;

    auto listing = local_fs_tree(f.root(), {"", f.page("src/"), 2, std::nullopt});
    ASSERT_TRUE(listing.ok());
    // With depth 2, `main.rs` directly follows `lib`, so a level is listed in full before the
    // entries below it; `lib/deep` comes later. The trailing slash of the request must not turn
    // into a double slash in the entry's path.
    EXPECT_EQ(dump_json((*listing)["entries"][1]),
              dump_json(ordered_json{{"name", "main.rs"}, {"path", f.page("src/main.rs")}, {"type", "file"}, {"size", 5},
                                     {"mtime", "1970-01-01T00:00:00.000Z"}}));
    auto top = local_fs_tree(f.root(), {"", f.page(""), 1, std::nullopt});
    const ordered_json& entries = (*top)["entries"];
    // The indexes follow the order of `level1`: 2 is node_modules, 3 is Node_Modules and 6 is the
    // link. The `heavy` key is left out where it does not apply instead of being false, and
    // `target` is the link's own text.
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
    // File names can hold any bytes, but JSON must be valid UTF-8. Parsing the dumped listing
    // shows that the replacement characters made it valid.
    EXPECT_TRUE(parse_json(text).is_object());
}

TEST(WorkspaceTree, Paging) {
    struct Case {
        int files;
        std::vector<std::optional<std::string>> cursors;
        std::vector<std::pair<std::size_t, std::optional<std::string>>> pages;  // size, next cursor
        bool truncated;
    };
    // A cursor is the offset of the next page. 12000 files give pages of 5000, 5000 and 2000. Of
    // 30000 files the first 20000 are kept, which makes four full pages; the last one has no
    // cursor although files were left out, and `truncated` is set on each page, not just on the
    // last.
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
        // The set drops duplicates, so equal sizes mean that no name appeared on two pages. This
        // depends on the order being the same in each call, since a page is cut out of a newly
        // made listing.
        EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
        if (c.files == 12000) {
            // A cursor that is no usable offset, being text, negative, empty or too large for the
            // number type, is treated as absent and gives the first page instead of an error.
            for (const char* odd : {"abc", "-5", "", "99999999999999999999999"})
                EXPECT_EQ(names(*local_fs_tree(f.root(), {"", f.page(""), 1, odd})), std::vector<std::string>(seen.begin(), seen.begin() + 5000));
            // A leading plus sign is accepted, so this is offset 10000 and leaves 12000 - 10000 =
            // 2000 entries.
            auto plus = local_fs_tree(f.root(), {"", f.page(""), 1, "+10000"});
            EXPECT_EQ((*plus)["entries"].size(), 2000u);
            // An offset equal to the number of entries is not an error: the page is empty and,
            // with nothing to follow, has no cursor.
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
    // The explicit length 6 keeps the NUL and the byte after it; without it the string would end
    // after four bytes. The content thus checks that neither direction stops at a NUL or alters
    // bytes that are not UTF-8.
    const std::string bytes = std::string("\x89PNG\0\xff", 6) + std::string(1000, '\x7f');
    auto up = local_fs_upload(f.root(), page, bytes);
    ASSERT_TRUE(up.ok()) << up.error().message;
    EXPECT_EQ((*up)["etag"], etag_of(f.root() / "img one/deep/pic.png"));
    EXPECT_EQ(*local_fs_download(f.root(), {"", page}), bytes);

    // Unlike a write, an upload takes no etag, so a second one to the same path replaces the file
    // without a conflict.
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
    // Compared inside EXPECT_TRUE because a failing EXPECT_EQ would print both 90 MiB strings.
    EXPECT_TRUE(*down == bytes);

    bytes.push_back('u');
    auto over = local_fs_upload(f.root(), f.page("over.bin"), bytes);
    expect_error(over, 413, f.page("over.bin") + " is larger than 90 MB");
    EXPECT_EQ(over.error().size, kTransferLimit + 1);
    EXPECT_EQ(over.error().binary, false);
    EXPECT_FALSE(fs::exists(f.root() / "over.bin"));

    // Grows the file by one byte past the limit directly on disk, which no upload could do, so
    // that the download's own size check is reached. The reported size is 94371840 + 1 = 94371841.
    fs::resize_file(f.root() / "max.bin", kTransferLimit + 1);
    auto too_big = local_fs_download(f.root(), {"", f.page("max.bin")});
    expect_error(too_big, 413, f.page("max.bin") + " is larger than 90 MB");
    EXPECT_EQ(too_big.error().size, kTransferLimit + 1);
}

// --- paths the system refuses ------------------------------------------------------------------

// The error a call gave, if any.
template <class T>
std::optional<LocalError> error_of(const LocalResult<T>& result) {
    if (result.ok()) return std::nullopt;
    // Returned by value because callers pass the temporary result of a command; a reference into
    // it would dangle once their expression ends.
    return result.error();
}

// A page path below `folder` of one-letter folders, `length` bytes or longer, then `leaf`.
std::string path_of_length(const fs::path& folder, std::size_t length, std::string_view leaf) {
    // Each step adds two bytes, so the folder part ends at `length` or one byte above it. With
    // `length` 4096 and the leaf `file.txt` the whole path has 4105 or 4106 bytes.
    std::string out = folder.string();
    while (out.size() < length) out += "/d";
    return out + "/" + std::string(leaf);
}

// Makes `rel` (one-letter folders, then a file) below `root` through handles, whatever its
// length: what another program can leave in a workspace.
void make_through_handles(const fs::path& root, const std::string& rel) {
    // Each system call gets a single name relative to an open folder, so the length limit for
    // paths never applies. `rel` must not start with a slash, as that would give an empty first
    // name. For `deep/d/f.txt` the loop makes `deep` and `d`, and what follows the last slash
    // becomes the file.
    int at = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(at, 0);
    std::size_t begin = 0;
    for (std::size_t slash; (slash = rel.find('/', begin)) != std::string::npos; begin = slash + 1) {
        const std::string name = rel.substr(begin, slash - begin);
        // An existing folder is accepted, so chains may share their upper levels. The next step
        // opens it with O_DIRECTORY, which fails if the name turns out to be something else.
        ASSERT_TRUE(::mkdirat(at, name.c_str(), 0755) == 0 || errno == EEXIST) << name;
        const int next = ::openat(at, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(at);
        ASSERT_GE(next, 0);
        at = next;
    }
    const int file = ::openat(at, rel.substr(begin).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ::close(at);
    ASSERT_GE(file, 0);
    ::close(file);
}

TEST(WorkspaceLongPaths, RefusedAsBadRequestBeforeAnythingIsMade) {
    Folder f;
    put(f.root() / "short.txt", "s");
    // Taken after short.txt is made, so the comparison at the end shows both that the renames left
    // it in place and that no refused command left parent folders such as `new` behind.
    const auto before = snapshot(f.root());
    const std::string too_long = path_of_length(f.root(), PATH_MAX, "file.txt");
    const std::string long_name = f.page(std::string(NAME_MAX + 1, 'n'));
    // Short enough for the system, but not its temp name ("." name ".vantorelle-" pid ".tmp").
    const std::string long_for_temp = f.page("new/" + std::string(NAME_MAX - 5, 't'));
    const std::string short_file = f.page("short.txt");
    struct Case {
        const char* what;
        std::string page;  // the path the message names
        std::function<std::optional<LocalError>()> call;
    };
    const Case table[] = {
        {"write", too_long, [&] { return error_of(local_fs_write(f.root(), {"", too_long, "x", std::nullopt})); }},
        {"write a long name", long_name,
         [&] { return error_of(local_fs_write(f.root(), {"", long_name, "x", std::nullopt})); }},
        {"write a name whose temp is too long", long_for_temp,
         [&] { return error_of(local_fs_write(f.root(), {"", long_for_temp, "x", std::nullopt})); }},
        {"upload", too_long, [&] { return error_of(local_fs_upload(f.root(), too_long, "x")); }},
        {"mkdir", too_long, [&] { return error_of(local_fs_mkdir(f.root(), {"", too_long})); }},
        {"mkdir a long name", long_name, [&] { return error_of(local_fs_mkdir(f.root(), {"", long_name})); }},
        {"read", too_long, [&] { return error_of(local_fs_read(f.root(), {"", too_long})); }},
        {"download", too_long, [&] { return error_of(local_fs_download(f.root(), {"", too_long})); }},
        {"tree", too_long, [&] { return error_of(local_fs_tree(f.root(), {"", too_long, 1, std::nullopt})); }},
        {"rename to", too_long,
         [&] { return error_of(local_fs_rename(f.root(), {"", short_file, too_long, false})); }},
        {"rename from", too_long,
         [&] { return error_of(local_fs_rename(f.root(), {"", too_long, f.page("x"), false})); }},
        {"remove", too_long, [&] { return error_of(local_fs_remove(f.root(), {"", too_long, true})); }},
    };
    for (const Case& c : table) {
        // The lambdas refer to the strings above, and the commands run here, one per row. `page`
        // is the path that must appear in the message: for the renames it is the overlong side,
        // whether source or target.
        const auto error = c.call();
        ASSERT_TRUE(error) << c.what;
        EXPECT_EQ(error->code, LocalErrorCode::BadRequest) << c.what << ": " << error->message;
        EXPECT_EQ(error->status(), 400) << c.what;
        EXPECT_EQ(error->message, path_too_long_error(c.page).message) << c.what;
    }
    EXPECT_EQ(snapshot(f.root()), before);
}

// What another program left deeper than a path can name, or behind a link that leads there, is
// refused as a bad path, not as a fault of the host.
TEST(WorkspaceLongPaths, WhatLiesBeyondTheLimitIsABadRequest) {
    Folder f;
    // Grown until the folder's full path has at least PATH_MAX + 16 bytes, so not even the folder
    // can be named by a path, let alone the file in it.
    std::string deep_rel = "deep";
    while (f.root().string().size() + 1 + deep_rel.size() < PATH_MAX + 16) deep_rel += "/d";
    make_through_handles(f.root(), deep_rel + "/f.txt");
    const std::string beyond = f.page(deep_rel + "/f.txt");

    // A link whose own path is short, to a folder whose canonical path leaves no room for more.
    std::string near_rel = "near";
    while (f.root().string().size() + 1 + near_rel.size() < PATH_MAX - 4) near_rel += "/d";
    // With a PATH_MAX of 4096 the folder's path ends at 4092 or 4093 bytes and can still be
    // opened, but a slash and the 22-byte file name bring it to at least 4115. The page path
    // through `link` is short, so the excess appears only once the link is resolved.
    make_through_handles(f.root(), near_rel + "/inside-a-long-name.txt");
    fs::create_directory_symlink(near_rel, f.root() / "link");
    const std::string through_link = f.page("link/inside-a-long-name.txt");

    for (const std::string& page : {beyond, through_link}) {
        const std::optional<LocalError> errors[] = {
            error_of(local_fs_read(f.root(), {"", page})),
            error_of(local_fs_rename(f.root(), {"", page, f.page("moved.txt"), false})),
            error_of(local_fs_write(f.root(), {"", page, "x", std::nullopt})),
        };
        for (const auto& error : errors) {
            ASSERT_TRUE(error) << page.size();
            const std::string& message = error->message;
            // Only the end of the message is shown, as the paths in it run to thousands of bytes.
            // The minimum keeps the start position from going below zero for a message shorter
            // than 80 bytes.
            EXPECT_EQ(error->code, LocalErrorCode::BadRequest) << message.substr(message.size() - std::min<std::size_t>(message.size(), 80));
            // The message has to name the path as it was asked for, not the longer one the link
            // resolves to.
            EXPECT_EQ(error->message, path_too_long_error(page).message);
        }
    }
    EXPECT_FALSE(fs::exists(f.root() / "moved.txt"));

    // A new file there could not be read back either.
    const std::string new_through_link = f.page("link/a-new-file-with-a-long-name.txt");
    for (const auto& error : {error_of(local_fs_write(f.root(), {"", new_through_link, "x", std::nullopt})),
                              error_of(local_fs_mkdir(f.root(), {"", new_through_link}))}) {
        ASSERT_TRUE(error);
        EXPECT_EQ(error->message, path_too_long_error(new_through_link).message);
    }
    // The folder's own path is still short enough to open, and the check then uses a single name
    // below that handle. A check by full path would fail for its length and so prove nothing about
    // the file.
    const Fd near(::open(f.page(near_rel).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(near);
    struct stat st {};
    EXPECT_NE(::fstatat(near.get(), "a-new-file-with-a-long-name.txt", &st, AT_SYMLINK_NOFOLLOW), 0);

    // The temporary folder's own removal goes by paths, which cannot reach these.
    auto root_fd = open_root(f.root());
    ASSERT_TRUE(root_fd.ok());
    for (const char* top : {"deep", "near"}) EXPECT_TRUE(remove_tree_at(root_fd->get(), top).ok()) << top;
}

// --- folder chains deeper than a path can name ----------------------------------------------------

// Runs `body` in a child process that may open only `spare` descriptors beside its standard three
// and the pipe it reports on. Returns the child's report: empty when `body` found nothing wrong.
std::string run_with_few_descriptors(int spare, const std::function<std::string()>& body) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return "cannot make a pipe";
    const pid_t pid = ::fork();
    if (pid < 0) return "cannot fork";
    if (pid == 0) {
        // Puts the pipe's writing end at descriptor 3, so that everything from 4 upwards can be
        // closed, including the original pipe ends and whatever the test process had open.
        if (::dup2(report[1], 3) != 3) ::_exit(2);
        ::close_range(4, ~0u, 0);
        struct rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        // The limit bounds the highest descriptor number, not a count of new ones: 0 to 3 are
        // taken, so 16 spare ones give a limit of 20. It is set after the fork and therefore does
        // not affect the test process.
        limit.rlim_cur = static_cast<rlim_t>(4 + spare);
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(3);
        // A failed assertion in the child would not reach the parent's test result, so `body`
        // describes problems as text. The child leaves through _exit, which skips the destructors
        // of objects copied by the fork, among them the one owning the temporary folder.
        const std::string text = body();
        (void)!::write(3, text.data(), text.size());
        ::_exit(text.empty() ? 0 : 1);
    }
    ::close(report[1]);
    // A guard against a hang only. The work is bound by how fast the disk removes folders: from
    // under a second on a memory file system to a minute or two on a disk that discards blocks.
    constexpr auto guard = std::chrono::seconds(900);
    const auto deadline = std::chrono::steady_clock::now() + guard;
    std::string text;
    bool ended = false;
    // Reads while the child is still running, since a report larger than the pipe's buffer would
    // otherwise block it forever. The end of input comes once the writing ends are closed, which
    // is why the parent closed its own before this loop.
    while (!ended) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd readable{report[0], POLLIN, 0};
        // A timeout or an interrupted call goes back to the top, where the remaining time is
        // worked out again, so interruptions do not extend the deadline.
        if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
        char buffer[4096];
        const ssize_t n = ::read(report[0], buffer, sizeof buffer);
        if (n > 0) text.append(buffer, static_cast<std::size_t>(n));
        else ended = n == 0;
    }
    ::close(report[0]);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        // The child has been killed and waited for by now, so neither a running process nor a
        // zombie remains, and the text received so far is kept as a hint to where it hung.
        return fmt::format("the child did not end within {} s; it had reported: {}", guard.count(), text);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return fmt::format("the child ended by signal {}; it had reported: {}", WTERMSIG(status), text);
    // A nonzero exit without text is a failure before `body` ran: 2 when the pipe could not be put
    // in place, 3 when the limit could not be set. Status 1 comes with a report, which is returned
    // below.
    if (WEXITSTATUS(status) != 0 && text.empty()) return fmt::format("the child exited with {}", WEXITSTATUS(status));
    return text;
}

// The count includes the descriptor the iteration itself opens. As each call adds the same one,
// two counts can be compared, but a single one is not exact.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// How many folders deep `top` (below `root`) goes, each level holding one folder; walked by
// handles, one open at a time.
FsResult<std::size_t> chain_depth(const fs::path& root, const std::string& top) {
    auto root_fd = open_root(root);
    if (!root_fd) return Err{root_fd.error()};
    auto current = open_beneath(root_fd->get(), top, O_RDONLY | O_DIRECTORY);
    if (!current) return Err{current.error()};
    Fd at = std::move(current).value();
    std::size_t depth = 1;
    for (;;) {
        // fdopendir takes over the descriptor it is given and closedir closes it, so it gets a
        // duplicate; `at` must stay open for opening the child below it.
        DIR* listing = ::fdopendir(::fcntl(at.get(), F_DUPFD_CLOEXEC, 0));
        if (!listing) return Err{errno};
        // The name is copied because the entry belongs to the listing, which is closed before the
        // name is used. With several entries the last one read would win, so the depth is
        // meaningful only for a chain.
        std::string child;
        while (dirent* entry = ::readdir(listing))
            if (std::string_view(entry->d_name) != "." && std::string_view(entry->d_name) != "..") child = entry->d_name;
        ::closedir(listing);
        if (child.empty()) return depth;
        auto next = open_beneath(at.get(), child, O_RDONLY | O_DIRECTORY);
        if (!next) return Err{next.error()};
        at = std::move(next).value();
        ++depth;
    }
}

// Nests chains of the deepest folder path a command accepts, each moved into the bottom of the
// next, until the whole is `depth` deep; then removes it with one command. A report of what went
// wrong, or nothing.
std::string make_and_remove_chain(const fs::path& root, std::size_t depth) {
    // Counted before any command runs, to be compared after the removal: a command that forgot to
    // close a folder would show as a higher count.
    const std::size_t descriptors = open_descriptors();
    const std::string r = root.string();
    std::string top;  // the page path of the chain so far
    std::size_t made = 0;
    for (int k = 0; made < depth; ++k) {
        const std::string name = fmt::format("c{}", k);
        const std::string below = fmt::format("c{}", k - 1);
        std::string bottom = r + "/" + name;
        std::size_t levels = 1;
        // Grows the path while another `/d` fits into PATH_MAX - 1 bytes, from the second chain on
        // with room for the slash and name of the chain to be moved in. If the root's path has 11
        // bytes, c0 reaches 4094 bytes and 2041 levels, c1 stops at 4092 bytes and 2040 levels,
        // and some fifteen chains make 30000.
        while (bottom.size() + 2 + (top.empty() ? 0 : below.size() + 1) <= PATH_MAX - 1) {
            bottom += "/d";
            ++levels;
        }
        if (auto made_dir = local_fs_mkdir(root, {r, bottom}); !made_dir)
            return fmt::format("mkdir at {} levels: {}", made, made_dir.error().message.substr(0, 200));
        if (!top.empty()) {
            // Moves the whole earlier chain with one rename. Both paths stay within the limit
            // because `top` names just its first folder, while the nested result grows deeper than
            // any path could express.
            auto moved = local_fs_rename(root, {r, top, bottom + "/" + below, false});
            if (!moved) return fmt::format("rename at {} levels: {}", made, moved.error().message.substr(0, 200));
        }
        // Just the new chain's levels are added; those of the chain moved into it were counted in
        // earlier rounds.
        made += levels;
        top = r + "/" + name;
    }
    // Walks the finished chain by handles to confirm the depth. Without this, a nesting that went
    // wrong could let the removal pass on a shallow tree.
    auto counted = chain_depth(root, relative_to(root, top));
    if (!counted) return fmt::format("walking the chain failed: {}", std::strerror(counted.error()));
    if (*counted < depth) return fmt::format("the chain is {} deep, not {}", *counted, depth);

    // Only the short path of the outermost folder is passed, so the command has to reach the rest
    // without building full paths, and within the few descriptors allowed. Holding one open per
    // level would run out almost at once.
    auto removed = local_fs_remove(root, {r, top, true});
    if (!removed) return fmt::format("remove: {}", removed.error().message.substr(0, 300));
    if (!fs::is_empty(root)) return "the removal left entries behind";
    if (open_descriptors() != descriptors)
        return fmt::format("{} descriptors were open before and {} after", descriptors, open_descriptors());
    return "";
}

TEST(WorkspaceDeepFolders, AChainThirtyThousandDeepIsMadeAndRemovedWithAFewDescriptors) {
    Folder f;
    constexpr std::size_t kDepth = 30000;
    constexpr int kSpareDescriptors = 16;
    // Runs in a child process because the lowered descriptor limit would otherwise stay in force
    // for the tests that follow. Folders made there are on the shared disk, so the parent can look
    // at the root afterwards.
    const std::string report =
        run_with_few_descriptors(kSpareDescriptors, [&] { return make_and_remove_chain(f.root(), kDepth); });
    EXPECT_EQ(report, "");
    // Whatever a failure left behind goes the same way.
    if (!fs::is_empty(f.root())) {
        // Removes leftovers through handles, because the temporary folder's own clean-up works
        // with paths and could not reach the bottom of such a chain. The results are ignored, as
        // the failure has already been reported above.
        auto root_fd = open_root(f.root());
        ASSERT_TRUE(root_fd.ok());
        for (const auto& entry : fs::directory_iterator(f.root()))
            (void)remove_tree_at(root_fd->get(), entry.path().filename().string());
    }
}

}  // namespace
}  // namespace vantorelle::workspace
