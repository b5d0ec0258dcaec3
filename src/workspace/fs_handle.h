#pragma once
// Reaching paths below a workspace root through directory handles, so that no link (planted
// beforehand or swapped in while a command runs) can lead an open, create, rename or remove
// outside the root. Paths here are relative to an open directory, "a/b/c" with "/" separators,
// and hold no links: callers pass the canonical paths the resolvers produced, so meeting a link
// on the way means something changed after the check.
//
// The kernel's openat2 does the walk (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS |
// RESOLVE_NO_MAGICLINKS); where it is missing (ENOSYS) each component is opened in turn with
// O_NOFOLLOW.

#include "base/result.h"
#include "base/unique_fd.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

namespace vantorelle::workspace {

// The error a handle operation reports when the walk met a link or tried to leave the
// directory it started from. Not an errno (those are positive).
inline constexpr int kEscapedRoot = -1;

template <class T>
using FsResult = Result<T, int>;

// An owned file descriptor.
using Fd = UniqueFd;

// Opens the workspace root itself (a canonical folder path) as a directory handle.
FsResult<Fd> open_root(const std::filesystem::path& root);

// Opens `rel` below `dir` with `flags` (O_CLOEXEC is always added). "" opens `dir` itself. A link
// anywhere on the way, the last component included, gives kEscapedRoot.
FsResult<Fd> open_beneath(int dir, std::string_view rel, int flags, mode_t mode = 0);

// Opens the folder `rel` below `dir`, creating each missing folder on the way (mode 0777 less
// the umask). Returns an O_PATH handle of the last folder.
FsResult<Fd> open_dirs_creating(int dir, std::string_view rel);

// The folder holding the last component of `rel` (which must not be empty) and that name.
struct ParentHandle {
    Fd dir;  // O_PATH
    std::string name;
};
FsResult<ParentHandle> open_parent_beneath(int dir, std::string_view rel);
// As open_parent_beneath, creating missing folders above the last component.
FsResult<ParentHandle> open_parent_creating(int dir, std::string_view rel);

// Removes the entry `name` in `dir` and, for a folder, all of its content. Links are removed
// themselves and never followed; a folder swapped for a link part-way fails with kEscapedRoot,
// as does a folder moved elsewhere while its content is removed. Holds a few descriptors and no
// stack frames per level, whatever the depth, and visits each folder once.
FsResult<void> remove_tree_at(int dir, const std::string& name);

// Makes open_beneath use the per-component walk even where openat2 exists, for tests of the
// fallback. Process-wide.
void force_component_walk(bool on);

}  // namespace vantorelle::workspace
