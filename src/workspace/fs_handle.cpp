#include "workspace/fs_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <vector>

namespace vantorelle::workspace {

namespace {

std::atomic<bool> g_force_walk{false};
std::atomic<bool> g_openat2_missing{false};

int escape_or(int err) { return (err == ELOOP || err == EXDEV) ? kEscapedRoot : err; }

// Splits "a/b/c" into its components. Empty, "." and ".." components cannot come from a
// canonical path, so they are refused as an attempt to leave the folder.
bool split_components(std::string_view rel, std::vector<std::string>& out) {
    std::size_t start = 0;
    while (start <= rel.size()) {
        const std::size_t slash = rel.find('/', start);
        const std::size_t end = slash == std::string_view::npos ? rel.size() : slash;
        std::string_view part = rel.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") return false;
        out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

FsResult<Fd> openat2_beneath(int dir, std::string_view rel, int flags, mode_t mode) {
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    how.mode = creates ? mode : 0;  // openat2 refuses a mode it would not use
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const std::string path = rel.empty() ? std::string(".") : std::string(rel);
    // EAGAIN: a concurrent rename made the kernel unsure the walk stayed beneath; try again.
    for (int attempt = 0; attempt < 64; ++attempt) {
        long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
        if (fd >= 0) return Fd(static_cast<int>(fd));
        if (errno == EINTR || errno == EAGAIN) continue;
        return Err{errno};
    }
    return Err{EAGAIN};
}

// Opens one component of a folder without following a link there.
FsResult<Fd> open_component(int dir, const std::string& name, int flags, mode_t mode) {
    int fd;
    do fd = ::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // With O_PATH | O_DIRECTORY a link fails as "not a folder"; tell the two apart.
        struct stat st {};
        if (err == ENOTDIR && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return Err{kEscapedRoot};
        return Err{escape_or(err)};
    }
    Fd out(fd);
    if (flags & O_PATH) {
        // O_PATH | O_NOFOLLOW hands out the link itself rather than failing.
        struct stat st {};
        if (::fstat(out.get(), &st) != 0) return Err{errno};
        if (S_ISLNK(st.st_mode)) return Err{kEscapedRoot};
    }
    return out;
}

FsResult<Fd> walk_beneath(int dir, std::string_view rel, int flags, mode_t mode) {
    if (rel.empty()) return open_component(dir, ".", flags, mode);
    std::vector<std::string> parts;
    if (!split_components(rel, parts)) return Err{kEscapedRoot};
    Fd current;
    int at = dir;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto next = open_component(at, parts[i], O_PATH | O_DIRECTORY, 0);
        if (!next) return Err{next.error()};
        current = std::move(next).value();
        at = current.get();
    }
    return open_component(at, parts.back(), flags, mode);
}

}  // namespace


void force_component_walk(bool on) { g_force_walk.store(on); }

FsResult<Fd> open_root(const std::filesystem::path& root) {
    int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Err{escape_or(errno)};
    return Fd(fd);
}

FsResult<Fd> open_beneath(int dir, std::string_view rel, int flags, mode_t mode) {
    if (rel.find('\0') != std::string_view::npos) return Err{EINVAL};
    if (!g_force_walk.load() && !g_openat2_missing.load()) {
        auto fd = openat2_beneath(dir, rel, flags, mode);
        if (fd.ok()) return fd;
        if (fd.error() != ENOSYS) return Err{escape_or(fd.error())};
        g_openat2_missing.store(true);
    }
    return walk_beneath(dir, rel, flags, mode);
}

FsResult<Fd> open_dirs_creating(int dir, std::string_view rel) {
    auto current = open_beneath(dir, "", O_PATH | O_DIRECTORY);
    if (!current) return current;
    if (rel.empty()) return current;
    std::vector<std::string> parts;
    if (!split_components(rel, parts)) return Err{kEscapedRoot};
    Fd at = std::move(current).value();
    for (const std::string& part : parts) {
        auto next = open_beneath(at.get(), part, O_PATH | O_DIRECTORY);
        if (!next && next.error() == ENOENT) {
            if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return Err{errno};
            next = open_beneath(at.get(), part, O_PATH | O_DIRECTORY);
        }
        if (!next) return Err{next.error()};
        at = std::move(next).value();
    }
    return at;
}

namespace {

FsResult<ParentHandle> open_parent(int dir, std::string_view rel, bool create) {
    if (rel.empty()) return Err{EINVAL};
    const std::size_t slash = rel.rfind('/');
    const std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
    const std::string_view name = slash == std::string_view::npos ? rel : rel.substr(slash + 1);
    if (name.empty() || name == "." || name == "..") return Err{kEscapedRoot};
    auto folder = create ? open_dirs_creating(dir, parent) : open_beneath(dir, parent, O_PATH | O_DIRECTORY);
    if (!folder) return Err{folder.error()};
    return ParentHandle{std::move(folder).value(), std::string(name)};
}

}  // namespace

FsResult<ParentHandle> open_parent_beneath(int dir, std::string_view rel) { return open_parent(dir, rel, false); }
FsResult<ParentHandle> open_parent_creating(int dir, std::string_view rel) { return open_parent(dir, rel, true); }

FsResult<void> remove_tree_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{errno};
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0) return Err{errno};
        return {};
    }
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Err{escape_or(errno)};
    DIR* listing = ::fdopendir(fd);
    if (!listing) {
        const int err = errno;
        ::close(fd);
        return Err{err};
    }
    // Names first, removal after: the listing is not disturbed by the removals.
    std::vector<std::string> children;
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view child = entry->d_name;
        if (child != "." && child != "..") children.emplace_back(child);
    }
    const int list_err = errno;
    int first_error = list_err;
    for (const std::string& child : children) {
        auto removed = remove_tree_at(::dirfd(listing), child);
        if (!removed && removed.error() != ENOENT && first_error == 0) first_error = removed.error();
    }
    ::closedir(listing);
    if (first_error != 0) return Err{first_error};
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return Err{errno};
    return {};
}

}  // namespace vantorelle::workspace
