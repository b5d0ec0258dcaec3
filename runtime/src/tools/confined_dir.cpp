/*
 * Opens, reads, writes and lists files below one root folder, starting each access from a
 * descriptor held on that folder. The methods pass relative paths to open_beneath, which checks
 * the text of the path, then has the kernel resolve it with openat2, or uses walk_open where that
 * call does not exist. Further steps, such as creating a folder, replacing a file or reading
 * entries, work relative to the descriptor it returns and not on a full path, so a folder swapped
 * in the meantime does not redirect them. Failures come back as text for the caller.
 */
#include "tools/confined_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/atomic_write.h"

namespace vantorelle::runtime {

// Judges the text alone and touches no file. The empty path passes and stands for the root itself;
// write_file refuses it separately.
std::string check_relative_path(const std::string& rel) {
    if (rel.empty()) return {};
    if (rel.find('\0') != std::string::npos) return "the path holds a NUL character";
    if (rel.front() == '/') return fmt::format("{}: absolute paths are outside the thread's folder", rel);
    size_t start = 0;
    while (start <= rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        // Compares whole components, so "a/../b" is refused while "a..b" and "..." pass. A ".." is
        // refused even where it would stay inside, as in "a/../b".
        if (rel.compare(start, end - start, "..") == 0)
            return fmt::format("{}: \"..\" leads outside the thread's folder", rel);
        start = end + 1;
    }
    return {};
}

static std::string sys_text(const std::string& rel, int err) {
    // EXDEV is what RESOLVE_BENEATH gives for an escape, and ELOOP what a refused link gives;
    // their system texts would tell the user nothing about the folder limit.
    if (err == EXDEV || err == ELOOP)
        return fmt::format("{}: the path leads outside the thread's folder", rel);
    return fmt::format("{}: {}", rel.empty() ? "." : rel, std::strerror(err));
}

Result<ConfinedDir, std::string> ConfinedDir::open(const std::string& root) {
    // O_PATH gives a handle that serves only as a starting point for lookups, without needing read
    // permission on the folder. Links in `root` itself are followed; the confinement begins below
    // it.
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err{fmt::format("{}: {}", root, std::strerror(errno))};
    ConfinedDir d;
    d.m_root = root;
    d.m_fd = UniqueFd(fd);
    return d;
}

static int openat2_call(int dirfd, const char* path, int flags, unsigned mode, ConfinedDir::Links links) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags);
    // openat2 fails with EINVAL when a mode is given without O_CREAT, unlike open, which ignores
    // it.
    how.mode = (flags & O_CREAT) ? mode : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (links == ConfinedDir::Links::Refuse ? RESOLVE_NO_SYMLINKS : 0);
    return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// Component walk without links, for kernels without openat2.
static int walk_open(int root, const std::string& rel, int flags, unsigned mode) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start < rel.size()) {
        size_t end = rel.find('/', start);
        if (end == std::string::npos) end = rel.size();
        std::string part = rel.substr(start, end - start);
        // Empty and "." parts are dropped, so "a//./b" becomes "a", "b". A ".." is not handled
        // here: open_beneath has refused it before.
        if (!part.empty() && part != ".") parts.push_back(part);
        start = end + 1;
    }
    // Works on a duplicate because each step closes the handle it came from, and the root's own
    // descriptor must stay open.
    int cur = ::dup(root);
    if (cur < 0) return -1;
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        // close may overwrite errno, so the error of the open is kept aside; the same is done
        // after the last component.
        int saved = errno;
        ::close(cur);
        if (next < 0) {
            // With these flags a symlink in the middle of the path fails with ENOTDIR. Passing it
            // on as EXDEV makes sys_text report a path that leads outside.
            errno = saved == ENOTDIR ? EXDEV : saved;
            return -1;
        }
        cur = next;
    }
    // Only the last component gets the caller's flags and mode. No parts are left for "" or ".",
    // and then the root itself is opened.
    int fd = parts.empty() ? ::openat(cur, ".", flags) : ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW, mode);
    int saved = errno;
    ::close(cur);
    errno = saved;
    return fd;
}

