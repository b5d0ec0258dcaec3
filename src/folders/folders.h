#pragma once
// Linked local folders: the set kept in AppState and its file local-folders.json.

#include "base/json.h"
#include "base/result.h"
#include "core/linked_folders.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantorelle {

enum class ApprovalMode { Manual, Auto };
std::string_view approval_mode_name(ApprovalMode mode);
std::optional<ApprovalMode> parse_approval_mode(std::string_view text);

struct LocalFolder {
    std::filesystem::path path;
    std::string name;
    ApprovalMode approval_mode = ApprovalMode::Manual;
    std::uint64_t last_used_at = 0;

    bool operator==(const LocalFolder&) const = default;
};

struct LocalFolderSetState final : LinkedFolders {
    mutable std::mutex lock;
    std::vector<LocalFolder> folders;        // stored order
    std::optional<std::filesystem::path> file;  // local-folders.json; absent: memory only
    // The file existed but could not be used: it is kept as local-folders.json.bak before the
    // first rewrite, so nothing the user had is lost silently.
    bool back_up_before_save = false;

    // LinkedFolders: each takes the lock.
    bool contains(const std::filesystem::path& path) const override;
    void mark_used(const std::filesystem::path& path) override;
};
using LocalFolderSet = std::shared_ptr<LocalFolderSetState>;

// The last component of the path, or the whole path for a root; invalid UTF-8 replaced.
std::string folder_display_name(const std::filesystem::path& path);

// True when the canonical form of `path` lies inside (or is) one of `folders`, by whole
// components. The caller holds the folder set's lock.
bool is_inside_linked_folder(const std::vector<LocalFolder>& folders, const std::filesystem::path& path);

// The stored forms: an array of folder objects (or four-value arrays), else an array of paths.
// Nothing when the value fits neither. Folders whose path is not valid UTF-8 are skipped.
std::optional<std::vector<LocalFolder>> parse_stored_folders(const json& value);

// Reads the file; a missing, unreadable or unusable file gives an empty list, silently.
std::vector<LocalFolder> read_folder_file(const std::filesystem::path& file);

// Loads the set of setup: the folders of the file, remembering whether an existing file was unusable.
void load_folder_set(LocalFolderSetState& set, const std::filesystem::path& file);

// The written form: pretty-printed with two spaces, members in declared order, no final newline.
Result<std::string, std::string> serialize_folders(const std::vector<LocalFolder>& folders);

// The caller holds the set's lock. A failed save keeps the change in memory only and logs why.
void save_folder_set(LocalFolderSetState& set);

// Links a folder (the caller holds the lock): the linked folder, or nothing when the path is no
// folder or cannot be used.
std::optional<LocalFolder> remember_folder(LocalFolderSetState& set, const std::filesystem::path& path);

ordered_json folder_to_json(const LocalFolder& folder);

// Marks the linked folder that contains `path` (the longest one) as used now. Lock held.
void mark_folder_used(LocalFolderSetState& set, const std::filesystem::path& path);

// List order: most recently used first; ties by name in byte order, then stored order.
void sort_folders_by_recent_use(std::vector<LocalFolder>& folders);

// Removes the folder with that canonical path; true when one was removed. Lock held.
bool forget_folder(LocalFolderSetState& set, const std::filesystem::path& path);

// Sets a linked folder's approval mode; nothing when the folder is unknown. Lock held.
std::optional<LocalFolder> set_folder_approval(LocalFolderSetState& set, const std::filesystem::path& path, ApprovalMode mode);

}  // namespace vantorelle
