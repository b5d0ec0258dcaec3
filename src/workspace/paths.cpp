#include "workspace/paths.h"

#include "base/form.h"
#include "base/text.h"

#include "workspace/fs_handle.h"

#include <fmt/format.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

namespace vantorelle::workspace {

// --- text --------------------------------------------------------------------------------------

std::string slash_text(const fs::path& path) { return lossy_utf8(path.native()); }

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

FsResult<fs::path> realpath_of(const fs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return Err{errno};
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// What the kernel calls the entry an open handle stands for: its canonical path, ENAMETOOLONG
// when that is longer than a path may be, or nothing when it cannot say plainly (no /proc, an
// entry removed meanwhile).
std::optional<FsResult<fs::path>> name_of_handle(int fd) {
    char link[48];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char buffer[PATH_MAX + 1];
    const ssize_t n = ::readlink(link, buffer, sizeof buffer);
    if (n < 0 && errno == ENAMETOOLONG) return FsResult<fs::path>(Err{ENAMETOOLONG});
    if (n <= 0 || buffer[0] != '/') return std::nullopt;
    if (static_cast<std::size_t>(n) >= PATH_MAX) return FsResult<fs::path>(Err{ENAMETOOLONG});
    const std::string_view name(buffer, static_cast<std::size_t>(n));
    if (name.ends_with(" (deleted)")) return std::nullopt;
    return FsResult<fs::path>(fs::path(std::string(name)));
}

// The canonical form of the entry `fd` stands for, which was reached as `path`.
FsResult<fs::path> canonical_of_handle(int fd, const fs::path& path) {
    if (auto named = name_of_handle(fd)) return std::move(*named);
    return realpath_of(path);
}

// The canonical form of an existing path (links followed). The kernel resolves the path once
// and names what it found, so the cost grows with the path's length and no faster (a
// component-by-component resolution in user space looks every prefix up again).
FsResult<fs::path> canonical_path(const fs::path& path) {
    int fd;
    do fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err{errno};
    const Fd handle(fd);
    return canonical_of_handle(handle.get(), path);
}

}  // namespace

LocalResult<fs::path> check_root_and_path(const fs::path& root, std::string_view page_path) {
    if (page_path.empty() || page_path.front() != '/')
        return Err{bad_request_error(fmt::format("{} is not an absolute path", page_path))};
    if (page_path.find('\0') != std::string_view::npos)
        return Err{bad_request_error(fmt::format("{} is not a valid path", page_path))};
    std::string rebuilt;
    rebuilt.reserve(page_path.size());
    std::size_t longest_name = 0;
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
        longest_name = std::max(longest_name, part.size());
    }
    if (rebuilt.empty()) rebuilt = "/";
    // A path the system would refuse could be neither read back nor renamed once made.
    if (rebuilt.size() >= PATH_MAX || longest_name > NAME_MAX) return Err{path_too_long_error(page_path)};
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
    const fs::path candidate = TRY(check_root_and_path(root, page_path));
    const std::string rel = relative_to(root, candidate);
    // Down from the root one name at a time, links followed as a lookup of the whole path would
    // follow them, to the deepest entry that exists: one step per name, whatever the depth.
    // (An entry exists exactly when the folder above it exists, so the first name that cannot
    // be reached ends the existing part.)
    int fd;
    do fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) return Err{outside_root_error(page_path)};
    Fd at(fd);
    std::size_t existing = 0;  // the length of `rel`'s part that exists
    while (existing < rel.size()) {
        const std::size_t begin = existing == 0 ? 0 : existing + 1;
        std::size_t end = rel.find('/', begin);
        if (end == std::string::npos) end = rel.size();
        const std::string name = rel.substr(begin, end - begin);
        do fd = ::openat(at.get(), name.c_str(), O_PATH | O_CLOEXEC);
        while (fd < 0 && errno == EINTR);
        if (fd < 0) break;
        at = Fd(fd);
        existing = end;
    }
    std::string reached = root.native();
    if (existing != 0) {
        if (reached != "/") reached += '/';
        reached.append(rel, 0, existing);
    }
    auto resolved = canonical_of_handle(at.get(), reached);
    if (!resolved) return Err{local_error_from_io(resolved.error(), page_path)};
    if (!is_within(root, *resolved)) return Err{outside_root_error(page_path)};
    if (existing == rel.size()) return std::move(resolved).value();
    std::string out = std::move(resolved).value().native();
    if (out != "/") out += '/';
    out.append(rel, existing == 0 ? 0 : existing + 1, std::string::npos);
    // Below a link the canonical form may be longer than the page's path.
    if (out.size() >= PATH_MAX) return Err{path_too_long_error(page_path)};
    return fs::path(std::move(out));
}

LocalResult<fs::path> refuse_workspace_root(const fs::path& root, std::string_view page_path) {
    fs::path candidate = TRY(check_root_and_path(root, page_path));
    if (candidate == root) return Err{bad_request_error("The folder itself can't be changed")};
    if (!candidate.has_filename() || !candidate.has_parent_path()) return Err{outside_root_error(page_path)};
    auto parent = canonical_path(candidate.parent_path());
    if (!parent) return Err{local_error_from_io(parent.error(), page_path)};
    if (!is_within(root, *parent)) return Err{outside_root_error(page_path)};
    fs::path joined = *parent / candidate.filename();
    // The parent's canonical form may be longer than the page's path (through a link).
    if (joined.native().size() >= PATH_MAX) return Err{path_too_long_error(page_path)};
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
        case ENAMETOOLONG: return path_too_long_error(page_path);
        // A folder where a file was meant (one made there by another call meanwhile), or a file
        // where the path needs a folder: what the page asked for cannot be, not a fault of ours.
        case EISDIR: return make_local_error(LocalErrorCode::Conflict, fmt::format("{} is a folder", page_path));
        case ENOTDIR: return not_found_error(page_path);
        default:
            return make_local_error(LocalErrorCode::Internal, fmt::format("{}: {}", page_path, std::strerror(err)));
    }
}

LocalError path_too_long_error(std::string_view page_path) {
    return bad_request_error(fmt::format("{} is longer than the system allows (a path of at most {} bytes, names of "
                                         "at most {})",
                                         page_path, PATH_MAX - 1, NAME_MAX));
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
        if (!is_valid_utf8(part)) return false;
        if (is_hidden_component(previous, part)) return true;
        previous = part;
    }
    return false;
}

LocalResult<std::string> read_required_header(const std::map<std::string, std::string>& headers,
                                              std::string_view name) {
    auto it = headers.find(std::string(name));
    const auto visible = [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); };
    if (it == headers.end() || !std::all_of(it->second.begin(), it->second.end(), visible))
        return Err{bad_request_error(fmt::format("{} is missing", name))};
    // The value as a form component: up to an "&", "+" a space, percent escapes decoded.
    const std::string_view value = it->second;
    return form_decode_component(value.substr(0, value.find('&')));
}

}  // namespace vantorelle::workspace