Result<UniqueFd, std::string> ConfinedDir::open_beneath(const std::string& rel, int flags, unsigned mode,
                                                       Links links) const {
    if (std::string refusal = check_relative_path(rel); !refusal.empty()) return Err{refusal};
    const char* p = rel.empty() ? "." : rel.c_str();
    flags |= O_CLOEXEC;
    int fd = openat2_call(m_fd.get(), p, flags, mode, links);
    // Only a missing system call leads to the fallback. Any other error, EXDEV for instance, is
    // the kernel's answer about this path and is reported as it is.
    if (fd < 0 && errno == ENOSYS) fd = walk_open(m_fd.get(), rel, flags, mode);
    if (fd < 0) return Err{sys_text(rel, errno)};
    return UniqueFd(fd);
}

Result<std::string, std::string> ConfinedDir::read_file(const std::string& rel, size_t cap, bool& truncated) const {
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one; both kinds are then turned away by the
    // type check on the open descriptor.
    UniqueFd fd = TRY(open_beneath(rel, O_RDONLY | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (fstat(fd.get(), &st) != 0) return Err{sys_text(rel, errno)};
    if (S_ISDIR(st.st_mode)) return Err{fmt::format("{}: is a folder", rel)};
    if (!S_ISREG(st.st_mode)) return Err{fmt::format("{}: not a regular file", rel)};
    std::string out;
    truncated = false;
    char buf[65536];
    // Reads up to the cap plus one byte, so a larger file is told apart without reading it all.
    while (out.size() <= cap) {
        // With a cap of 10 and a file of 12 bytes, 11 are read, the result is cut back to 10 and
        // truncated is set; a file of exactly 10 ends the loop at end of file with truncated
        // false.
        ssize_t n = ::read(fd.get(), buf, std::min(sizeof buf, cap + 1 - out.size()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err{sys_text(rel, errno)};
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    if (out.size() > cap) {
        out.resize(cap);
        truncated = true;
    }
    return out;
}

// For "a/b/c.txt" the loop makes sure of "a", then "a/b"; after that the parent "a/b" is opened
// once and both the type check and the replacement of "c.txt" go through that handle.
Result<void, std::string> ConfinedDir::write_file(const std::string& rel, const std::string& data) const {
    if (rel.empty()) return Err{std::string("a file path is needed")};
    if (std::string refusal = check_relative_path(rel); !refusal.empty()) return Err{refusal};
    size_t cut = rel.rfind('/');
    std::string parent = cut == std::string::npos ? std::string() : rel.substr(0, cut);
    std::string name = cut == std::string::npos ? rel : rel.substr(cut + 1);
    // Catches paths such as "a/" or "a/.", whose last component names a folder.
    if (name.empty() || name == "." || name == "..") return Err{fmt::format("{}: not a file name", rel)};
    // Parent folders, each created then opened beneath the root.
    size_t slash = 0;
    while ((slash = rel.find('/', slash)) != std::string::npos) {
        std::string folder = rel.substr(0, slash);
        ++slash;
        if (folder.empty()) continue;
        if (open_beneath(folder, O_PATH | O_DIRECTORY)) continue;
        size_t up = folder.rfind('/');
        std::string base = up == std::string::npos ? std::string() : folder.substr(0, up);
        std::string leaf = up == std::string::npos ? folder : folder.substr(up + 1);
        UniqueFd base_fd = TRY(open_beneath(base, O_PATH | O_DIRECTORY));
        // EEXIST is let through because someone else may have created the folder since the failed
        // open. If what exists is not a usable folder, the next open beneath the root fails and
        // reports it.
        if (::mkdirat(base_fd.get(), leaf.c_str(), 0755) != 0 && errno != EEXIST) return Err{sys_text(folder, errno)};
    }
    UniqueFd dir = TRY(open_beneath(parent, O_PATH | O_DIRECTORY));
    // Only a regular file is replaced: a FIFO, device, socket, folder or link in its place is refused.
    struct stat st {};
    // A failed lookup, normally because the file does not exist yet, is not an error here; the
    // write that follows reports a real problem.
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode))
            return Err{fmt::format("{}: is a symbolic link; write to the file it points to", rel)};
        if (S_ISDIR(st.st_mode)) return Err{fmt::format("{}: is a folder", rel)};
        if (!S_ISREG(st.st_mode)) return Err{fmt::format("{}: not a regular file", rel)};
    }
    // The whole new content appears at once: a temp file beside it, flushed, renamed over it.
    std::string temp = fmt::format(".{}.vantorelle-{}.tmp", name, ::getpid());
    auto written = atomic_write_at(dir.get(), name, data, temp, NewFileMode::Shared);
    if (!written) return Err{fmt::format("{}: {}", rel, written.error().message())};
    return {};
}

static Result<std::vector<DirEntry>, std::string> read_dir(int dirfd, const std::string& prefix) {
    // Opens the folder anew because fdopendir takes over its descriptor and closedir closes it,
    // while `dirfd` stays with the caller.
    int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Err{sys_text(prefix, errno)};
    DIR* dir = fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return Err{sys_text(prefix, errno)};
    }
    std::vector<DirEntry> out;
    while (dirent* e = readdir(dir)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        // Links are described themselves and not their targets, so a link to a folder has is_dir
        // false and size 0. An entry that cannot be examined, such as one deleted since readdir,
        // is left out.
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        DirEntry entry;
        entry.path = prefix.empty() ? name : prefix + "/" + name;
        entry.is_dir = S_ISDIR(st.st_mode);
        entry.size = S_ISREG(st.st_mode) ? st.st_size : 0;
        out.push_back(std::move(entry));
    }
    closedir(dir);
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
    return out;
}

Result<std::vector<DirEntry>, std::string> ConfinedDir::list(const std::string& rel) const {
    UniqueFd fd = TRY(open_beneath(rel, O_RDONLY | O_DIRECTORY));
    // Brings "." and "src/" to "" and "src", so that entries read "main.c" and "src/main.c",
    // without "./" or a doubled slash.
    std::string prefix = rel == "." ? std::string() : rel;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    return read_dir(fd.get(), prefix);
}

Result<std::vector<DirEntry>, std::string> ConfinedDir::walk(const std::string& rel, size_t max) const {
    std::vector<DirEntry> out;
    std::string prefix = rel == "." ? std::string() : rel;
    while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
    // Tried once up front so that a missing or unreadable starting folder is an error; folders
    // that fail later in the walk are skipped.
    TRY(open_beneath(prefix, O_RDONLY | O_DIRECTORY));
    // Folders still to read, by path: each is opened when its turn comes, so the walk holds one
    // folder open at a time however deep or wide the tree is. Links are never followed.
    std::vector<std::string> pending{prefix};
    while (!pending.empty() && out.size() < max) {
        // Takes the folder added last, so the walk goes deep before wide. When `max` stops it,
        // which entries are in the result depends on this order; the sort comes afterwards.
        std::string path = std::move(pending.back());
        pending.pop_back();
        auto fd = open_beneath(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW, 0, Links::Refuse);
        if (!fd) continue;
        auto entries = read_dir(fd->get(), path);
        if (!entries) continue;
        for (DirEntry& e : *entries) {
            if (out.size() >= max) break;
            std::string name = e.path.substr(path.empty() ? 0 : path.size() + 1);
            // A ".git" folder is listed but not entered. The path is copied into `pending` before
            // the next line moves the entry away.
            if (e.is_dir && name != ".git") pending.push_back(e.path);
            out.push_back(std::move(e));
        }
    }
    std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.path < b.path; });
    return out;
}

}  // namespace vantorelle::runtime
