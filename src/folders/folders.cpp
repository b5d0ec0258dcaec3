#include "folders/folders.h"

#include "base/atomic_write.h"
#include "base/log.h"
#include "base/path.h"
#include "base/text.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <system_error>

namespace vantorelle {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kLogTarget = "vantorelle_desktop_lib::local_folders";
}

std::string_view approval_mode_name(ApprovalMode mode) { return mode == ApprovalMode::Auto ? "auto" : "manual"; }

std::optional<ApprovalMode> parse_approval_mode(std::string_view text) {
    if (text == "manual") return ApprovalMode::Manual;
    if (text == "auto") return ApprovalMode::Auto;
    return std::nullopt;
}

std::string folder_display_name(const fs::path& path) {
    fs::path name = path.filename();
    if (name.empty() || name == "." || name == "..") return lossy_path_text(path);
    return lossy_path_text(name);
}

namespace {

// A stored path as the containment test and equality expect it: no empty or "." components, so
// "/w/a/", "/w//a" and "/w/./a" are all "/w/a"; a root stays itself ("/" is "/"). ".." is kept:
// it names a folder only by the links on the way, which the text cannot tell.
fs::path normal_stored_path(const fs::path& path) {
    fs::path out = path.root_path();
    for (const auto& part : path.relative_path())
        if (!part.empty() && part != ".") out /= part;
    return out;
}

std::optional<LocalFolder> folder_from_value(const json& v) {
    LocalFolder f;
    const json *path, *name, *mode, *used;
    if (v.is_object()) {
        auto member = [&](const char* key) -> const json* {
            auto it = v.find(key);
            return it == v.end() ? nullptr : &*it;
        };
        path = member("path"), name = member("name"), mode = member("approvalMode"), used = member("lastUsedAt");
        if (!path || !name || !mode || !used) return std::nullopt;
    } else if (v.is_array() && v.size() == 4) {
        path = &v[0], name = &v[1], mode = &v[2], used = &v[3];
    } else {
        return std::nullopt;
    }
    if (!path->is_string() || !name->is_string() || !mode->is_string() || !used->is_number_unsigned())
        return std::nullopt;
    auto approval = parse_approval_mode(mode->get_ref<const std::string&>());
    if (!approval) return std::nullopt;
    f.path = normal_stored_path(path->get<std::string>());
    f.name = name->get<std::string>();
    f.approval_mode = *approval;
    f.last_used_at = used->get<std::uint64_t>();
    return f;
}

}  // namespace

std::optional<std::vector<LocalFolder>> parse_stored_folders(const json& value) {
    if (!value.is_array()) return std::nullopt;
    // The current form first.
    std::vector<LocalFolder> current;
    bool fits = true;
    for (const auto& element : value) {
        auto f = folder_from_value(element);
        if (!f) {
            fits = false;
            break;
        }
        current.push_back(std::move(*f));
    }
    if (!fits) {
        // The older form: an array of path strings.
        current.clear();
        for (const auto& element : value) {
            if (!element.is_string()) return std::nullopt;
            fs::path p = normal_stored_path(element.get<std::string>());
            current.push_back(LocalFolder{p, folder_display_name(p), ApprovalMode::Manual, 0});
        }
    }
    // A folder path that is not valid UTF-8 can be neither shown nor saved: skip it.
    std::erase_if(current, [](const LocalFolder& f) { return !is_valid_utf8(f.path.native()); });
    return current;
}

namespace {
// Nothing when the file exists but cannot be used; an empty list when it is missing.
std::optional<std::vector<LocalFolder>> read_folder_file_checked(const fs::path& file) {
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(file, ec))) return std::vector<LocalFolder>{};
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream text;
    text << in.rdbuf();
    json value = parse_json(text.str());
    if (value.is_discarded()) return std::nullopt;
    return parse_stored_folders(value);
}
}  // namespace

std::vector<LocalFolder> read_folder_file(const fs::path& file) {
    return read_folder_file_checked(file).value_or(std::vector<LocalFolder>{});
}

void load_folder_set(LocalFolderSetState& set, const fs::path& file) {
    set.file = file;
    auto folders = read_folder_file_checked(file);
    set.back_up_before_save = !folders.has_value();
    set.folders = folders.value_or(std::vector<LocalFolder>{});
}

