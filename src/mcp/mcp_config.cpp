#include "mcp/mcp_config.h"

#include "base/atomic_write.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/paths.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/sha.h>

namespace vantorelle {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kFileName = "mcp.json";

std::string system_text(int err) { return std::strerror(err); }

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest.data());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (unsigned char b : digest) {
        out += kHex[b >> 4];
        out += kHex[b & 0x0F];
    }
    return out;
}

bool inside_linked_folders(const LinkedFolderSet& folders, const fs::path& path) {
    return folders && folders->contains(path);
}

std::string outside_message(const fs::path& path) {
    return fmt::format("{} leads outside the linked folders", lossy_path_text(path));
}

// An entry of a project file's path that exists must, links followed, lie inside a linked folder.
Result<void, std::string> check_project_entry(const LinkedFolderSet& folders, const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && !inside_linked_folders(folders, path)) return Err{outside_message(path)};
    return {};
}

// A project file is used only while its folder and the file itself, links followed, stay inside a
// linked folder: a repository can carry a ".vantorelle" or "mcp.json" link to anywhere.
Result<void, std::string> check_project_links(const LinkedFolderSet& folders, const fs::path& path) {
    TRY_VOID(check_project_entry(folders, path.parent_path()));
    return check_project_entry(folders, path);
}

// The same check for a folder already opened: the place the descriptor really names, so a link
// swapped in after the check above cannot redirect what is written through it.
Result<void, std::string> check_project_folder_fd(const LinkedFolderSet& folders, int dir, const fs::path& shown) {
    std::array<char, 4096> buffer{};
    const std::string proc = fmt::format("/proc/self/fd/{}", dir);
    const ssize_t n = ::readlink(proc.c_str(), buffer.data(), buffer.size() - 1);
    if (n <= 0 || static_cast<std::size_t>(n) >= buffer.size() - 1) return Err{outside_message(shown)};
    const fs::path real(std::string(buffer.data(), static_cast<std::size_t>(n)));
    if (!inside_linked_folders(folders, real)) return Err{outside_message(shown)};
    return {};
}

Result<UniqueFd, std::string> open_folder(const fs::path& folder) {
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return Err{system_text(errno)};
    return dir;
}

enum class MissingFolders {
    Create,  // the file's own folder: made with its missing ancestors
    Refuse,  // the folder a link leads to: it must be there already
};

// Opens the folder the file is written in, creating it first when `missing` says so; for a
// project file the opened folder must still lie inside a linked folder (kind "invalid" when it
// does not, "io" for a system error).
Result<UniqueFd, McpConfigError> make_parent_folder(const LinkedFolderSet& folders, const fs::path& parent, bool project,
                                                    MissingFolders missing = MissingFolders::Create) {
    if (missing == MissingFolders::Create) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return Err{McpConfigError::io(ec.message())};
    }
    auto dir = open_folder(parent);
    if (!dir) return Err{McpConfigError::io(dir.error())};
    if (project) {
        auto inside = check_project_folder_fd(folders, dir->get(), parent);
        if (!inside) return Err{McpConfigError::invalid(inside.error())};
    }
    return std::move(dir).value();
}

// As many links in a row as the system itself follows in one path.
constexpr int kMaxLinkHops = 40;

// Where the file's bytes are: `shown` is the path the page and the runtime know the file by,
// `real` the file it leads to, its links followed once (the same path when it is no link). Every
// step after the resolution reads and writes `real`, so a link changed meanwhile cannot make the
// revision check look at one file and the write replace another.
struct ConfigFileAt {
    fs::path shown;
    fs::path real;
    bool through_link = false;
};

