/*
 * Replaces a file by writing a temp file beside it and renaming that over the target. The folder
 * is opened once, and the temp file is created, renamed or removed relative to that descriptor, so
 * the steps act on the same folder even if its path changes meanwhile. The order is fixed: write,
 * flush, close, rename, then flush the folder.
 */
#include "util/atomic_write.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

namespace vantorelle {
namespace fs = std::filesystem;

namespace {

class Fd {
public:
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return m_fd; }
    // Closes now and reports the close error, which for a written file can be a write error.
    int close_checked() {
        int fd = m_fd;
        // Forgotten before closing, so the destructor cannot close the same number again after it
        // has been reused for another file.
        m_fd = -1;
        return fd >= 0 ? ::close(fd) : 0;
    }
    void reset() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd;
};

std::string describe(std::string_view what, const fs::path& where, int err) {
    return fmt::format("{} {}: {}", what, where.string(), std::strerror(err));
}

// A write may take only part of the data: if 4 of 10 bytes go out, the loop continues with the
// remaining 6. An interrupted call is repeated, and other errors are handed back in err.
bool write_all(int fd, std::string_view bytes, int& err) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            return false;
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

int fsync_retry(int fd) {
    int rc;
    do rc = ::fsync(fd);
    while (rc != 0 && errno == EINTR);
    return rc;
}

}  // namespace

Result<void, std::string> atomic_write(const fs::path& path, std::string_view bytes, std::string_view temp_name) {
    // A slash would lead out of the target's folder, and a NUL would cut the name short in the
    // system calls.
    if (temp_name.empty() || temp_name == "." || temp_name == ".." || temp_name.find('/') != std::string_view::npos ||
        temp_name.find('\0') != std::string_view::npos)
        return Err{fmt::format("the temp name \"{}\" is not a bare file name", temp_name)};
    if (!path.has_filename()) return Err{fmt::format("{} does not name a file", path.string())};

    const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string target_name = path.filename().string();
    const std::string temp(temp_name);
    const fs::path temp_path = folder / temp;
    // With equal names, the stale file removal below would delete the target itself.
    if (target_name == temp) return Err{fmt::format("the temp name is the target's own name: {}", path.string())};

    Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0) return Err{describe("cannot open the folder", folder, errno)};

    // A regular file at the temp name is a leftover of an interrupted write. Anything else there
    // (a link, a folder, a pipe) was not made by us and is left alone; the exclusive create below
    // then refuses it.
    struct stat st {};
    if (::fstatat(dir.get(), temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
        // ENOENT is accepted because the leftover is then already gone.
        if (::unlinkat(dir.get(), temp.c_str(), 0) != 0 && errno != ENOENT)
            return Err{describe("cannot remove the stale temp file", temp_path, errno)};
    }

    Fd file(::openat(dir.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (file.get() < 0) return Err{describe("cannot create the temp file", temp_path, errno)};

    // The message is built before this runs, so closing and unlinking cannot overwrite the errno
    // it reports.
    auto fail = [&](std::string message) -> Result<void, std::string> {
        file.reset();
        ::unlinkat(dir.get(), temp.c_str(), 0);
        return Err{std::move(message)};
    };

    // The umask can take bits away from the mode given to openat; fchmod sets exactly 0600.
    if (::fchmod(file.get(), 0600) != 0) return fail(describe("cannot set the mode of", temp_path, errno));
    int err = 0;
    if (!write_all(file.get(), bytes, err)) return fail(describe("cannot write", temp_path, err));
    // Flushed before the rename, or a crash could leave the target's name on incomplete data.
    if (fsync_retry(file.get()) != 0) return fail(describe("cannot flush", temp_path, errno));
    if (file.close_checked() != 0) return fail(describe("cannot close", temp_path, errno));

    if (::renameat(dir.get(), temp.c_str(), dir.get(), target_name.c_str()) != 0)
        return fail(fmt::format("cannot rename {} to {}: {}", temp_path.string(), path.string(), std::strerror(errno)));

    // The rename is durable only once the folder entry is on disk.
    if (fsync_retry(dir.get()) != 0 && errno != EINVAL)
        return Err{describe("cannot flush the folder", folder, errno)};
    // Also reached when the folder flush gives EINVAL, as on file systems that cannot sync a
    // folder. Other flush errors are returned although the new contents are already in place.
    return {};
}

}  // namespace vantorelle
