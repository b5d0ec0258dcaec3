#include "workspace/paths.h"

#include "base/text.h"

#include "workspace/fs_handle.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vantorelle::workspace {

// --- text --------------------------------------------------------------------------------------

namespace {


}  // namespace

bool is_utf8(std::string_view bytes) { return is_valid_utf8(bytes); }

std::string lossy_text(std::string_view bytes) { return lossy_utf8(bytes); }

std::string slash_text(const fs::path& path) { return lossy_text(path.native()); }

// --- confinement -------------------------------------------------------------------------------

bool is_within(const fs::path& root, const fs::path& path) {
    const std::string& r = root.native();
    const std::string& p = path.native();
    if (r == "/") return !p.empty() && p[0] == '/';
    if (p.size() < r.size() || p.compare(0, r.size(), r) != 0) return false;
    return p.size() == r.size() || p[r.size()] == '/';
}

std::string relative_to(const fs::path& root, const fs::path& path) {
    const std::string& r = root.native();
    const std::string& p = path.native();
    if (p.size() <= r.size()) return {};
    return p.substr(r == "/" ? 1 : r.size() + 1);
}

namespace {

FsResult<fs::path> canonical_path(const fs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return Err{errno};
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

bool exists_following_links(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

LocalResult<fs::path> check_root_and_path(const fs::path& root, std::string_view page_path) {
    if (page_path.empty() || page_path.front() != '/')
        return Err{bad_request_error(fmt::format("{} is not an absolute path", page_path))};
    if (page_path.find('\0') != std::string_view::npos)
        return Err{bad_request_error(fmt::format("{} is not a valid path", page_path))};
    std::string rebuilt;
    rebuilt.reserve(page_path.size());
    std::size_t start = 1;
    while (start <= page_path.size()) {
        std::size_t slash = page_path.find('/', start);
        if (slash == std::string_view::npos) slash = page_path.size();
        const std::string_view part = page_path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return Err{bad_request_error(fmt::format("{} contains \"..\"", page_path))};
        rebuilt += '/';
        rebuilt += part;
    }
    if (rebuilt.empty()) rebuilt = "/";
    fs::path candidate(std::move(rebuilt));
    if (!is_within(root, candidate)) return Err{outside_root_error(page_path)};
    return candidate;
}

LocalResult<fs::path> resolve_in_root(const fs::path& root, std::string_view page_path) {
    fs::path candidate = TRY(check_root_and_path(root, page_path));
    auto resolved = canonical_path(candidate);
    if (!resolved) return Err{local_error_from_io(resolved.error(), page_path)};
    if (!is_within(root, *resolved)) return Err{outside_root_error(page_path)};
    return std::move(resolved).value();
}

LocalResult<fs::path> resolve_target_in_root(const fs::path& root, std::string_view page_path) {
    fs::path current = TRY(check_root_and_path(root, page_path));
    std::vector<fs::path> missing;
    while (!exists_following_links(current)) {
        if (!current.has_filename() || current == current.parent_path()) return Err{outside_root_error(page_path)};
        missing.push_back(current.filename());
        current = current.parent_path();
    }
    auto resolved = canonical_path(current);
    if (!resolved) return Err{local_error_from_io(resolved.error(), page_path)};
    if (!is_within(root, *resolved)) return Err{outside_root_error(page_path)};
    fs::path out = std::move(resolved).value();
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) out /= *it;
    return out;
}

LocalResult<fs::path> refuse_workspace_root(const fs::path& root, std::string_view page_path) {
    fs::path candidate = TRY(check_root_and_path(root, page_path));
    if (candidate == root) return Err{bad_request_error("The folder itself can't be changed")};
    if (!candidate.has_filename() || !candidate.has_parent_path()) return Err{outside_root_error(page_path)};
    auto parent = canonical_path(candidate.parent_path());
    if (!parent) return Err{local_error_from_io(parent.error(), page_path)};
    if (!is_within(root, *parent)) return Err{outside_root_error(page_path)};
    fs::path joined = *parent / candidate.filename();
    struct stat st {};
    if (::lstat(joined.c_str(), &st) != 0) return Err{not_found_error(page_path)};
    return joined;
}

// --- errors ------------------------------------------------------------------------------------

LocalError outside_root_error(std::string_view page_path) {
    return make_local_error(LocalErrorCode::OutsideRoot, fmt::format("{} is outside the folder", page_path));
}

LocalError local_error_from_io(int err, std::string_view page_path) {
    switch (err) {
        case kEscapedRoot: return outside_root_error(page_path);
        case ENOENT: return not_found_error(page_path);
        case EACCES:
        case EPERM:
            return make_local_error(LocalErrorCode::Forbidden, fmt::format("{}: permission denied", page_path));
        case EEXIST: return make_local_error(LocalErrorCode::Conflict, fmt::format("{} already exists", page_path));
        case ENOTEMPTY: return make_local_error(LocalErrorCode::Conflict, fmt::format("{} is not empty", page_path));
        default:
            return make_local_error(LocalErrorCode::Internal, fmt::format("{}: {}", page_path, std::strerror(err)));
    }
}

LocalError etag_mismatch_error(std::string_view page_path, std::string current_etag) {
    LocalError error =
        make_local_error(LocalErrorCode::EtagMismatch, fmt::format("{} changed since it was read", page_path));
    error.etag = std::move(current_etag);
    return error;
}

LocalError too_large_error(std::string_view page_path, unsigned limit_mb, std::uint64_t size) {
    LocalError error =
        make_local_error(LocalErrorCode::TooLarge, fmt::format("{} is larger than {} MB", page_path, limit_mb));
    error.size = size;
    error.binary = false;
    return error;
}

// --- entity tags, hidden paths, sniffing, headers ----------------------------------------------

std::string make_etag(const struct timespec& mtime, std::uint64_t length) {
    __int128 ns = static_cast<__int128>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
    if (ns < 0) ns = 0;
    char digits[48];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + static_cast<int>(ns % 10));
        ns /= 10;
    } while (ns > 0);
    std::string out = "\"";
    while (n > 0) out += digits[--n];
    return fmt::format("{}-{}\"", out, length);
}

