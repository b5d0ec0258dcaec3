// Confinement of the agent's file tools, the line bound of the input, the approval option.

#include "tools/confined_dir.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "agent/agent_loop.h"
#include "tools/tools.h"
#include "harness.h"
#include "protocol/input.h"

using namespace vantorelle::runtime;
using vantorelle::json;

namespace {

// Each test gets its own tree: "root" is the opened folder, and secret.txt lies beside it in base,
// just outside. Three links cover the ways a path can follow one: a file outside, a folder outside
// and a file inside.
class Confinement : public ::testing::Test {
protected:
    void SetUp() override {
        base = rt_test::make_temp_dir();
        root = base + "/root";
        mkdir(root.c_str(), 0755);
        mkdir((root + "/sub").c_str(), 0755);
        std::ofstream(root + "/sub/in.txt") << "inside\n";
        std::ofstream(base + "/secret.txt") << "outside\n";
        symlink((base + "/secret.txt").c_str(), (root + "/link-out.txt").c_str());
        // Points at root's own parent, so "dir-out/root/sub/in.txt" leaves the folder and comes
        // back into it.
        symlink(base.c_str(), (root + "/dir-out").c_str());
        symlink("sub/in.txt", (root + "/link-in.txt").c_str());
        auto d = ConfinedDir::open(root);
        // Must hold before value() is taken; a fatal failure in SetUp also keeps the test body
        // from running.
        ASSERT_TRUE(d.ok());
        dir = std::move(d).value();
    }
    void TearDown() override { std::system(("rm -rf " + base).c_str()); }
    std::string base, root;
    ConfinedDir dir;
};

// The paths leave by "..", by ".." after a real folder, by an absolute path, by a file link and by
// a folder link. The last one ends at a file inside but passes through the outside, and has to be
// refused as well.
TEST_F(Confinement, PathsLeadingOutAreRefusedForEveryTool) {
    const char* outside[] = {"../secret.txt", "sub/../../secret.txt", "/etc/passwd", "link-out.txt",
                             "dir-out/secret.txt", "dir-out/root/sub/in.txt"};
    std::atomic<bool> cancelled{false};
    ToolContext ctx{&dir, &cancelled, {}, 5000};
    for (const char* path : outside) {
        SCOPED_TRACE(path);
        bool truncated = false;
        // Asks ConfinedDir directly first, then the tools built on it, so a failure shows which
        // layer let the path through.
        EXPECT_FALSE(dir.read_file(path, 1024, truncated).ok());
        EXPECT_FALSE(dir.write_file(path, "x").ok());
        EXPECT_FALSE(run_tool("read_file", {{"path", path}}, ctx).ok);
        EXPECT_FALSE(run_tool("write_file", {{"path", path}, {"content", "pwned"}}, ctx).ok);
        EXPECT_FALSE(run_tool("edit_file", {{"path", path}, {"old_string", "outside"}, {"new_string", "pwned"}}, ctx).ok);
        EXPECT_FALSE(run_tool("ls", {{"path", path}}, ctx).ok);
    }
    // Read with a plain stream, past the confinement: a refusal in the answer would not prove that
    // nothing was written.
    std::ifstream secret(base + "/secret.txt");
    std::string text((std::istreambuf_iterator<char>(secret)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "outside\n");
}

// The counterpart of the refusals: links that stay inside work for reading, and missing folders on
// the way to a new file are created.
TEST_F(Confinement, PathsInsideWorkIncludingLinksThatStayInside) {
    std::atomic<bool> cancelled{false};
    ToolContext ctx{&dir, &cancelled, {}, 5000};
    EXPECT_EQ(run_tool("read_file", {{"path", "sub/in.txt"}}, ctx).output, "inside\n");
    EXPECT_EQ(run_tool("read_file", {{"path", "./link-in.txt"}}, ctx).output, "inside\n");
    EXPECT_TRUE(run_tool("write_file", {{"path", "new/deep/file.txt"}, {"content", "a b a"}}, ctx).ok);
    // "a b a" holds the old text twice, so the edit is refused and the file stays as it is; with
    // replace_all the next call turns it into "c b c".
    ToolOutcome twice = run_tool("edit_file", {{"path", "new/deep/file.txt"}, {"old_string", "a"}, {"new_string", "c"}}, ctx);
    EXPECT_FALSE(twice.ok);  // ambiguous without replace_all
    EXPECT_TRUE(run_tool("edit_file", {{"path", "new/deep/file.txt"}, {"old_string", "a"}, {"new_string", "c"}, {"replace_all", true}}, ctx).ok);
    EXPECT_EQ(run_tool("read_file", {{"path", "new/deep/file.txt"}}, ctx).output, "c b c");
    // The pattern has no folder part and still finds a file two folders down.
    EXPECT_NE(run_tool("glob", {{"pattern", "*.txt"}}, ctx).output.find("new/deep/file.txt"), std::string::npos);
    std::string found = run_tool("grep", {{"pattern", "insi.e"}}, ctx).output;
    EXPECT_NE(found.find("sub/in.txt:1: inside"), std::string::npos);
    EXPECT_EQ(found.find("secret"), std::string::npos);  // the walk never follows dir-out
    // An unclosed group does not compile, which must come back as a failed outcome and not as an
    // exception.
    EXPECT_FALSE(run_tool("grep", {{"pattern", "("}}, ctx).ok);
}

// Each refusal must name its reason, since the model sees just that text. The second half checks
// that a good edit swaps in a new file and keeps the permissions.
TEST_F(Confinement, WritesReplaceOnlyRegularFilesAndAppearWhole) {
    std::atomic<bool> cancelled{false};
    ToolContext ctx{&dir, &cancelled, {}, 5000};
    ASSERT_EQ(mkfifo((root + "/pipe").c_str(), 0644), 0);
    mkdir((root + "/folder").c_str(), 0755);
    struct Case {
        const char* path;
        const char* refusal;
    } refused[] = {{"pipe", "not a regular file"}, {"link-in.txt", "symbolic link"}, {"folder", "is a folder"}};
    for (const Case& c : refused) {
        SCOPED_TRACE(c.path);
        // A FIFO in the file's place is refused at once, never opened (which would block).
        ToolOutcome w = run_tool("write_file", {{"path", c.path}, {"content", "x"}}, ctx);
        EXPECT_FALSE(w.ok);
        EXPECT_NE(w.output.find(c.refusal), std::string::npos) << w.output;
        EXPECT_FALSE(run_tool("edit_file", {{"path", c.path}, {"old_string", "a"}, {"new_string", "b"}}, ctx).ok);
    }
    EXPECT_EQ(run_tool("read_file", {{"path", "sub/in.txt"}}, ctx).output, "inside\n");  // the link's target is untouched

    // An unusual mode, so that a file newly created with default permissions would be noticed.
    ASSERT_EQ(chmod((root + "/sub/in.txt").c_str(), 0750), 0);
    struct stat before {};
    stat((root + "/sub/in.txt").c_str(), &before);
    ASSERT_TRUE(run_tool("edit_file", {{"path", "sub/in.txt"}, {"old_string", "inside"}, {"new_string", "changed"}}, ctx).ok);
    struct stat after {};
    stat((root + "/sub/in.txt").c_str(), &after);
    // A new inode means a finished file was renamed into place, so a reader sees the old or the
    // new text and not half of one.
    EXPECT_NE(after.st_ino, before.st_ino) << "replaced by a rename, not rewritten in place";
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(after.st_mode & 07777, 0750u);
    EXPECT_EQ(run_tool("read_file", {{"path", "sub/in.txt"}}, ctx).output, "changed\n");
    std::string listing = run_tool("ls", {{"path", "sub"}}, ctx).output;
    // A temporary file left behind by the write would show up in this listing.
    EXPECT_EQ(listing.find(".tmp"), std::string::npos) << listing;
}

// Two bounds on searches: the time a pattern can take on a long line, and the number of folders a
// walk keeps open at once.
TEST_F(Confinement, SearchesStayLinearAndWalksHoldFewDescriptors) {
    std::atomic<bool> cancelled{false};
    ToolContext ctx{&dir, &cancelled, {}, 5000};
    // 1 MiB in one line, below grep's 4 MiB limit per file, so the whole line is searched.
    std::ofstream(root + "/long.txt") << std::string(1024 * 1024, 'a') << "\n";
    // Exponential for a backtracking engine on this line; linear here.
    ToolOutcome none = run_tool("grep", {{"pattern", "(a*)*b"}}, ctx);
    EXPECT_TRUE(none.ok);
    EXPECT_EQ(none.output, "No matches");
    // The same nested repeat, this time with a match, so "No matches" above cannot come from the
    // file being skipped.
    EXPECT_NE(run_tool("grep", {{"pattern", "(a*)*$"}, {"glob", "long.txt"}}, ctx).output.find("long.txt:1:"),
              std::string::npos);
    EXPECT_FALSE(run_tool("grep", {{"pattern", "(a)\\1"}}, ctx).ok) << "backreferences are refused";

    for (int i = 0; i < 150; ++i) {
        std::string d = root + "/wide/d" + std::to_string(i);
        mkdir((root + "/wide").c_str(), 0755);
        mkdir(d.c_str(), 0755);
        std::ofstream(d + "/f.txt") << "x";
    }
    // A child process takes the lowered limit, so the test program keeps its own descriptors.
    pid_t child = fork();
    if (child == 0) {
        // 40 descriptors against 150 subfolders: a walk that held each folder open until the end
        // would run out.
        rlimit few{40, 40};
        setrlimit(RLIMIT_NOFILE, &few);
        auto entries = dir.walk("wide", 10000);
        // 300 entries are the 150 folders plus the file in each. _exit leaves without the test
        // framework's own ending or this fixture's clean-up, which belong to the parent.
        _exit(entries && entries->size() == 300 ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the walk ran out of descriptors or lost entries";
}

// The context allows 5000 ms; the slow command sets its own 200 ms, so a pass also shows that the
// argument wins over the context.
TEST_F(Confinement, CommandsRunInTheFolderWithCapsAndTimeOuts) {
    std::atomic<bool> cancelled{false};
    ToolContext ctx{&dir, &cancelled, {}, 5000};
    ToolOutcome pwd = run_tool("run_command", {{"command", "pwd"}}, ctx);
    EXPECT_TRUE(pwd.ok);
    // Compares the start only, because the exit code line follows the command's output.
    EXPECT_EQ(pwd.output.rfind(root + "\n", 0), 0u);
    EXPECT_FALSE(run_tool("run_command", {{"command", "exit 3"}}, ctx).ok);
    ToolOutcome slow = run_tool("run_command", {{"command", "sleep 20"}, {"timeout_ms", 200}}, ctx);
    EXPECT_FALSE(slow.ok);
    EXPECT_NE(slow.output.find("timed out"), std::string::npos);
    // One million bytes, turned from NULs into letters. The result with its notes must stay below
    // 71,680 bytes.
    ToolOutcome loud = run_tool("run_command", {{"command", "head -c 1000000 /dev/zero | tr '\\0' x"}}, ctx);
    EXPECT_NE(loud.output.find("[output truncated]"), std::string::npos);
    EXPECT_LT(loud.output.size(), 70u * 1024);
}

// The reader's limit is 10 bytes: ten x pass and eleven y are dropped. A "\r" before the newline
// is removed, an empty line is kept, and a last line without a newline still counts. A dropped
// line must not take the next one with it, and its id is reported wherever it stands in the line.
TEST(InputLinesTest, LinesAreBoundedAndOverLongOnesDropped) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;  // "!" marks a dropped line, followed by the id it names
    } cases[] = {
        {"a\nb\r\n\nlast", {"a", "b", "", "last"}},
        {std::string(10, 'x') + "\nok\n", {std::string(10, 'x'), "ok"}},
        {std::string(11, 'y') + "\nok\n", {"!", "ok"}},
        {std::string(200000, 'z') + "\nafter\n", {"!", "after"}},
        {std::string(200000, 'z'), {"!"}},
        {"{\"x\":\"" + std::string(200000, 'z') + "\",\"id\":4}\r\nafter\n", {"!4", "after"}},
        {"{\"id\":5,\"x\":\"yyyyyy\"}\n{\"id\":6}\n", {"!5", "{\"id\":6}"}},
        {"{\"x\":1,\"id\":7}", {"!7"}},
        {"{\"id\":8888}\n", {"!8888"}},  // one byte over: held whole, then dropped
    };
    for (const Case& c : cases) {
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        // The long inputs do not fit into a pipe's buffer, so writing them from the reading thread
        // would block for good.
        std::thread writer([&] {
            size_t off = 0;
            while (off < c.input.size()) {
                ssize_t n = write(p[1], c.input.data() + off, c.input.size() - off);
                if (n <= 0) break;
                off += static_cast<size_t>(n);
            }
            // Closing the write end is what lets next() report End.
            close(p[1]);
        });
        InputLines reader(p[0], 10);
        std::vector<std::string> got;
        std::string line;
        for (;;) {
            auto s = reader.next(line);
            if (s == InputLines::Status::End) break;
            if (s != InputLines::Status::Dropped) {
                got.push_back(line);
                continue;
            }
            // Asked right after Dropped, while it still concerns that line; no readable id gives
            // just "!".
            auto id = reader.dropped_id();
            got.push_back("!" + (id ? std::to_string(*id) : std::string()));
        }
        writer.join();
        close(p[0]);
        EXPECT_EQ(got, c.lines) << c.input.substr(0, 20);
    }
}

// Without the option, or with true, writes and commands ask and reads do not. "never" and false
// ask for nothing, "always" asks even for grep, and a list asks for just the tools it names. A
// value that cannot be understood, such as null, "sometimes" or a list holding a number, falls to
// asking, so a typing error does not switch approvals off.
TEST(ApprovalsTest, TheHitlOptionMapsToAPolicy) {
    struct Case {
        json input;
        const char* tool;
        bool asks;
    } cases[] = {
        {json::object(), "write_file", true},      {json::object(), "edit_file", true},
        {json::object(), "run_command", true},     {json::object(), "read_file", false},
        {{{"hitl", "never"}}, "run_command", false}, {{{"hitl", false}}, "write_file", false},
        {{{"hitl", true}}, "grep", false},          {{{"hitl", "always"}}, "grep", true},
        {{{"hitl", {{"ask", {"grep"}}}}}, "grep", true}, {{{"hitl", {{"ask", {"grep"}}}}}, "write_file", false},
        {{{"hitl", {{"ask", {1}}}}}, "ls", true},   {{{"hitl", nullptr}}, "ls", true},
        {{{"hitl", "sometimes"}}, "ls", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Approvals::from_option(c.input).needs_approval(c.tool), c.asks) << c.input.dump() << " " << c.tool;
}

}  // namespace