// Follows `path` while it is a link, each target read against the folder of the link holding it;
// a missing file or one that is no link ends the walk.
Result<fs::path, McpConfigError> follow_file_links(const fs::path& path) {
    fs::path at = path;
    for (int hop = 0;; ++hop) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (hop == kMaxLinkHops) return Err{McpConfigError::io(system_text(ELOOP))};
        std::error_code ec;
        const fs::path target = fs::read_symlink(at, ec);
        if (ec) return Err{McpConfigError::io(ec.message())};
        at = target.is_absolute() ? target : at.parent_path() / target;
    }
}

// Resolves the file at `path`. A project file's folder, and for a link the folder it leads to and
// the file there, must lie inside the linked folders: the same rules for the target as for a
// file in place.
Result<ConfigFileAt, McpConfigError> resolve_config_file(const LinkedFolderSet& folders, const fs::path& path, bool project) {
    if (project) {
        auto folder = check_project_entry(folders, path.parent_path());
        if (!folder) return Err{McpConfigError::invalid(folder.error())};
    }
    ConfigFileAt at{path, TRY(follow_file_links(path))};
    at.through_link = at.real != path;
    if (!at.through_link) {
        if (project) {
            auto file = check_project_entry(folders, path);
            if (!file) return Err{McpConfigError::invalid(file.error())};
        }
        return at;
    }
    const fs::path name = at.real.filename();
    if (name.empty() || name == "." || name == "..")
        return Err{McpConfigError::invalid(fmt::format("{} does not link to a file", lossy_path_text(path)))};
    if (project && !check_project_links(folders, at.real)) return Err{McpConfigError::invalid(outside_message(path))};
    return at;
}

// Where a resolved file is written: its folder, opened, and its name there. A file in place gets
// its folder made with the missing ancestors. A link's target folder must be there already, rather
// than have that folder made wherever the link points (a disk not mounted, a checkout not made
// yet). A save and "open" both write here, so they make the file in the same place and refuse the
// same links with the same words.
struct WritePlace {
    UniqueFd dir;
    std::string name;
};

Result<WritePlace, McpConfigError> open_write_place(const LinkedFolderSet& folders, const ConfigFileAt& at, bool project) {
    const fs::path& real = at.real;
    if (!real.has_parent_path()) return Err{McpConfigError::invalid("no folder")};
    struct stat st {};
    if (at.through_link && ::stat(real.parent_path().c_str(), &st) != 0 && errno == ENOENT)
        return Err{McpConfigError::invalid(fmt::format("{} links to {}, in a folder that does not exist",
                                                       lossy_path_text(at.shown), lossy_path_text(real)))};
    UniqueFd dir = TRY(make_parent_folder(folders, real.parent_path(), project,
                                          at.through_link ? MissingFolders::Refuse : MissingFolders::Create));
    return WritePlace{std::move(dir), real.filename().string()};
}

std::string temp_name_for(const fs::path& path) {
    return fmt::format(".{}.{}.tmp", lossy_path_text(path.filename()), static_cast<long>(::getpid()));
}

// The message of a JSON reader error without the library's "[json.exception...] " tag, as valid
// UTF-8: the reader quotes the bytes it stopped at, which can be half of a character.
std::string reader_message(const nlohmann::json::exception& e) {
    std::string_view text = e.what();
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("] ");
        if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return lossy_utf8(text);
}

}  // namespace

ordered_json McpConfigFile::to_json() const {
    ordered_json out = ordered_json::object();
    out["path"] = path;
    out["exists"] = exists;
    out["text"] = text;
    out["revision"] = revision;
    return out;
}

McpConfigError McpConfigError::invalid(std::string_view message) {
    McpConfigError e;
    e.kind = Kind::Invalid;
    e.message = lossy_utf8(message);
    return e;
}

McpConfigError McpConfigError::io(std::string_view message) {
    McpConfigError e;
    e.kind = Kind::Io;
    e.message = lossy_utf8(message);
    return e;
}

McpConfigError McpConfigError::conflict(McpConfigFile current) {
    McpConfigError e;
    e.kind = Kind::Conflict;
    e.current = std::move(current);
    return e;
}

