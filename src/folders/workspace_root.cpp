/*
 * Turns the root text sent by the page into a canonical folder path, or the first error that
 * applies: not found, not a folder, outside the linked folders.
 */
#include "folders/workspace_root.h"
#include "base/path.h"

#include "base/text.h"

namespace vantorelle {

namespace fs = std::filesystem;

std::string path_to_slash_string(const fs::path& path) {
    // Linux paths already use "/"; the text is lossy for names that are not UTF-8.
    return lossy_path_text(path);
}

Result<fs::path, LocalError> resolve_workspace_root(const LocalFolderSet& folders, std::string_view root) {
    // Held to the end, because is_inside_linked_folder reads the vector and leaves the locking to
    // its caller.
    std::lock_guard lock(folders->lock);
    auto canonical = canonical_path(fs::path(std::string(root)));
    if (!canonical || root.empty()) return Err{not_found_error(root)};
    std::error_code ec;
    if (!fs::is_directory(*canonical, ec))
        return Err{bad_request_error(path_to_slash_string(*canonical) + " is not a folder")};
    if (!is_inside_linked_folder(folders->folders, *canonical))
        return Err{make_local_error(LocalErrorCode::OutsideRoot, path_to_slash_string(*canonical) + " is outside the folder")};
    return *canonical;
}

}  // namespace vantorelle
