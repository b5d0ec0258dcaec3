/*
 * Gathers the uncommitted changes of the repository around a folder into one JSON answer by
 * running git several times. Two listings give the counts and statuses of tracked files, a third
 * run streams the patch through PatchReader, and untracked files, which git diff leaves out, are
 * read here and written as added files. Both sources feed one DiffBuilder, tracked files first, so
 * they share its size limit. If git cannot find a repository, the answer has the same shape but is
 * empty.
 */
#include "tools/git_changes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/process.h"
#include "tools/confined_dir.h"
#include "tools/git_diff_reader.h"

extern char** environ;

namespace vantorelle::runtime {

namespace {

// The empty tree: the base of a repository without commits.
constexpr const char* kEmptyTree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";
// Bounds the text kept from one git run when it is collected in a string.
constexpr size_t kMaxListing = 16 * 1024 * 1024;
// Reading of an untracked file stops once this many bytes are seen, so the line count of a larger
// file covers only the part read.
constexpr size_t kCountLimit = 64 * 1024 * 1024;
// A NUL byte within this many leading bytes makes an untracked file binary.
constexpr size_t kBinarySniff = 8000;

using OutputFn = std::function<void(std::string_view)>;

// Runs git with `args` in `cwd`, its standard output fed to `on_output`; answers its exit code, or
// -1 when it could not run or ended by a signal.
int run_git(const std::string& cwd, const std::vector<std::string>& args, const OutputFn& on_output) {
    // Repository configuration must not run programs of its own choosing while we read.
    platform::SpawnOptions spawn;
    // The -c settings have to precede the subcommand, which arrives in `args`. With
    // core.quotePath=false, names with non-ASCII letters come out as they are and not as quoted
    // octal escapes.
    spawn.argv = {"git", "-c", "core.fsmonitor=false", "-c", "diff.external=", "-c", "core.pager=cat",
                  "-c", "core.quotePath=false", "--no-pager"};
    spawn.argv.insert(spawn.argv.end(), args.begin(), args.end());
    spawn.cwd = cwd;
    spawn.stdin_stream = platform::ChildStream::null();
    spawn.stdout_stream = platform::ChildStream::pipe();
    spawn.stderr_stream = platform::ChildStream::null();
    std::vector<std::string> env;
    // Inherited GIT_ variables such as GIT_DIR or GIT_INDEX_FILE could point git at another
    // repository than the one in `cwd`. The two set below are added after this filter, so they
    // survive it.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "GIT_", 4) != 0) env.emplace_back(*e);
    env.emplace_back("GIT_TERMINAL_PROMPT=0");
    env.emplace_back("GIT_OPTIONAL_LOCKS=0");
    spawn.environment = std::move(env);
    auto child = platform::spawn_process(spawn);
    if (!child) return -1;
    char buf[65536];
    for (;;) {
        // The output is read to its end before the wait: git would block on a full pipe and never
        // exit if nobody read it.
        ssize_t n = read(child->stdout_fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        on_output(std::string_view(buf, static_cast<size_t>(n)));
    }
    child->stdout_fd.reset();
    auto exit = platform::wait_process(child->pid);
    return exit && exit->signal == 0 ? exit->code : -1;
}

int run_git(const std::string& cwd, const std::vector<std::string>& args, std::string& out) {
    return run_git(cwd, args, [&](std::string_view chunk) {
        // Past the limit the text is dropped but still read, so git can finish and its exit code
        // stays meaningful.
        if (out.size() < kMaxListing) out.append(chunk.substr(0, kMaxListing - out.size()));
    });
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// An untracked file as git would show it added: its diff part and its counts.
void add_untracked(const ConfinedDir& top, const std::string& path, FileChange& change, DiffBuilder& diff) {
    std::string header = fmt::format("diff --git a/{0} b/{0}\n", path);
    // O_PATH with O_NOFOLLOW gives a handle on a link itself, which fstat can describe and
    // readlinkat can read through an empty path. It also opens a FIFO without waiting.
    auto fd = top.open_beneath(path, O_PATH | O_NOFOLLOW);
    struct stat st {};
    if (!fd || fstat(fd->get(), &st) != 0) return;
    std::string body;
    if (S_ISLNK(st.st_mode)) {
        char target[4096];
        ssize_t n = readlinkat(fd->get(), "", target, sizeof target);
        if (n < 0) return;
        header += "new file mode 120000\n";
        body = std::string(target, static_cast<size_t>(n));
    } else if (S_ISREG(st.st_mode)) {
        header += (st.st_mode & S_IXUSR) ? "new file mode 100755\n" : "new file mode 100644\n";
        // The first handle cannot be read from, so the path is opened again. It may have changed
        // since, hence O_NOFOLLOW against a link and O_NONBLOCK against a FIFO.
        auto file = top.open_beneath(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
        if (!file) return;
        char buf[65536];
        size_t total = 0;
        bool binary = false;
        int64_t lines = 0;
        bool last_newline = true;
        for (;;) {
            ssize_t n = read(file->get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            std::string_view chunk(buf, static_cast<size_t>(n));
            if (total < kBinarySniff && chunk.substr(0, kBinarySniff - total).find('\0') != std::string_view::npos)
                binary = true;
            for (char c : chunk) lines += c == '\n';
            last_newline = chunk.back() == '\n';
            // Keeps one byte more than the limit, which later tells a file that was cut from one
            // that just fits. Counting goes on after the body is full.
            if (body.size() <= kMaxFileDiff) body.append(chunk.substr(0, kMaxFileDiff + 1 - body.size()));
            total += chunk.size();
            if (binary || total >= kCountLimit) break;
        }
        // Counts a last line without a newline: "a\nb" holds one newline but two lines.
        if (total > 0 && !last_newline) ++lines;
        if (binary) {
            change.binary = true;
            diff.add_file(header + fmt::format("Binary files /dev/null and b/{} differ\n", path), header.size());
            return;
        }
        change.additions = lines;
        // An empty file has no hunk in git's format either, just the header.
        if (total == 0) {
            diff.add_file(header, header.size());
            return;
        }
    } else {
        return;
    }
    if (change.additions == 0) change.additions = 1;  // a link's target is one line
    std::string section = header + fmt::format("--- /dev/null\n+++ b/{}\n", path);
    size_t header_end = section.size();
    // Git leaves out a count of 1, so one line gives "+1" and three give "+1,3". The count is that
    // of all lines counted, even if the body below is cut.
    section += change.additions == 1 ? "@@ -0,0 +1 @@\n" : fmt::format("@@ -0,0 +1,{} @@\n", change.additions);
    bool cut = body.size() > kMaxFileDiff;
    if (cut) body.resize(kMaxFileDiff);
    size_t start = 0;
    // The body "a\nb" becomes "+a", "+b" and the marker for the missing newline. A body ending in
    // a newline leaves the loop by its condition and gets no marker, and neither does a cut one,
    // whose end is not the end of the file.
    while (start < body.size()) {
        size_t end = body.find('\n', start);
        bool last = end == std::string::npos;
        section += '+';
        section.append(body, start, last ? std::string::npos : end - start);
        section += '\n';
        if (last) {
            if (!cut) section += "\\ No newline at end of file\n";
            break;
        }
        start = end + 1;
    }
    if (cut) section += kDiffCut;
    diff.add_file(std::move(section), header_end);
}

}  // namespace

json git_changes(const std::string& cwd) {
    json empty = {{"repositories", json::array()},
                  {"totalStats", {{"filesChanged", 0}, {"insertions", 0}, {"deletions", 0}, {"reposWithChanges", 0}}},
                  {"base", nullptr}};
    std::string top;
    if (run_git(cwd, {"rev-parse", "--show-toplevel"}, top) != 0) return empty;
    top = trim(top);
    if (top.empty()) return empty;
    std::string branch;
    // Output of a failed call is discarded, as in a repository without commits, where HEAD names
    // nothing yet; the branch is then null in the answer.
    if (run_git(top, {"rev-parse", "--abbrev-ref", "HEAD"}, branch) != 0) branch.clear();
    branch = trim(branch);
    if (branch == "HEAD") branch.clear();  // detached
    std::string head;
    bool has_head = run_git(top, {"rev-parse", "--verify", "--quiet", "HEAD"}, head) == 0;
    const std::string base = has_head ? "HEAD" : kEmptyTree;
    // Without rename detection a moved file appears as one deletion and one addition.
    // read_file_changes relies on this: with renames on, the -z records would carry two paths and
    // its pairs would shift.
    const std::vector<std::string> diff_flags = {"--no-renames", "--no-ext-diff", "--no-textconv", "--no-color"};

    // Builds for example `diff --no-renames ... --numstat -z HEAD --`. The closing "--" makes git
    // take the base as a revision even if a file has the same name. Comparing with HEAD covers
    // staged and unstaged changes alike.
    auto with = [&](std::vector<std::string> args) {
        args.insert(args.begin(), "diff");
        args.insert(args.begin() + 1, diff_flags.begin(), diff_flags.end());
        args.push_back(base);
        args.push_back("--");
        return args;
    };
    std::string numstat, name_status;
    run_git(top, with({"--numstat", "-z"}), numstat);
    run_git(top, with({"--name-status", "-z"}), name_status);

    std::vector<FileChange> files = read_file_changes(numstat, name_status);

    DiffBuilder diff;
    PatchReader patch(diff);
    run_git(top, with({}), [&](std::string_view chunk) { patch.feed(chunk); });
    // Has to come before untracked files are added: the last tracked file is still held in the
    // reader until then.
    patch.finish();

    std::string untracked;
    run_git(top, {"ls-files", "--others", "--exclude-standard", "-z"}, untracked);
    auto dir = ConfinedDir::open(top);
    size_t read_count = 0;
    for (const std::string& path : split_nul(untracked)) {
        if (path.empty() || path.back() == '/') continue;  // a nested repository
        FileChange c;
        c.path = path;
        c.status = 'A';
        // The counter runs from 0, so files 0 to 1999 are read when kMaxUntrackedRead is 2000;
        // later ones are listed as added with zero counts.
        if (dir && read_count++ < kMaxUntrackedRead) add_untracked(*dir, path, c, diff);
        files.push_back(std::move(c));
    }

    int64_t ins = 0, del = 0;
    json list = json::array();
    for (const FileChange& c : files) {
        ins += c.additions;
        del += c.deletions;
        list.push_back(c.to_json());
    }
    int64_t count = static_cast<int64_t>(files.size());
    // The last component of the path: "/srv/app" gives "app". Without a slash, npos + 1 wraps to 0
    // and the whole text is used.
    std::string slug = top.substr(top.rfind('/') + 1);
    json branch_value = branch.empty() ? json(nullptr) : json(branch);
    json stats = {{"filesChanged", count}, {"insertions", ins}, {"deletions", del}};
    json repo = {{"repo", top}, {"slug", slug}, {"branch", branch_value}, {"stats", stats}, {"numstat", list},
                 {"diff", diff.take()}};
    return {{"repositories", json::array({repo})},
            {"totalStats", {{"filesChanged", count}, {"insertions", ins}, {"deletions", del},
                            {"reposWithChanges", count > 0 ? 1 : 0}}},
            {"base", {{"type", "working_tree"}, {"baseBranch", branch_value}}}};
}

}  // namespace vantorelle::runtime