std::string make_etag(const struct stat& st) { return make_etag(st.st_mtim, static_cast<std::uint64_t>(st.st_size)); }

bool looks_binary(std::string_view bytes) { return std::memchr(bytes.data(), 0, bytes.size()) != nullptr; }

bool is_hidden_component(std::string_view parent_name, std::string_view name) {
    if (name == ".git" || name == ".scratch" || name == ".attachments") return true;
    return parent_name == ".quarrytide" && name == "skills";
}

bool is_hidden_path(const fs::path& root, const fs::path& path) {
    if (!is_within(root, path)) return false;
    const std::string rel = relative_to(root, path);
    std::string_view rest = rel;
    std::string_view previous;
    while (!rest.empty()) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (part.empty()) continue;
        if (!is_utf8(part)) return false;
        if (is_hidden_component(previous, part)) return true;
        previous = part;
    }
    return false;
}

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

LocalResult<std::string> read_required_header(const std::map<std::string, std::string>& headers,
                                              std::string_view name) {
    auto it = headers.find(std::string(name));
    const auto visible = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); };
    if (it == headers.end() || !std::all_of(it->second.begin(), it->second.end(), visible))
        return Err{bad_request_error(fmt::format("{} is missing", name))};
    std::string_view value = it->second;
    value = value.substr(0, value.find('&'));
    std::string bytes;
    bytes.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            bytes += ' ';
            continue;
        }
        if (c == '%' && i + 2 < value.size() && hex_value(value[i + 1]) >= 0 && hex_value(value[i + 2]) >= 0) {
            bytes += static_cast<char>(hex_value(value[i + 1]) * 16 + hex_value(value[i + 2]));
            i += 2;
            continue;
        }
        bytes += c;
    }
    return lossy_text(bytes);
}

}  // namespace vantorelle::workspace
