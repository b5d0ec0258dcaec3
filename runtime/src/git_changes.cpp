/*
 * Summarizes the uncommitted changes of the git repository around a folder as JSON, by running git
 * several times and parsing what it prints. The first command finds the repository's top folder;
 * if it fails, the answer is an empty summary. Later commands supply the branch, the line counts
 * of tracked files and the list of untracked ones, and a failure there leaves its part empty or at
 * zero.
 */
#include "git_changes.h"

#include "platform/process.h"

#include <unistd.h>

#include <cstring>
#include <sstream>
#include <vector>

extern char** environ;

namespace vantorelle::runtime {

namespace {

// Runs git with `args` in `cwd`; answers its exit code and standard output (capped at 8 MiB).
int run_git(const std::string& cwd, const std::vector<std::string>& args, std::string& out) {
    // Repository configuration must not run programs of its own choosing while we read.
    std::vector<std::string> full = {"git", "-c", "core.fsmonitor=false", "-c", "diff.external=",
                                     "-c", "core.pager=cat", "--no-pager"};
    full.insert(full.end(), args.begin(), args.end());
    platform::SpawnOptions spawn;
    spawn.argv = std::move(full);
    spawn.cwd = cwd;
    spawn.stdin_stream = platform::ChildStream::null();
    spawn.stdout_stream = platform::ChildStream::pipe();
    spawn.stderr_stream = platform::ChildStream::null();
    std::vector<std::string> env;
    // Inherited GIT_ variables such as GIT_DIR could point git at another repository than the one
    // around cwd, so they are dropped before the two settings below are added.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "GIT_", 4) != 0) env.emplace_back(*e);
    env.emplace_back("GIT_TERMINAL_PROMPT=0");
    // Keeps git from taking optional locks, such as for refreshing the index, which could get in
    // the way of a git command the user runs at the same time.
    env.emplace_back("GIT_OPTIONAL_LOCKS=0");
    spawn.environment = std::move(env);
    auto child = platform::spawn_process(spawn);
    if (!child) return -1;
    const int out_fd = child->stdout_fd.get();
    char buf[65536];
    for (;;) {
        ssize_t n = read(out_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Past the cap the output is still read but thrown away; if reading stopped, git could
        // block on a full pipe and the wait below would not return. The last piece kept may pass
        // the cap by less than one buffer.
        if (out.size() < 8 * 1024 * 1024) out.append(buf, static_cast<size_t>(n));
    }
    child->stdout_fd.reset();
    auto exit = platform::wait_process(child->pid);
    // Death by a signal counts as failure, like a process that could not be started.
    return exit && exit->signal == 0 ? exit->code : -1;
}

std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

json git_changes(const std::string& cwd) {
    json empty = {{"repositories", json::array()},
                  {"totalStats", {{"filesChanged", 0}, {"insertions", 0}, {"deletions", 0}, {"reposWithChanges", 0}}},
                  {"base", nullptr}};
    std::string top;
    if (run_git(cwd, {"rev-parse", "--show-toplevel"}, top) != 0) return empty;
    top = trim(top);
    std::string branch;
    if (run_git(cwd, {"rev-parse", "--abbrev-ref", "HEAD"}, branch) != 0) branch.clear();
    branch = trim(branch);
    std::string head;
    // HEAD does not resolve in a repository without commits. The diff then compares the index with
    // nothing, so staged files count as added.
    bool has_head = run_git(cwd, {"rev-parse", "--verify", "--quiet", "HEAD"}, head) == 0;
    std::string numstat;
    std::vector<std::string> diff = {"diff", "--numstat", "--no-ext-diff", "--no-textconv", "--no-renames"};
    if (has_head) diff.push_back("HEAD");
    else diff.push_back("--cached");
    run_git(cwd, diff, numstat);
    int64_t files = 0, ins = 0, del = 0;
    std::istringstream lines(numstat);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        ++files;
        std::istringstream f(line);
        std::string a, d;
        // A line "12 3 src/a.c" adds 12 insertions and 3 deletions. Binary files show "-" in both
        // columns and count as a changed file without lines. With renames off, a moved file counts
        // twice, once deleted and once added.
        f >> a >> d;
        if (a != "-") ins += std::atoll(a.c_str());
        if (d != "-") del += std::atoll(d.c_str());
    }
    std::string untracked;
    run_git(cwd, {"ls-files", "--others", "--exclude-standard", "-z"}, untracked);
    // With -z each path ends in a null byte, so counting those counts files even when a name
    // contains a newline. Their lines are not added to the insertions.
    for (char c : untracked)
        if (c == '\0') ++files;
    // "/home/me/app" gives "app". Without a slash, rfind's npos plus 1 wraps to 0 and the whole
    // text is kept.
    std::string name = top.substr(top.rfind('/') + 1);
    json stats = {{"filesChanged", files}, {"insertions", ins}, {"deletions", del}};
    return {{"repositories", json::array({{{"repo", top}, {"slug", name}, {"branch", branch.empty() ? json(nullptr) : json(branch)}, {"stats", stats}}})},
            {"totalStats", {{"filesChanged", files}, {"insertions", ins}, {"deletions", del}, {"reposWithChanges", files > 0 ? 1 : 0}}},
            {"base", {{"type", "working_tree"}, {"baseBranch", branch.empty() ? json(nullptr) : json(branch)}}}};
}

}  // namespace vantorelle::runtime
