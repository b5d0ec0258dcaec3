/*
 * Checks an installation, unpacks an update package beside it and exchanges the two folders. The
 * steps build on each other: check_installation, then Staging::create for a private folder in the
 * same parent, unpack_package into a folder that must not exist yet, check_unpacked against the
 * target and the announced version, and swap_in. The steps before swap_in only read the
 * installation, so a failure there leaves it as it was. A failed unpack leaves its partial tree
 * behind, which goes with the staging folder when it lies inside.
 */
#include "updates/package_install.h"

#include "base/json.h"
#include "base/text.h"
#include "base/unique_fd.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vantorelle::updates {

namespace fs = std::filesystem;

namespace {

// What one package may unpack to.
constexpr std::uint64_t kUnpackedLimit = 4ull * 1024 * 1024 * 1024;
// Counts archive headers, so folders, links and the root entry use it up as well as files.
constexpr std::size_t kEntryLimit = 100000;

std::string errno_text(int err) { return std::strerror(err); }

Result<json, std::string> read_marker(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return Err{fmt::format("{} is missing", lossy_path_text(file))};
    std::stringstream text;
    text << in.rdbuf();
    std::string body = text.str();
    if (body.size() > 64 * 1024) return Err{fmt::format("{} is too large", lossy_path_text(file))};
    json marker = parse_json(body);
    if (marker.is_discarded() || !marker.is_object()) return Err{fmt::format("{} is not a JSON object", lossy_path_text(file))};
    return marker;
}

// A missing member and one of another type both read as empty, so the callers' comparisons fail
// unless they expect an empty string.
std::string marker_string(const json& marker, const char* name) {
    auto it = marker.find(name);
    return it != marker.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// An entry path of the archive, relative and without "..": "./a/b" and "a/b/" are "a/b".
std::optional<std::string> clean_entry_path(const char* raw) {
    if (!raw) return std::nullopt;
    std::string_view path(raw);
    if (path.empty() || path.front() == '/') return std::nullopt;
    std::string out;
    std::size_t start = 0;
    // start may equal the size: "a/b/" ends with one empty part at index 4, which is skipped like
    // the empty part in "a//b".
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        // Refused wherever it stands: "a/../b" is not folded to "b".
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") {
            if (!out.empty()) out += '/';
            out += part;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;  // empty for the archive's root folder itself
}

// A link target that, read from the link's folder, stays inside the unpacked tree.
bool link_stays_inside(const std::string& entry, std::string_view target) {
    if (target.empty() || target.front() == '/') return false;
    // For "bin/x/link" the count starts at 2, so the target "../../lib/y" goes 1, 0, 1, 2 and
    // passes, while "../../../y" reaches -1 and is refused.
    long depth = static_cast<long>(std::count(entry.begin(), entry.end(), '/'));  // folders above the link
    std::size_t start = 0;
    while (start <= target.size()) {
        std::size_t slash = target.find('/', start);
        std::string_view part = target.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (part == "..") {
            // Tested at each step, as a target that leaves the tree and comes back could still end
            // with a count of 0 or more.
            if (--depth < 0) return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return true;
}

struct ReadArchive {
    archive* a = archive_read_new();
    ~ReadArchive() {
        if (a) archive_read_free(a);
    }
};
// archive_write_free closes the writer too, but its result is dropped here, so a successful unpack
// closes explicitly beforehand.
struct WriteDisk {
    archive* a = archive_write_disk_new();
    ~WriteDisk() {
        if (a) archive_write_free(a);
    }
};

std::string archive_error(archive* a, std::string_view what) {
    const char* message = archive_error_string(a);
    return fmt::format("{}: {}", what, message ? message : "unknown error");
}

}  // namespace

InstallTarget install_target_for(const fs::path& executable, std::string main_binary, std::string identifier) {
    return InstallTarget{executable.parent_path(), std::move(main_binary), std::move(identifier)};
}

Result<void, std::string> check_installation(const InstallTarget& target) {
    // The staging folder and the renames need a parent folder, which the root does not have, and a
    // relative path would depend on the working directory.
    if (target.dir.empty() || !target.dir.is_absolute() || target.dir == target.dir.root_path())
        return Err{fmt::format("{} is not an installation folder", lossy_path_text(target.dir))};
    auto marker = read_marker(target.dir / kInstallationMarker);
    if (!marker)
        return Err{fmt::format("this copy was not installed from an update package ({})", marker.error())};
    if (marker_string(*marker, "identifier") != target.identifier)
        return Err{fmt::format("{} belongs to another product", lossy_path_text(target.dir / kInstallationMarker))};
    // Staging and renaming change entries of the parent folder, so that is where write and search
    // permission count.
    if (::access(target.dir.parent_path().c_str(), W_OK | X_OK) != 0)
        return Err{fmt::format("cannot write beside the installation in {}: {}", lossy_path_text(target.dir.parent_path()),
                               errno_text(errno))};
    return {};
}

Result<Staging, std::string> Staging::create(const InstallTarget& target) {
    // For /opt/app the template is /opt/.app.update-XXXXXX, and mkdtemp replaces the six X in
    // place. A sibling is normally on the same file system, which the renames need.
    std::string name = (target.dir.parent_path() / ("." + target.dir.filename().string() + ".update-XXXXXX")).string();
    if (!::mkdtemp(name.data()))
        return Err{fmt::format("cannot create a folder beside the installation: {}", errno_text(errno))};
    return Staging(fs::path(name));
}

// The source is left with an empty path, which its destructor takes as nothing to remove; without
// the exchange both objects could delete the folder.
Staging::Staging(Staging&& other) noexcept : m_dir(std::exchange(other.m_dir, fs::path())) {}

Staging::~Staging() {
    if (m_dir.empty()) return;
    // With an error code a failed removal is ignored instead of thrown out of the destructor.
    std::error_code ec;
    fs::remove_all(m_dir, ec);  // removes links themselves, never what they point to
}

Result<void, std::string> unpack_package(const fs::path& archive_path, const fs::path& dest) {
    if (::mkdir(dest.c_str(), 0755) != 0) return Err{fmt::format("cannot create {}: {}", lossy_path_text(dest), errno_text(errno))};
    ReadArchive in;
    WriteDisk out;
    if (!in.a || !out.a) return Err{std::string("cannot read archives")};
    // Only tar is enabled, plain or compressed with gzip, xz or zstd; another format is refused.
    archive_read_support_format_tar(in.a);
    archive_read_support_filter_gzip(in.a);
    archive_read_support_filter_xz(in.a);
    archive_read_support_filter_zstd(in.a);
    // The writer backs up the path checks made below: it refuses to write through a symbolic link
    // or a path with "..", and NO_OVERWRITE keeps a later entry from replacing an earlier file.
    archive_write_disk_set_options(out.a, ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                              ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_NO_OVERWRITE);
    if (archive_read_open_filename(in.a, archive_path.c_str(), 1 << 16) != ARCHIVE_OK)
        return Err{archive_error(in.a, "the package is not a readable archive")};

    std::uint64_t total = 0;
    std::size_t entries = 0;
    // Without links in the prefix, the check for writing through links covers only what the
    // package itself brings.
    std::error_code ec;
    const std::string root = fs::canonical(dest, ec).string();
    if (ec) return Err{fmt::format("cannot resolve {}: {}", lossy_path_text(dest), ec.message())};
    for (;;) {
        archive_entry* entry = nullptr;
        int rc = archive_read_next_header(in.a, &entry);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) return Err{archive_error(in.a, "the package is damaged")};
        if (++entries > kEntryLimit) return Err{std::string("the package holds too many files")};

        const char* raw = archive_entry_pathname(entry);
        auto path = clean_entry_path(raw);
        if (!path) return Err{fmt::format("the package holds a path outside its folder: {}", raw ? raw : "")};
        const mode_t type = archive_entry_filetype(entry);
        // "./" cleans to an empty path. It stands for dest, which exists already, so there is
        // nothing to write.
        if (path->empty()) {
            if (type != AE_IFDIR) return Err{std::string("the package's root is not a folder")};
            continue;
        }
        // A hard link names its target from the archive's root, so it is cleaned like an entry
        // path and put under root; left relative, it would be looked up from the working
        // directory. A symbolic link's target is read from the link's folder and stays as written.
        if (const char* hardlink = archive_entry_hardlink(entry)) {
            auto target = clean_entry_path(hardlink);
            if (!target || target->empty()) return Err{fmt::format("the package holds a link outside its folder: {}", *path)};
            archive_entry_set_hardlink(entry, (root + "/" + *target).c_str());
        } else if (type == AE_IFLNK) {
            const char* target = archive_entry_symlink(entry);
            if (!target || !link_stays_inside(*path, target))
                return Err{fmt::format("the package holds a link outside its folder: {}", *path)};
        } else if (type != AE_IFREG && type != AE_IFDIR) {
            return Err{fmt::format("the package holds {}, which is neither a file, a folder nor a link", *path)};
        }
        if (type == AE_IFREG) {
            // A negative size would turn into a huge unsigned number, hence the floor of 0. The
            // sum uses the declared sizes and is tested before the entry's data is written.
            total += static_cast<std::uint64_t>(std::max<la_int64_t>(0, archive_entry_size(entry)));
            if (total > kUnpackedLimit) return Err{std::string("the package unpacks to more than the updater accepts")};
        }
        // No set-id or sticky bits, nothing writable by others; folders stay enterable.
        mode_t perm = archive_entry_perm(entry) & 0755;
        // A file stored as 0666 gets 0644 and one as 04777 gets 0755, while a folder stored as
        // 0600 gets 0700.
        if (type == AE_IFDIR) perm |= 0700;
        archive_entry_set_perm(entry, perm);
        archive_entry_set_pathname(entry, (root + "/" + *path).c_str());

        if (archive_write_header(out.a, entry) != ARCHIVE_OK) return Err{archive_error(out.a, fmt::format("cannot unpack {}", *path))};
        if (type == AE_IFREG && archive_entry_size(entry) > 0) {
            const void* block;
            size_t size;
            la_int64_t offset;
            std::uint64_t written = 0;
            for (;;) {
                int r = archive_read_data_block(in.a, &block, &size, &offset);
                if (r == ARCHIVE_EOF) break;
                if (r != ARCHIVE_OK) return Err{archive_error(in.a, "the package is damaged")};
                written += size;
                // Holds the data to the declared size; otherwise an entry could declare little and
                // slip past the limit on the total.
                if (written > static_cast<std::uint64_t>(archive_entry_size(entry)))
                    return Err{fmt::format("the package's entry {} is longer than it says", *path)};
                if (archive_write_data_block(out.a, block, size, offset) != ARCHIVE_OK)
                    return Err{archive_error(out.a, fmt::format("cannot unpack {}", *path))};
            }
        }
        if (archive_write_finish_entry(out.a) != ARCHIVE_OK) return Err{archive_error(out.a, fmt::format("cannot unpack {}", *path))};
    }
    // Closing applies folder permissions and times that libarchive puts off until the contents are
    // written, so its failure is a failed unpack.
    if (archive_write_close(out.a) != ARCHIVE_OK) return Err{archive_error(out.a, "cannot finish unpacking")};
    return {};
}

Result<void, std::string> check_unpacked(const fs::path& dir, const InstallTarget& target, const std::string& version) {
    auto marker = read_marker(dir / kInstallationMarker);
    if (!marker) return Err{fmt::format("the package is not an installation: {}", marker.error())};
    if (marker_string(*marker, "identifier") != target.identifier) return Err{std::string("the package is for another product")};
    if (std::string held = marker_string(*marker, "version"); held != version)
        return Err{fmt::format("the package holds version {}, not the announced {}", held, version)};
    struct stat st{};
    const fs::path binary = dir / target.main_binary;
    // lstat does not follow links, so a symbolic link in place of the binary is refused even when
    // it leads to an executable.
    if (::lstat(binary.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & S_IXUSR) == 0)
        return Err{fmt::format("the package has no executable {}", target.main_binary)};
    return {};
}

Result<void, std::string> swap_in(const fs::path& incoming, const InstallTarget& target) {
    const fs::path parent = target.dir.parent_path();
    UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return Err{fmt::format("cannot open {}: {}", lossy_path_text(parent), errno_text(errno))};
    // The incoming folder takes the installation's mode (0700 from staging otherwise).
    struct stat st{};
    // Done before the swap, because afterwards target.dir names the new files.
    if (::stat(target.dir.c_str(), &st) == 0) ::chmod(incoming.c_str(), st.st_mode & 07777);

    const std::string name = target.dir.filename().string();
    // The exchange is a single step: the installation's path names either the old or the new
    // folder, never nothing, and the old files end up under incoming's path. The sync that follows
    // opens the parent again because fsync does not work on an O_PATH descriptor.
    if (::renameat2(AT_FDCWD, incoming.c_str(), dir.get(), name.c_str(), RENAME_EXCHANGE) == 0) {
        ::fsync(UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)).get());
        return {};
    }
    const int err = errno;
    // These three may mean that the exchange itself is not available; anything else is reported at
    // once, with nothing moved.
    if (err != EINVAL && err != ENOSYS && err != EXDEV)
        return Err{fmt::format("cannot swap in the new files: {}", errno_text(err))};

    // Without an exchanging rename: move the installation aside, move the new files in, and put
    // the installation back if the second step fails.
    const fs::path aside = incoming.string() + ".previous";
    // From here until the next rename succeeds the installation's path names nothing.
    if (::rename(target.dir.c_str(), aside.c_str()) != 0)
        return Err{fmt::format("cannot move the installation aside: {}", errno_text(errno))};
    if (::rename(incoming.c_str(), target.dir.c_str()) != 0) {
        // Saved first, as putting the installation back may overwrite errno.
        const int move_err = errno;
        ::rename(aside.c_str(), target.dir.c_str());
        return Err{fmt::format("cannot move the new files in: {}", errno_text(move_err))};
    }
    // `incoming` now names the previous files, as after an exchange.
    ::rename(aside.c_str(), incoming.c_str());
    return {};
}

}  // namespace vantorelle::updates
