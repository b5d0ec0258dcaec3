/*
 * Writes a temp entry next to the target and renames it into place. `atomic_write` opens the
 * parent folder and passes its descriptor to `atomic_write_at`, whose file calls are all relative
 * to it, so both names stay in one folder even if that folder is moved meanwhile. Mode, bytes and
 * flush must reach the temp before the rename makes it visible. A failure after the temp is
 * created and up to the rename removes the temp; one after the rename is only logged. The final
 * folder flush goes through a process-wide function pointer that `FolderFlushOverride` swaps and
 * restores.
 */
#include "base/atomic_write.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log.h"
#include "base/unique_fd.h"

namespace vantorelle {

namespace {

constexpr std::string_view kLogTarget = "vantorelle::atomic_write";

// A folder handle opened for its path alone cannot be flushed, so the folder is opened again.
Result<void, AtomicWriteError> flush_folder(int dir) {
    UniqueFd folder(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return Err{AtomicWriteError{"cannot open the folder to flush it", errno}};
    // Some file systems cannot flush a folder (EINVAL); their entries are as lasting as they get.
    if (fsync_retry(folder.get()) != 0 && errno != EINVAL) return Err{AtomicWriteError{"cannot flush the folder", errno}};
    return {};
}

// Atomic because writes on any thread load it while an override may store to it.
std::atomic<FolderFlush> g_folder_flush{&flush_folder};

// Keeps each `*at` call inside `dir`: a slash could lead to another folder, and a NUL would cut
// the name at `c_str()`, so "a\0b" would act on "a".
bool is_bare_name(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

}  // namespace

std::string AtomicWriteError::message() const {
    if (code == 0) return what;
    return fmt::format("{}: {}", what, std::strerror(code));
}

Result<struct stat, AtomicWriteError> atomic_write_at(int dir, std::string_view name_view, std::string_view bytes,
                                                      std::string_view temp_view, NewFileMode mode) {
    if (!is_bare_name(name_view)) return Err{AtomicWriteError{fmt::format("\"{}\" is not a bare file name", name_view)}};
    if (!is_bare_name(temp_view))
        return Err{AtomicWriteError{fmt::format("the temp name \"{}\" is not a bare file name", temp_view)}};
    // With equal names, the removal of a stale temp below would delete the target before a byte
    // was written.
    if (name_view == temp_view)
        return Err{AtomicWriteError{fmt::format("the temp name is the target's own name: {}", name_view)}};
    // The views need not end in a NUL, which the system calls require.
    const std::string name(name_view);
    const std::string temp(temp_view);
    auto failed = [&](std::string what, int code) { return Err{AtomicWriteError{std::move(what), code}}; };

    struct stat st {};
    if (::fstatat(dir, temp.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        // ENOENT means the entry vanished since the check, which is the wanted result.
        if (::unlinkat(dir, temp.c_str(), 0) != 0 && errno != ENOENT) {
            // `errno` is saved before formatting, since allocation in there may change it.
            const int e = errno;
            return failed(fmt::format("cannot remove the stale temp file {}", temp), e);
        }
    }

    const mode_t create_mode = mode == NewFileMode::Private ? 0600 : 0666;
    // O_EXCL also covers an entry that appears after the removal above: the open fails with EEXIST
    // instead of writing into it.
    UniqueFd file(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_mode));
    if (!file) {
        const int e = errno;
        return failed(fmt::format("cannot create the temp file {}", temp), e);
    }

    // For use only once the temp exists; earlier failures go through `failed`, since unlinking
    // then could remove an entry this call did not create.
    auto fail = [&](std::string what, int code) -> Result<struct stat, AtomicWriteError> {
        file.reset();
        ::unlinkat(dir, temp.c_str(), 0);
        return failed(std::move(what), code);
    };

    struct stat existing {};
    // A link at the target's name is not a regular file, so its mode is not copied, and the rename
    // replaces the link itself. The mask drops the file type bits: 0100644 becomes 0644.
    if (::fstatat(dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(existing.st_mode)) {
        if (::fchmod(file.get(), existing.st_mode & 07777) != 0) {
            const int e = errno;
            return fail(fmt::format("cannot set the mode of {}", temp), e);
        }
    } else if (mode == NewFileMode::Private) {
        // The umask may take bits away, never add them; this makes it exactly 0600.
        if (::fchmod(file.get(), 0600) != 0) {
            const int e = errno;
            return fail(fmt::format("cannot set the mode of {}", temp), e);
        }
    }
    if (!write_all(file.get(), bytes)) {
        const int e = errno;
        return fail(fmt::format("cannot write {}", temp), e);
    }
    // Must precede the rename, or a crash could leave the new name on disk with missing or partial
    // contents.
    if (fsync_retry(file.get()) != 0) {
        const int e = errno;
        return fail(fmt::format("cannot flush {}", temp), e);
    }
    struct stat written {};
    if (::fstat(file.get(), &written) != 0) {
        const int e = errno;
        return fail(fmt::format("cannot inspect {}", temp), e);
    }
    if (file.close_checked() != 0) {
        const int e = errno;
        return fail(fmt::format("cannot close {}", temp), e);
    }
    // If the target is a folder, this fails and the temp is removed.
    if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) {
        const int e = errno;
        return fail(fmt::format("cannot rename {} to {}", temp, name), e);
    }

    // The rename lasts across a crash only once the folder entry is on disk. The write is done
    // whatever that flush says: the target already holds these bytes for every reader, and the
    // caller must hear of the new content, not of a failure that left the old one in place.
    if (auto flushed = g_folder_flush.load(std::memory_order_acquire)(dir); !flushed)
        log_warn(kLogTarget, "{} was replaced, but its folder could not be flushed to disk: {}", name,
                 flushed.error().message());
    return written;
}

// Keeping the pointer that was there, not the default, is what makes nesting work; overrides must
// end in reverse order.
FolderFlushOverride::FolderFlushOverride(FolderFlush flush)
    : m_previous(g_folder_flush.exchange(flush, std::memory_order_acq_rel)) {}

FolderFlushOverride::~FolderFlushOverride() { g_folder_flush.store(m_previous, std::memory_order_release); }

Result<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                       std::string_view temp_name, NewFileMode mode) {
    // True for an empty path and for one ending in a slash. A last part of ".." passes here and is
    // refused by `is_bare_name`.
    if (!path.has_filename()) return Err{fmt::format("{} does not name a file", path.string())};
    // A plain "state.json" has an empty parent, which `open` would refuse.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Err{fmt::format("cannot open the folder {}: {}", folder.string(), std::strerror(errno))};
    auto written = atomic_write_at(dir.get(), path.filename().string(), bytes, temp_name, mode);
    if (!written) return Err{fmt::format("{} (in {})", written.error().message(), folder.string())};
    return {};
}

}  // namespace vantorelle