std::string_view McpConfigError::kind_name() const {
    switch (kind) {
        case Kind::Invalid: return "invalid";
        case Kind::Conflict: return "conflict";
        case Kind::Io: return "io";
    }
    fatal("McpConfigError: unknown kind");
}

ordered_json McpConfigError::to_json() const {
    ordered_json out = ordered_json::object();
    out["kind"] = kind_name();
    if (kind == Kind::Conflict) {
        out["current"] = current ? current->to_json() : McpConfigFile{}.to_json();
        return out;
    }
    out["message"] = message;
    return out;
}

Result<fs::path, std::string> mcp_config_path(const LinkedFolderSet& folders, const std::optional<std::string>& folder) {
    if (folder) {
        // A NUL would cut the system's view of the path short of the one checked here.
        if (folder->find('\0') != std::string::npos) return Err{std::string("Unknown folder")};
        if (!inside_linked_folders(folders, fs::path(*folder))) return Err{std::string("Unknown folder")};
        return fs::path(*folder) / ".vantorelle" / kFileName;
    }
    return TRY(mcp_user_folder()) / kFileName;
}

Result<fs::path, std::string> mcp_user_folder() {
    if (const char* home = std::getenv("VANTORELLE_HOME"); home && *home) {
        fs::path base(home);
        // A relative value would follow whatever the working folder happens to be.
        if (!base.is_absolute()) return Err{std::string("VANTORELLE_HOME must be an absolute path")};
        return base;
    }
    auto profile = platform::home_dir();
    if (!profile) return Err{profile.error()};
    return profile.value() / ".vantorelle";
}

