#pragma once
// Replaces a file's contents so that a reader sees either the old bytes or the new ones, never a
// mix, even across a crash: the bytes go to a temp file in the same folder, which is flushed to
// disk and renamed over the target, and then the folder is flushed.
//
// Once the rename is done the write is done: the target holds the new bytes, whoever reads it
// next. A folder flush that fails after it is logged at warn and the write is reported as done,
// since an error would tell the caller the old content stands when it does not.
//
// The temp is a bare name in the target's folder. Whatever a crash (or someone else) left at
// that name as a file or a link is removed first, as an entry, never followed; the temp is then
// created exclusively and without following links, so a folder or other entry planted there
// makes the write fail rather than land somewhere else. The new file keeps the mode of the file
// it replaces; a file that did not exist gets the mode the caller chose. Every failure is
// reported, and nothing of the temp remains after one.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantorelle {

enum class NewFileMode {
    Private,  // exactly 0600: the host's own files
    Shared,   // 0666 less the umask, as editors create files: the user's workspace files
};

struct AtomicWriteError {
    std::string what;  // the step that failed, e.g. "cannot create the temp file .x.tmp"
    int code = 0;      // the system error; 0 for a refused argument

    // "{what}: {system error text}", or just `what`.
    std::string message() const;
};

// In the folder `dir` (a descriptor, O_PATH is enough), writes `bytes` to `name` by way of
// `temp_name`. Returns the written file's metadata, taken from the temp before the rename (the
// rename keeps it), so it describes exactly these bytes. An error means the target was not
// replaced.
Result<struct stat, AtomicWriteError> atomic_write_at(int dir, std::string_view name, std::string_view bytes,
                                                      std::string_view temp_name,
                                                      NewFileMode mode = NewFileMode::Private);

// The same for a path: opens the target's folder first. The error's text names the paths.
Result<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                       std::string_view temp_name, NewFileMode mode = NewFileMode::Private);

// The flush of the folder after the rename: given the folder's descriptor, it opens the folder
// for flushing and flushes it. Tests put a failing one in place of the system's through
// `FolderFlushOverride`; nothing else changes it.
using FolderFlush = Result<void, AtomicWriteError> (*)(int dir);

// For its lifetime, atomic writes flush their folder with `flush`. Overrides nest; one is meant
// to live in a single test, with no write running while it is made or dropped.
class FolderFlushOverride {
public:
    explicit FolderFlushOverride(FolderFlush flush);
    ~FolderFlushOverride();
    FolderFlushOverride(const FolderFlushOverride&) = delete;
    FolderFlushOverride& operator=(const FolderFlushOverride&) = delete;

private:
    FolderFlush m_previous;
};

}  // namespace vantorelle
