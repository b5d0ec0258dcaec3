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

namespace {

// One folder on the way down a removal: its name in the folder above, its identity, and the
// names listed in it that are still to be removed.
struct RemovalLevel {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> pending;
    std::size_t next = 0;
    int first_error = 0;
};

// The names in the folder `dir` (an O_RDONLY handle), "." and ".." left out. Reads through a
// copy of the handle, so `dir` stays open and unmoved.
FsResult<std::vector<std::string>> list_names(int dir) {
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return Err{errno};
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        const int err = errno;
        ::close(copy);
        return Err{err};
    }
    ::rewinddir(listing);
    std::vector<std::string> names;
    errno = 0;
    while (dirent* entry = ::readdir(listing)) {
        const std::string_view child = entry->d_name;
        if (child != "." && child != "..") names.emplace_back(child);
        errno = 0;
    }
    const int err = errno;
    ::closedir(listing);
    if (err != 0) return Err{err};
    return names;
}

// Opens the folder `name` in `dir` for listing, never through a link, with its identity.
FsResult<Fd> open_folder_for_removal(int dir, const std::string& name, RemovalLevel& level) {
    int fd;
    do fd = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err{escape_or(errno)};
    Fd out(fd);
    struct stat st {};
    if (::fstat(out.get(), &st) != 0) return Err{errno};
    level.name = name;
    level.dev = st.st_dev;
    level.ino = st.st_ino;
    auto names = list_names(out.get());
    if (!names) return Err{names.error()};
    level.pending = std::move(names).value();
    return out;
}

void note_error(RemovalLevel& level, int err) {
    if (err != 0 && err != ENOENT && level.first_error == 0) level.first_error = err;
}

}  // namespace

FsResult<void> remove_tree_at(int dir, const std::string& name) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{errno};
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) != 0) return Err{errno};
        return {};
    }
    // Depth first without recursion, holding the handle of the folder being emptied and no
    // other: the way back up is "..", taken only when it leads to the very folder that was
    // come down from (a folder moved elsewhere meanwhile ends the removal rather than letting
    // it continue wherever ".." now leads). The names still to visit are kept per level, so each
    // folder is listed once.
    std::vector<RemovalLevel> levels(1);
    Fd current = TRY(open_folder_for_removal(dir, name, levels.back()));
    for (;;) {
        RemovalLevel& level = levels.back();
        if (level.next < level.pending.size()) {
            const std::string& child = level.pending[level.next++];
            struct stat child_st {};
            if (::fstatat(current.get(), child.c_str(), &child_st, AT_SYMLINK_NOFOLLOW) != 0) {
                note_error(level, errno);
                continue;
            }
            if (!S_ISDIR(child_st.st_mode)) {
                if (::unlinkat(current.get(), child.c_str(), 0) != 0) note_error(level, errno);
                continue;
            }
            RemovalLevel below;
            auto opened = open_folder_for_removal(current.get(), child, below);
            if (!opened) {
                if (opened.error() == kEscapedRoot) return Err{kEscapedRoot};
                note_error(level, opened.error());
                continue;
            }
            levels.push_back(std::move(below));
            current = std::move(opened).value();
            continue;
        }
        // This folder's entries are done with; remove it from the one above.
        if (levels.size() == 1) {
            current = Fd();
            if (level.first_error != 0) return Err{level.first_error};
            if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return Err{errno};
            return {};
        }
        RemovalLevel done = std::move(levels.back());
        levels.pop_back();
        RemovalLevel& above = levels.back();
        int fd;
        do fd = ::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) return Err{errno};
        Fd up(fd);
        struct stat up_st {};
        if (::fstat(up.get(), &up_st) != 0) return Err{errno};
        if (up_st.st_dev != above.dev || up_st.st_ino != above.ino) return Err{kEscapedRoot};
        current = std::move(up);
        if (done.first_error != 0) {
            note_error(above, done.first_error);
            continue;
        }
        if (::unlinkat(current.get(), done.name.c_str(), AT_REMOVEDIR) != 0) note_error(above, errno);
    }
}

}  // namespace vantorelle::workspace