namespace {

// Reads the resolved file: its bytes from `real`, shown under the path the page knows. A link put
// in place of `real` since its resolution is not followed.
Result<McpConfigFile, McpConfigError> read_config_file(const ConfigFileAt& at) {
    McpConfigFile file;
    file.path = lossy_path_text(at.shown);
    // Non-blocking so that a pipe planted at the name cannot stall the caller.
    UniqueFd fd(::open(at.real.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!fd.valid()) {
        if (errno == ENOENT) return file;
        return Err{McpConfigError::io(system_text(errno))};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Err{McpConfigError::io(system_text(errno))};
    if (S_ISDIR(st.st_mode)) return Err{McpConfigError::io(system_text(EISDIR))};
    if (!S_ISREG(st.st_mode)) return Err{McpConfigError::io(fmt::format("{} is not a regular file", file.path))};

    // Read at most one byte past the limit: enough to know the file is too large.
    std::string bytes;
    bytes.resize(kMcpConfigLimit + 1);
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t n = ::read(fd.get(), bytes.data() + have, bytes.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err{McpConfigError::io(system_text(errno))};
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    bytes.resize(have);
    if (bytes.size() > kMcpConfigLimit)
        return Err{McpConfigError::invalid(fmt::format("{} is larger than 256 KiB; edit it in another editor", file.path))};
    file.revision = sha256_hex(bytes);
    if (!is_valid_utf8(bytes)) return Err{McpConfigError::invalid(fmt::format("{} is not UTF-8 text", file.path))};
    file.exists = true;
    file.text = std::move(bytes);
    return file;
}

}  // namespace

Result<McpConfigFile, McpConfigError> read_mcp_config(const fs::path& path) {
    return read_config_file(ConfigFileAt{path, TRY(follow_file_links(path)), false});
}

Result<McpConfigFile, McpConfigError> load_mcp_config(const LinkedFolderSet& folders,
                                                      const std::optional<std::string>& folder) {
    auto path = mcp_config_path(folders, folder);
    if (!path) return Err{McpConfigError::invalid(path.error())};
    return read_config_file(TRY(resolve_config_file(folders, path.value(), folder.has_value())));
}

Result<void, std::string> check_mcp_config_text(std::string_view text) {
    if (text.size() > kMcpConfigLimit) return Err{std::string("The file may be at most 256 KiB.")};
    std::string_view body = text;
    if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
    // The reader skips a byte-order mark by itself; only the one dropped above is allowed.
    if (body.starts_with(kBom))
        return Err{std::string("Not valid JSON: parse error at line 1, column 1: unexpected byte-order mark")};
    // Refused here what the runtime's reader of the file refuses: text nested more deeply than
    // outside JSON may be.
    auto parsed = parse_json_bounded(body, JsonLimits{kMcpConfigDepth});
    if (!parsed && parsed.error() == JsonFault::too_deep)
        return Err{fmt::format("Not valid JSON: nested more than {} levels deep", kMcpConfigDepth)};
    if (!parsed && holds_nul(body)) return Err{std::string("Not valid JSON: the text holds a NUL byte")};
    if (!parsed) {
        // Read again for the reader's own account of where and why (the depth is known to fit).
        try {
            const json again = json::parse(body.begin(), body.end());
        } catch (const nlohmann::json::exception& e) {
            return Err{"Not valid JSON: " + reader_message(e)};
        }
        return Err{std::string("Not valid JSON")};
    }
    const json value = std::move(parsed).value();
    if (!value.is_object()) return Err{std::string("The file must be a JSON object, e.g. { \"mcpServers\": {} }.")};
    if (auto servers = value.find("mcpServers"); servers != value.end() && !servers->is_object())
        return Err{std::string("\"mcpServers\" must be an object of servers by name.")};
    return {};
}

Result<McpConfigFile, McpConfigError> write_mcp_config(const LinkedFolderSet& folders,
                                                       const std::optional<std::string>& folder, std::string_view text,
                                                       std::string_view revision) {
    auto located = mcp_config_path(folders, folder);
    if (!located) return Err{McpConfigError::invalid(located.error())};
    const fs::path path = std::move(located).value();
    const bool project = folder.has_value();

    auto checked = check_mcp_config_text(text);
    if (!checked) return Err{McpConfigError::invalid(checked.error())};

    const ConfigFileAt at = TRY(resolve_config_file(folders, path, project));
    McpConfigFile before = TRY(read_config_file(at));
    if (revision != before.revision) return Err{McpConfigError::conflict(std::move(before))};

    // A link is written through: the new file replaces its target, in the target's folder, and
    // the link stays.
    const WritePlace place = TRY(open_write_place(folders, at, project));
    // A new file is private to the user: its servers' settings can carry tokens.
    auto replaced = atomic_write_at(place.dir.get(), place.name, text, temp_name_for(at.real), NewFileMode::Private);
    if (!replaced) return Err{McpConfigError::io(system_text(replaced.error().code))};

    return read_config_file(at);
}

Result<fs::path, std::string> prepare_mcp_config_for_open(const LinkedFolderSet& folders,
                                                          const std::optional<std::string>& folder) {
    const fs::path path = TRY(mcp_config_path(folders, folder));
    const bool project = folder.has_value();
    auto resolved = resolve_config_file(folders, path, project);
    if (!resolved) return Err{resolved.error().message};
    const ConfigFileAt at = std::move(resolved).value();

    // Whatever stands at the end of the links is opened as it is.
    struct stat st {};
    if (::lstat(at.real.c_str(), &st) == 0) return path;

    auto place = open_write_place(folders, at, project);
    if (!place) return Err{place.error().message};
    const int dir = place->dir.get();
    const std::string& name = place->name;
    // Exclusive and without following links: a file or link put there since the resolution is
    // left as it is.
    UniqueFd file(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return Err{system_text(errno)};
    bool written = write_all(file.get(), kMcpConfigTemplate);
    int err = written ? 0 : errno;
    if (written && file.close_checked() != 0) {
        err = errno;
        written = false;
    }
    if (!written) {
        file.reset();
        ::unlinkat(dir, name.c_str(), 0);
        return Err{system_text(err)};
    }
    return path;
}

}  // namespace vantorelle
