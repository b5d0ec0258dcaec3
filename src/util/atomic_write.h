#pragma once
// Replaces a file's contents so that a reader sees either the old bytes or the new ones, never a
// mix, even across a crash: the bytes go to a temp file in the same folder, which is flushed to
// disk and renamed over the target.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantorelle {

// Writes `bytes` to `path` (mode 0600). `temp_name` is a bare file name in the target's folder;
// a regular file left there by an earlier crash is removed first. The temp is created
// exclusively and without following links, so a symlink or other non-file at `temp_name` makes
// the write fail rather than land somewhere else. Nothing of the temp remains afterwards.
Result<void, std::string> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                       std::string_view temp_name);

}  // namespace vantorelle