namespace {
// True when `prefix` is `path` or an ancestor of it, by whole components. An empty component of
// the prefix (a trailing separator) stands for nothing in `path`; an empty prefix names no folder.
bool has_prefix_components(const fs::path& prefix, const fs::path& path) {
    if (prefix.empty()) return false;
    auto p = path.begin();
    for (const auto& part : prefix) {
        if (part.empty()) continue;
        if (p == path.end() || part != *p) return false;
        ++p;
    }
    return true;
}
}  // namespace

bool is_inside_linked_folder(const std::vector<LocalFolder>& folders, const fs::path& path) {
    auto canonical = canonical_path(path);
    if (!canonical) return false;
    for (const auto& folder : folders)
        if (has_prefix_components(folder.path, *canonical)) return true;
    return false;
}

bool LocalFolderSetState::contains(const fs::path& path) const {
    std::lock_guard guard(lock);
    return is_inside_linked_folder(folders, path);
}

void LocalFolderSetState::mark_used(const fs::path& path) {
    std::lock_guard guard(lock);
    mark_folder_used(*this, path);
}

ordered_json folder_to_json(const LocalFolder& folder) {
    ordered_json j;
    j["path"] = folder.path.native();
    j["name"] = folder.name;
    j["approvalMode"] = std::string(approval_mode_name(folder.approval_mode));
    j["lastUsedAt"] = folder.last_used_at;
    return j;
}

Result<std::string, std::string> serialize_folders(const std::vector<LocalFolder>& folders) {
    ordered_json array = ordered_json::array();
    for (const auto& f : folders) {
        if (!is_valid_utf8(f.path.native())) return Err{std::string("path contains invalid UTF-8 characters")};
        array.push_back(folder_to_json(f));
    }
    return dump_json(array, 2);
}

void save_folder_set(LocalFolderSetState& set) {
    if (!set.file) return;
    auto bytes = serialize_folders(set.folders);
    if (!bytes) {
        log_warn(kLogTarget, "local folders kept in memory only: {}", bytes.error());
        return;
    }
    if (set.back_up_before_save) {
        std::error_code ec;
        fs::path backup = *set.file;
        backup += ".bak";
        fs::rename(*set.file, backup, ec);
        set.back_up_before_save = false;
    }
    if (auto written = atomic_write(*set.file, *bytes, "local-folders.json.tmp"); !written)
        log_warn(kLogTarget, "local folders kept in memory only: {}", written.error());
}

std::optional<LocalFolder> remember_folder(LocalFolderSetState& set, const fs::path& path) {
    auto canonical = canonical_path(path);
    if (!canonical) return std::nullopt;
    std::error_code ec;
    if (!fs::is_directory(*canonical, ec)) return std::nullopt;
    if (!is_valid_utf8(canonical->native())) return std::nullopt;
    for (auto& f : set.folders) {
        if (f.path == *canonical) {
            f.last_used_at = now_ms();
            save_folder_set(set);
            return f;
        }
    }
    set.folders.push_back(LocalFolder{*canonical, folder_display_name(*canonical), ApprovalMode::Manual, now_ms()});
    save_folder_set(set);
    return set.folders.back();
}


void mark_folder_used(LocalFolderSetState& set, const fs::path& path) {
    auto canonical = canonical_path(path);
    if (!canonical) return;
    LocalFolder* best = nullptr;
    for (auto& f : set.folders)
        if (has_prefix_components(f.path, *canonical) && (!best || f.path.native().size() >= best->path.native().size()))
            best = &f;
    if (!best) return;
    best->last_used_at = now_ms();
    save_folder_set(set);
}

void sort_folders_by_recent_use(std::vector<LocalFolder>& folders) {
    std::stable_sort(folders.begin(), folders.end(), [](const LocalFolder& a, const LocalFolder& b) {
        if (a.last_used_at != b.last_used_at) return a.last_used_at > b.last_used_at;
        return a.name < b.name;  // std::string compares bytes
    });
}

bool forget_folder(LocalFolderSetState& set, const fs::path& path) {
    auto canonical = canonical_path(path);
    if (!canonical) return false;
    auto removed = std::erase_if(set.folders, [&](const LocalFolder& f) { return f.path == *canonical; });
    if (removed) save_folder_set(set);
    return removed > 0;
}

std::optional<LocalFolder> set_folder_approval(LocalFolderSetState& set, const fs::path& path, ApprovalMode mode) {
    auto canonical = canonical_path(path);
    if (!canonical) return std::nullopt;
    for (auto& f : set.folders) {
        if (f.path == *canonical) {
            f.approval_mode = mode;
            save_folder_set(set);
            return f;
        }
    }
    return std::nullopt;
}

}  // namespace vantorelle
