/*
 * Turns a root text into a canonical directory path and accepts it only if it lies in a linked
 * folder. The resolver takes the folder set's lock first and holds it through canonicalization,
 * the directory test and the containment test. is_inside_linked_folder takes no lock itself, so
 * its caller must keep the list from changing.
 */
#include "local_runtime/workspace_root.h"

#include "app_state.h"
#include "base/text.h"

namespace vantorelle {

namespace fs = std::filesystem;

std::string path_to_slash_string(const fs::path& path) {
    // Linux paths already use "/"; the text is lossy for names that are not UTF-8.
    return lossy_path_text(path);
}

namespace {
// Compares whole components, not characters: /a/bc is not inside /a/b because bc differs from b. A
// folder contains itself.
bool contains(const fs::path& folder, const fs::path& path) {
    auto f = folder.begin(), p = path.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == path.end() || *f != *p) return false;
    }
    return true;
}
}  // namespace

bool is_inside_linked_folder(const std::vector<LocalFolder>& folders, const fs::path& path) {
    auto canonical = canonical_folder_path(path);
    if (!canonical) return false;
    for (const auto& folder : folders)
        if (contains(folder.path, *canonical)) return true;
    return false;
}

Result<fs::path, LocalError> resolve_workspace_root(const LocalFolderSet& folders, std::string_view root) {
    std::lock_guard lock(folders->lock);
    auto canonical = canonical_folder_path(fs::path(std::string(root)));
    // An empty root is refused whatever canonicalization made of it.
    if (!canonical || root.empty()) return Err{not_found_error(root)};
    std::error_code ec;
    if (!fs::is_directory(*canonical, ec))
        return Err{bad_request_error(path_to_slash_string(*canonical) + " is not a folder")};
    if (!is_inside_linked_folder(folders->folders, *canonical))
        return Err{make_local_error(LocalErrorCode::OutsideRoot, path_to_slash_string(*canonical) + " is outside the folder")};
    return *canonical;
}

Result<fs::path, LocalError> resolve_workspace_root(AppState& state, std::string_view root) {
    return resolve_workspace_root(state.local.folders, root);
}

}  // namespace vantorelle
