#pragma once
// Which folders the page may work in: a workspace root must exist, be a folder and lie inside a
// linked folder.

#include "folders/folders.h"
#include "core/local_error.h"
#include "base/result.h"

#include <filesystem>
#include <string>
#include <vector>

namespace vantorelle {

// The slash form of a path, as the page is given workspace paths.
std::string path_to_slash_string(const std::filesystem::path& path);

// The canonical root, or not_found 404, bad_request 400 or outside_root 403.
Result<std::filesystem::path, LocalError> resolve_workspace_root(const LocalFolderSet& folders, std::string_view root);

}  // namespace vantorelle
