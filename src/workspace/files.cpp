/*
 * Carries out file operations inside a workspace folder: read, write, create, rename, remove,
 * list, upload and download. A requested path is resolved against the root and then reached
 * through a descriptor of that root, and system errors are turned into errors that name the path
 * the caller gave. Write and upload share one route that makes writers of a target take turns
 * through process-wide state, checks the file that stands there and replaces it atomically.
 * Listing walks folders breadth first, sorts each in a natural order that ignores case, and cuts
 * the result into pages.
 */
#include "workspace/files.h"

#include "base/atomic_write.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "workspace/fs_handle.h"

#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cerrno>
#include <condition_variable>
#include <ctime>
#include <cwctype>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

namespace vantorelle::workspace {

namespace {

// These megabyte figures only go into error messages; the comparisons use kTextLimit and
// kTransferLimit in bytes, so the two must be changed together.
constexpr unsigned kTextLimitMb = 5;
constexpr unsigned kTransferLimitMb = 90;

// --- one writer per target -----------------------------------------------------------------------

// The temp name of a write depends only on the target and the process, so two writes of one
// target must not overlap. Writers of the same canonical target take turns here; the turn covers
// the etag check too, so two writes holding the same etag cannot both succeed.
class TargetTurn {
public:
    // Blocks while another thread holds the same key; writers of other keys only share the short
    // use of the mutex. Which of several waiters goes next is not fixed. A thread that already
    // holds a key must not ask for it again, or it waits for itself.
    explicit TargetTurn(std::string key) : m_key(std::move(key)) {
        std::unique_lock lock(s_mutex);
        Slot& slot = s_slots[m_key];
        // Counting this thread before it sleeps keeps the departing holder from erasing the slot
        // that the reference points to. Changes to other keys do not move it, since a std::map
        // keeps references to its elements valid.
        ++slot.waiting;
        s_changed.wait(lock, [&] { return !slot.busy; });
        --slot.waiting;
        slot.busy = true;
    }
    // A copy would give the same turn back twice.
    TargetTurn(const TargetTurn&) = delete;
    TargetTurn& operator=(const TargetTurn&) = delete;
    ~TargetTurn() {
        std::lock_guard lock(s_mutex);
        auto it = s_slots.find(m_key);
        it->second.busy = false;
        // With nobody waiting the slot goes away, so the map holds only targets in use and does
        // not grow with each path written.
        if (it->second.waiting == 0) s_slots.erase(it);
        // All keys share one condition variable. Waking a single thread could pick a waiter for
        // another key, which would go back to sleep while the right one never hears of the change.
        s_changed.notify_all();
    }

private:
    struct Slot {
        bool busy = false;
        // Threads blocked in the constructor; the holder itself is not counted.
        int waiting = 0;
    };
    static inline std::mutex s_mutex;
    static inline std::condition_variable s_changed;
    static inline std::map<std::string, Slot> s_slots;
    std::string m_key;
};

// --- small file helpers --------------------------------------------------------------------------

LocalResult<Fd> root_handle(const fs::path& root, std::string_view page_path) {
    auto fd = open_root(root);
    if (!fd) return Err{local_error_from_io(fd.error(), page_path)};
    return std::move(fd).value();
}

// The metadata of an entry below the root, links not followed anywhere (a link there now is an
// escape, since the resolved path held none).
FsResult<struct stat> stat_beneath(int root_fd, std::string_view rel) {
    // O_PATH gives a handle that is good enough for fstat without opening the file's content, so
    // no read permission on the file is needed and a FIFO or device is not triggered.
    auto fd = open_beneath(root_fd, rel, O_PATH);
    if (!fd) return Err{fd.error()};
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return Err{errno};
    return st;
}

// Reads up to `cap` bytes; stops early at end of file.
FsResult<std::string> read_capped(int fd, std::uint64_t cap, std::uint64_t size_hint) {
    std::string out;
    // The buffer starts at the hint, raised to at least 4096 and held to the cap, so a file that
    // reports size 0 is still read. With a cap of 10000 and a hint of 0 it grows from 4096 to 8192
    // to 10000.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, std::max<std::uint64_t>(size_hint, 4096))));
    std::size_t used = 0;
    // Stopping at the cap does not tell whether the file ends there. Callers that must know pass
    // their limit plus one and compare the length they get back.
    while (used < cap) {
        // A full buffer has to grow before the next read: asking for zero bytes returns 0, which
        // would pass for end of file.
        if (used == out.size())
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, static_cast<std::uint64_t>(out.size()) * 2)));
        ssize_t n = ::read(fd, out.data() + used, out.size() - used);
        if (n < 0) {
            // A signal arrived before any byte was read, so the read is simply tried again.
            if (errno == EINTR) continue;
            return Err{errno};
        }
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
    }
    // Drops the unused tail, which would otherwise be returned as zero bytes after the content.
    out.resize(used);
    return out;
}

// Opens a file below the root for reading without blocking on a FIFO or device, and checks on
// the open handle that it is a regular file.
struct OpenedFile {
    Fd fd;
    // Taken from the open handle, so size and etag describe the file being read even if another
    // one is renamed over its path.
    struct stat st {};
};
LocalResult<OpenedFile> open_regular_file(const fs::path& root, const fs::path& target, std::string_view page_path) {
    Fd root_fd = TRY(root_handle(root, page_path));
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal of the process.
    auto fd = open_beneath(root_fd.get(), relative_to(root, target), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!fd) return Err{local_error_from_io(fd.error(), page_path)};
    OpenedFile file{std::move(fd).value(), {}};
    if (::fstat(file.fd.get(), &file.st) != 0) return Err{local_error_from_io(errno, page_path)};
    if (!S_ISREG(file.st.st_mode))
        return Err{make_local_error(LocalErrorCode::Conflict, fmt::format("{} is a folder", page_path))};
    return file;
}

// Writes `bytes` to `target` so that it holds either its old content or all of the new content:
// an exclusive temp file beside it, flushed, given the target's mode, renamed over it. Returns
// the metadata of the new content, taken from the temp file before the rename (the rename keeps
// it), so the etag belongs to exactly these bytes even if another program touches the target at
// once. The caller holds the target's turn.
LocalResult<struct stat> write_in_root_atomically(int root_fd, const fs::path& root, const fs::path& target,
                                                  std::string_view bytes, std::string_view page_path) {
    const std::string rel = relative_to(root, target);
    // An empty relative path leaves no file name to write to.
    if (rel.empty()) return Err{outside_root_error(page_path)};
    const std::size_t slash = rel.rfind('/');
    const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
    // The process id keeps two processes from sharing a temp file, which a turn inside one process
    // cannot do. For notes.md in process 4321 the name is .notes.md.vantorelle-4321.tmp.
    const std::string temp = fmt::format(".{}.vantorelle-{}.tmp", lossy_utf8(name), ::getpid());
    // A name so long that its temp name would be refused fails here, before any folder is made.
    if (temp.size() > NAME_MAX) return Err{path_too_long_error(page_path)};
    // The parent is kept open as a descriptor and the write names the file relative to it, so
    // moving the folder's path meanwhile does not redirect the write.
    auto parent = open_parent_creating(root_fd, rel);
    if (!parent) return Err{local_error_from_io(parent.error(), page_path)};
    // A new file gets the mode editors give one (0666 less the umask); a replaced one keeps its own.
    auto written = atomic_write_at(parent->dir.get(), name, bytes, temp, NewFileMode::Shared);
    if (!written) return Err{local_error_from_io(written.error().code, page_path)};
    return written.value();
}

// The shared path of write and upload: the target is resolved and takes its turn; a folder at it
// is refused; `check` sees the metadata of the file that stands there (or nullptr for none) and
// may refuse the write; then the bytes are written.
template <class Check>
LocalResult<json> write_checked(const fs::path& root, std::string_view page_path, std::string_view bytes, Check check) {
    // Resolving comes before the turn because the resolved path is its key: two spellings of one
    // file have to compete for the same slot.
    const fs::path target = TRY(resolve_target_in_root(root, page_path));
    // Held until the function returns, so the lookup, the check and the rename form one step for
    // the writers in this process.
    TargetTurn turn(target.native());
    Fd root_fd = TRY(root_handle(root, page_path));
    // Looked up only after the turn is taken. Metadata read earlier could predate the previous
    // writer's rename, and its old etag would still match.
    auto existing = stat_beneath(root_fd.get(), relative_to(root, target));
    // An escape is refused at once. A target that cannot be looked up for another reason,
    // typically because it does not exist yet, is passed to the check as nullptr.
    if (!existing && existing.error() == kEscapedRoot) return Err{outside_root_error(page_path)};
    const struct stat* current = nullptr;
    if (existing) {
        if (S_ISDIR(existing->st_mode))
            return Err{make_local_error(LocalErrorCode::Conflict, fmt::format("{} is a folder", page_path))};
        // Resolves once more by the rule that reads use for existing files. The path is dropped;
        // only a refusal matters here.
        TRY(resolve_in_root(root, page_path));
        current = &*existing;
    }
    TRY_VOID(check(current));
    struct stat written = TRY(write_in_root_atomically(root_fd.get(), root, target, bytes, page_path));
    return json{{"etag", make_etag(written)}};
}

}  // namespace

// --- read and write ----------------------------------------------------------------------------

LocalResult<ordered_json> local_fs_read(const fs::path& root, const ReadArgs& args) {
    const std::string_view page_path = args.path;
    const fs::path target = TRY(resolve_in_root(root, page_path));
    OpenedFile file = TRY(open_regular_file(root, target, page_path));
    const auto size = static_cast<std::uint64_t>(file.st.st_size);

    // Shapes the answer for content that is not sent as text. This is a successful result, not an
    // error, and tooLarge is set for small binary files too, so the binary field is what tells the
    // cases apart.
    auto too_large = [&](std::uint64_t reported, bool binary) {
        ordered_json out = ordered_json::object();
        out["tooLarge"] = true;
        out["size"] = reported;
        out["binary"] = binary;
        return out;
    };
    // The size alone rules the text out, so only the first bytes are read, to fill in the binary
    // field. If that read fails, the field is false and the request still succeeds.
    if (size > kTextLimit) {
        auto head = read_capped(file.fd.get(), kSniffBytes, kSniffBytes);
        return too_large(size, head.ok() && looks_binary(*head));
    }
    // The file may have grown since its metadata was read: never take more than the limit + 1.
    auto content = read_capped(file.fd.get(), kTextLimit + 1, size);
    if (!content) return Err{local_error_from_io(content.error(), page_path)};
    const std::string& text = *content;
    const bool binary = looks_binary(std::string_view(text).substr(0, kSniffBytes));
    // Reached only when the file grew after its metadata was taken, since a larger size was
    // already handled above.
    if (text.size() > kTextLimit) {
        struct stat now {};
        // The earlier size is out of date here, so the handle is asked again; if that fails, the
        // count of bytes read stands in.
        const std::uint64_t grown = ::fstat(file.fd.get(), &now) == 0 ? static_cast<std::uint64_t>(now.st_size) : text.size();
        // The larger of the two is reported because the file may have shrunk again, and a size
        // within the limit would contradict tooLarge.
        return too_large(std::max<std::uint64_t>(grown, text.size()), binary);
    }
    // The binary test sees only the first kSniffBytes, so the whole text is still validated before
    // it goes into JSON.
    if (binary || !is_valid_utf8(text)) return too_large(size, true);

    ordered_json out = ordered_json::object();
    // The reference named text points into this string, so nothing may use it after the move.
    out["text"] = std::move(*content);
    // Built from the metadata taken before the read. If the file changed in between, the etag is
    // already out of date and a write that relies on it is refused.
    out["etag"] = make_etag(file.st);
    out["size"] = size;
    return out;
}

LocalResult<json> local_fs_write(const fs::path& root, const WriteArgs& args) {
    const std::string_view page_path = args.path;
    if (args.text.size() > kTextLimit) return Err{too_large_error(page_path, kTextLimitMb, args.text.size())};
    // Decides from the file and the etag together. With no file, a write without an etag creates
    // it, while an etag means that the file the caller knew is gone, reported with an empty
    // current tag. With a file, the etag must be given and must match, so a caller that never read
    // the file cannot overwrite it by accident; the refusal carries the current tag.
    return write_checked(root, page_path, args.text, [&](const struct stat* current) -> LocalResult<void> {
        if (!current) {
            if (args.etag) return Err{etag_mismatch_error(page_path, "")};
            return {};
        }
        std::string tag = make_etag(*current);
        if (!args.etag || *args.etag != tag) return Err{etag_mismatch_error(page_path, std::move(tag))};
        return {};
    });
}

// --- mkdir, rename, remove ---------------------------------------------------------------------

LocalResult<json> local_fs_mkdir(const fs::path& root, const MkdirArgs& args) {
    const std::string_view page_path = args.path;
    const fs::path target = TRY(resolve_target_in_root(root, page_path));
    Fd root_fd = TRY(root_handle(root, page_path));
    const std::string rel = relative_to(root, target);
    auto existing = stat_beneath(root_fd.get(), rel);
    // Only something that exists and is not a folder is refused here. A failed lookup is normal
    // for a folder yet to be made, and any real obstacle comes back from open_dirs_creating.
    if (existing && !S_ISDIR(existing->st_mode))
        return Err{make_local_error(LocalErrorCode::Conflict, fmt::format("{} is a file", page_path))};
    auto made = open_dirs_creating(root_fd.get(), rel);
    if (!made) return Err{local_error_from_io(made.error(), page_path)};
    return json(nullptr);
}

LocalResult<json> local_fs_rename(const fs::path& root, const RenameArgs& args) {
    const fs::path source = TRY(refuse_workspace_root(root, args.from));
    const fs::path destination = TRY(resolve_target_in_root(root, args.to));
    // Must come before the existence check, which would otherwise report that the item already
    // exists when it is renamed to its own path.
    if (destination == source) return json(nullptr);
    // Moving a to a/b/c would put a folder inside itself. The test has to come before the
    // destination's parents are created, as that would leave a/b behind, and before the rename,
    // whose EINVAL for this case would be mistaken for missing no-replace support.
    if (is_within(source, destination))
        return Err{bad_request_error(fmt::format("{} is inside {}", args.to, args.from))};
    // Moving something onto the root would replace the workspace itself.
    if (destination == root) return Err{bad_request_error("The folder itself can't be changed")};

    auto exists_message = [&] {
        return make_local_error(LocalErrorCode::Conflict, fmt::format("{} already exists", args.to));
    };
    struct stat st {};
    // Gives a clear refusal before any folder is made, but does not settle the matter, since
    // something may appear later; the flag on the rename does that. lstat also counts a dangling
    // link as existing.
    if (!args.overwrite && ::lstat(destination.c_str(), &st) == 0) return Err{exists_message()};

    Fd root_fd = TRY(root_handle(root, args.from));
    // The source's parent is only opened, never created, and it goes first, so a wrong source
    // folder fails before any destination folder is made.
    auto from = open_parent_beneath(root_fd.get(), relative_to(root, source));
    if (!from) return Err{local_error_from_io(from.error(), args.from)};
    auto to = open_parent_creating(root_fd.get(), relative_to(root, destination));
    if (!to) return Err{local_error_from_io(to.error(), args.to)};

    const unsigned flags = args.overwrite ? 0 : RENAME_NOREPLACE;
    // Both names are relative to parents that are already open, so this step does not walk the
    // full paths again. With RENAME_NOREPLACE the kernel tests for an existing destination and
    // renames in one step.
    int rc = ::renameat2(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str(), flags);
    // EINVAL is read as an unsupported flag only when a flag was passed; in a plain rename it is a
    // real error and falls through.
    if (rc != 0 && errno == EINVAL && flags != 0) {
        // A file system without no-replace renames: the check above is the best left.
        if (::fstatat(to->dir.get(), to->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return Err{exists_message()};
        rc = ::renameat(from->dir.get(), from->name.c_str(), to->dir.get(), to->name.c_str());
    }
    if (rc != 0) {
        // Without the flag, EEXIST can mean that a folder in the way is not empty, so that case
        // goes through the general mapping.
        if (errno == EEXIST && flags != 0) return Err{exists_message()};
        return Err{local_error_from_io(errno, args.from)};
    }
    return json(nullptr);
}

LocalResult<json> local_fs_remove(const fs::path& root, const RemoveArgs& args) {
    const std::string_view page_path = args.path;
    const fs::path target = TRY(refuse_workspace_root(root, page_path));
    Fd root_fd = TRY(root_handle(root, page_path));
    auto parent = open_parent_beneath(root_fd.get(), relative_to(root, target));
    if (!parent) return Err{local_error_from_io(parent.error(), page_path)};
    // Both this descriptor and the name below borrow from parent, which has to stay alive until
    // the last call that uses them.
    const int dir = parent->dir.get();
    const char* name = parent->name.c_str();

    struct stat st {};
    // The entry itself is examined, not what it points to. A link to a folder therefore takes the
    // last branch, where the link is unlinked and its target stays.
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Err{local_error_from_io(errno, page_path)};
    if (S_ISDIR(st.st_mode)) {
        if (args.recursive) {
            auto removed = remove_tree_at(dir, parent->name);
            if (!removed) return Err{local_error_from_io(removed.error(), page_path)};
            return json(nullptr);
        }
        // Without recursive, the kernel removes the folder only if it is empty, so no separate
        // test is needed that could be out of date.
        if (::unlinkat(dir, name, AT_REMOVEDIR) != 0) {
            // POSIX allows either code for a folder that is not empty; folding them into one gives
            // the caller the same error on each file system.
            const int err = errno == EEXIST ? ENOTEMPTY : errno;
            return Err{local_error_from_io(err, page_path)};
        }
        return json(nullptr);
    }
    if (::unlinkat(dir, name, 0) != 0) return Err{local_error_from_io(errno, page_path)};
    return json(nullptr);
}

// --- tree --------------------------------------------------------------------------------------

namespace {

// Folders with these exact names are listed and marked heavy but not entered, which keeps large
// trees from using up the entry limit. Asking for such a folder directly still lists it, because
// the mark is applied only to entries found inside a listing.
constexpr std::string_view kHeavyNames[] = {"node_modules", ".venv", ".next", "target", "vendor", "dist", "build"};

bool is_heavy(std::string_view name) {
    return std::find(std::begin(kHeavyNames), std::end(kHeavyNames), name) != std::end(kHeavyNames);
}

locale_t utf8_locale() {
    // Created once on first use and kept for the life of the process, independent of the global
    // locale. It is null where the system has no C.UTF-8, so callers must test it.
    static locale_t locale = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return locale;
}

// Decodes valid UTF-8 (lossy_utf8's output) into code points.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // The lead byte alone gives the length, which holds only for valid input; a stray
        // continuation byte would be taken for the start of a pair. C3 89 decodes as (3 << 6) | 9
        // = 0xC9.
        int len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
        for (int k = 1; k < len && i + k < text.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
        out.push_back(cp);
        i += static_cast<std::size_t>(len);
    }
    return out;
}

// Appends the code point by the reverse of decode, without checking for surrogates or the upper
// bound. For 0x3C2 the bytes are 0xC0 | 0xF = CF and 0x80 | 2 = 82.
void encode(char32_t cp, std::string& out) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Maps one code point to exactly one, so the cases that give two or depend on neighbours are
// handled in lower_case_text before this is called. Without the locale, characters beyond ASCII
// stay as they are.
char32_t simple_lower(char32_t cp) {
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
    locale_t locale = utf8_locale();
    if (!locale) return cp;
    return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), locale));
}

// A character counts as cased when lower-casing or upper-casing changes it, so digits, punctuation
// and scripts without case do not. Without the locale only ASCII letters qualify.
bool is_cased(char32_t cp) {
    locale_t locale = utf8_locale();
    if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') || (cp >= 'a' && cp <= 'z');
    if (!locale) return false;
    const auto w = static_cast<wint_t>(cp);
    return ::towlower_l(w, locale) != w || ::towupper_l(w, locale) != w;
}

}  // namespace

std::string lower_case_text(std::string_view input) {
    std::string valid = lossy_utf8(input);
    // Plain ASCII needs no decoding and no locale, so it is changed in place.
    if (std::all_of(valid.begin(), valid.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        for (char& c : valid)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
        return valid;
    }
    const std::u32string cps = decode(valid);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t cp = cps[i];
        if (cp == 0x130) {  // capital I with dot above: "i" and a combining dot
            encode(U'i', out);
            encode(0x307, out);
            continue;
        }
        if (cp == 0x3A3) {  // capital sigma: final form at the end of a word
            // Only the direct neighbours count, taken from the undecorated input and not from the
            // output. The last sigma of "ΟΔΟΣ" follows a letter and ends the word, so it becomes
            // ς; one that starts a word or stands alone becomes σ.
            const bool after_cased = i > 0 && is_cased(cps[i - 1]);
            const bool before_cased = i + 1 < cps.size() && is_cased(cps[i + 1]);
            encode(after_cased && !before_cased ? 0x3C2 : 0x3C3, out);
            continue;
        }
        encode(simple_lower(cp), out);
    }
    return out;
}

// Cuts the lower-cased name into runs that are all digits or have none, so that name_chunks_less
// can compare numbers by value. "IMG12b" gives "img", 12 and "b"; an empty name gives no chunks.
std::vector<NameChunk> split_name_for_sort(std::string_view name) {
    const std::string lower = lower_case_text(name);
    std::vector<NameChunk> chunks;
    std::size_t i = 0;
    while (i < lower.size()) {
        const bool digit = lower[i] >= '0' && lower[i] <= '9';
        std::size_t j = i;
        while (j < lower.size() && (lower[j] >= '0' && lower[j] <= '9') == digit) ++j;
        NameChunk chunk;
        chunk.number = digit;
        chunk.text = lower.substr(i, j - i);
        if (digit) {
            constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
            for (char c : chunk.text) {
                const auto d = static_cast<std::uint64_t>(c - '0');
                // The test comes before the multiplication, so the value cannot wrap. A number too
                // big for 64 bits sticks at the maximum, and two such numbers are then told apart
                // by their text.
                chunk.value = chunk.value > (kMax - d) / 10 ? kMax : chunk.value * 10 + d;
            }
        }
        chunks.push_back(std::move(chunk));
        i = j;
    }
    return chunks;
}

// Orders names that differ only in case, so "readme" comes before "Readme". The tree listing uses
// it after the chunk comparison has found a tie.
bool case_tie_less(std::string_view a, std::string_view b) {
    // Swapping the case of ASCII letters puts lower-case first in a byte comparison.
    auto swapped = [](unsigned char c) -> unsigned char {
        if (c >= 'a' && c <= 'z') return static_cast<unsigned char>(c - 'a' + 'A');
        if (c >= 'A' && c <= 'Z') return static_cast<unsigned char>(c - 'A' + 'a');
        return c;
    };
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [&](char x, char y) {
        return swapped(static_cast<unsigned char>(x)) < swapped(static_cast<unsigned char>(y));
    });
}

bool name_chunks_less(const std::vector<NameChunk>& a, const std::vector<NameChunk>& b) {
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        const NameChunk& x = a[i];
        const NameChunk& y = b[i];
        // Where one name has a number and the other has text, the number goes first.
        if (x.number != y.number) return x.number;
        // Comparing values puts file2 before file10, which a byte comparison would reverse. Equal
        // values such as 01 and 1 fall through to the text, where 01 comes first.
        if (x.number && x.value != y.value) return x.value < y.value;
        const int order = x.text.compare(y.text);
        if (order != 0) return order < 0;
    }
    // When all shared chunks are equal, the shorter name goes first; equal lengths give false, as
    // a strict order requires.
    return a.size() < b.size();
}

namespace {

std::string format_mtime(const struct timespec& mtime) {
    std::time_t seconds = mtime.tv_sec;
    long millis = mtime.tv_nsec / 1000000;
    // Times before 1970 are shown as the epoch, with the milliseconds cleared as well.
    if (seconds < 0) seconds = 0, millis = 0;
    struct tm utc {};
    // gmtime_r fails when the year does not fit in its int field; a fixed time is returned then,
    // so one odd file does not fail the listing.
    if (!::gmtime_r(&seconds, &utc)) return "1970-01-01T00:00:00.000Z";
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday,
                       utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
}

// A cursor that cannot be read is not an error but means the first page: missing, empty, a lone
// plus sign, a character that is no digit, or a number beyond 64 bits. "+200" is read as 200.
std::size_t parse_cursor(const std::optional<std::string>& cursor) {
    if (!cursor) return 0;
    std::string_view text = *cursor;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return 0;
        value = value * 10 + d;
    }
    return value > std::numeric_limits<std::size_t>::max() ? std::numeric_limits<std::size_t>::max()
                                                           : static_cast<std::size_t>(value);
}

// A folder waiting to be listed.
struct PendingFolder {
    std::string rel;        // below the workspace root
    std::string path;       // absolute, system form
    std::string last_name;  // for the .quarrytide/skills rule
    bool checked = true;    // false once a component was not valid UTF-8
    // The requested folder is level 1, and a subfolder is queued only while its parent's level is
    // below the depth, so a depth of 1 lists direct entries alone.
    unsigned level = 1;
};

struct ListedItem {
    std::string name;
    struct stat st {};
    // Worked out once per item, since the sort compares each item several times.
    std::vector<NameChunk> key;
    // The metadata is that of the entry itself, so a link to a folder sorts among the files.
    bool own_folder() const { return S_ISDIR(st.st_mode); }
};

std::string join_path(const std::string& folder, const std::string& name) {
    // The special case avoids "//name" when the folder is the file system root.
    return folder == "/" ? "/" + name : folder + "/" + name;
}

}  // namespace

LocalResult<ordered_json> local_fs_tree(const fs::path& root, const TreeArgs& args) {
    const std::string_view page_path = args.path;
    const fs::path folder = TRY(resolve_in_root(root, page_path));
    Fd root_fd = TRY(root_handle(root, page_path));
    const std::string folder_rel = relative_to(root, folder);
    auto folder_meta = stat_beneath(root_fd.get(), folder_rel);
    if (!folder_meta && folder_meta.error() == kEscapedRoot) return Err{outside_root_error(page_path)};
    if (!folder_meta) return Err{local_error_from_io(folder_meta.error(), page_path)};
    if (!S_ISDIR(folder_meta->st_mode)) return Err{bad_request_error(fmt::format("{} is not a folder", page_path))};

    unsigned depth = args.depth.value_or(1);
    // The depth is held to 1 through 3, whatever the caller asks for.
    if (depth == 0) depth = 1;
    if (depth > 3) depth = 3;

    // Where the listed folder itself sits decides part of the hidden rule for what is inside.
    PendingFolder first{folder_rel, folder.native(), "", true, 1};
    // If the requested folder is itself hidden, everything in it is left out and the listing comes
    // back empty instead of failing.
    const bool all_hidden = is_hidden_path(root, folder);
    // Leaves the last component in last_name, so "a/b/c" gives "c". One component that is not
    // valid UTF-8 turns the hidden check off for this folder and all below it.
    for (std::string_view rest = folder_rel; !rest.empty();) {
        const std::size_t slash = rest.find('/');
        const std::string_view part = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (!is_valid_utf8(part)) {
            first.checked = false;
            break;
        }
        first.last_name = std::string(part);
    }

    ordered_json collected = ordered_json::array();
    bool truncated = false;
    std::deque<PendingFolder> queue;
    queue.push_back(std::move(first));
    // The queue lists a whole level before the next one, so when the entry limit cuts the result
    // short, it is the deepest entries that are missing.
    while (!queue.empty() && !truncated) {
        PendingFolder current = std::move(queue.front());
        queue.pop_front();
        // A folder that cannot be opened (gone, unreadable, swapped for a link) is left out.
        auto fd = open_beneath(root_fd.get(), current.rel, O_RDONLY | O_DIRECTORY);
        if (!fd) continue;
        Fd owned = std::move(fd).value();
        DIR* listing = ::fdopendir(owned.get());
        // On failure the descriptor still belongs to owned, which closes it here; releasing it
        // before this test would leak it.
        if (!listing) continue;
        owned.release();  // closedir closes it
        const int dir = ::dirfd(listing);

        std::vector<ListedItem> items;
        while (dirent* entry = ::readdir(listing)) {
            std::string name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (all_hidden) continue;
            if (current.checked && is_valid_utf8(name) && is_hidden_component(current.last_name, name)) continue;
            ListedItem item;
            // An entry that vanished after readdir returned it is dropped without failing the
            // listing.
            if (::fstatat(dir, name.c_str(), &item.st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // The key is made from the name, so this has to come before the name is moved.
            item.key = split_name_for_sort(name);
            item.name = std::move(name);
            items.push_back(std::move(item));
        }
        // Folders come first, then natural order. The chunks are compared both ways because
        // neither being less means a tie, as with "a" and "A", which case_tie_less then settles.
        std::stable_sort(items.begin(), items.end(), [](const ListedItem& a, const ListedItem& b) {
            if (a.own_folder() != b.own_folder()) return a.own_folder();
            if (name_chunks_less(a.key, b.key)) return true;
            if (name_chunks_less(b.key, a.key)) return false;
            return case_tie_less(a.name, b.name);
        });

        for (ListedItem& item : items) {
            // The limit counts entries over all folders. It is tested before an entry is added, so
            // truncated is set only when something is really left out.
            if (collected.size() >= kTreeEntryLimit) {
                truncated = true;
                break;
            }
            const std::string path = join_path(current.path, item.name);
            ordered_json entry = ordered_json::object();
            entry["name"] = lossy_utf8(item.name);
            entry["path"] = lossy_utf8(path);
            std::optional<std::string> target;
            bool heavy = false;
            bool descend = false;
            if (S_ISLNK(item.st.st_mode)) {
                entry["type"] = "symlink";
                entry["size"] = 0;
                char buffer[PATH_MAX + 1];
                const ssize_t n = ::readlinkat(dir, item.name.c_str(), buffer, sizeof buffer);
                // readlinkat adds no terminator, so the length it returns is used. A completely
                // full buffer may hold a cut-off target, and the entry then goes without one, as
                // it does when the call fails.
                if (n >= 0 && static_cast<std::size_t>(n) < sizeof buffer) target = lossy_utf8({buffer, static_cast<std::size_t>(n)});
            } else if (S_ISDIR(item.st.st_mode)) {
                entry["type"] = "directory";
                entry["size"] = 0;
                heavy = is_heavy(item.name);
                descend = !heavy && current.level < depth;
            } else {
                entry["type"] = "file";
                entry["size"] = static_cast<std::uint64_t>(item.st.st_size);
            }
            entry["mtime"] = format_mtime(item.st.st_mtim);
            if (target) entry["target"] = std::move(*target);
            if (heavy) entry["heavy"] = true;
            collected.push_back(std::move(entry));
            if (descend) {
                PendingFolder child;
                // The child keeps the raw name. The text in the entry may hold replacement
                // characters and could not be used to open the folder again.
                child.rel = current.rel.empty() ? item.name : current.rel + "/" + item.name;
                child.path = path;
                child.checked = current.checked && is_valid_utf8(item.name);
                child.last_name = child.checked ? item.name : std::string();
                child.level = current.level + 1;
                queue.push_back(std::move(child));
            }
        }
        ::closedir(listing);
    }

    // The cursor is the index at which a page starts.
    const std::size_t total = collected.size();
    const std::size_t start = parse_cursor(args.cursor);
    // A cursor past the end gives an empty page, not an error. With 250 entries, a page size of,
    // say, 100 and a cursor of 200, begin is 200, end is 250 and no further cursor is returned.
    const std::size_t begin = std::min(start, total);
    const std::size_t end = begin + std::min(kTreePageSize, total - begin);
    ordered_json page = ordered_json::array();
    for (std::size_t i = begin; i < end; ++i) page.push_back(std::move(collected[i]));

    ordered_json out = ordered_json::object();
    out["path"] = slash_text(folder);
    out["entries"] = std::move(page);
    // start < total is tested first because the subtraction is unsigned and would wrap. Each page
    // walks the tree anew, so the cursor only makes sense with the same path and depth.
    if (start < total && total - start > kTreePageSize) out["cursor"] = std::to_string(end);
    out["truncated"] = truncated;
    return out;
}

// --- upload and download -----------------------------------------------------------------------

LocalResult<json> local_fs_upload(const fs::path& root, std::string_view page_path, std::string_view bytes) {
    // Refused by size before the path is resolved, so an upload that is too big creates no
    // folders.
    if (bytes.size() > kTransferLimit) return Err{too_large_error(page_path, kTransferLimitMb, bytes.size())};
    // An upload replaces whatever file stands at the target.
    return write_checked(root, page_path, bytes, [](const struct stat*) -> LocalResult<void> { return {}; });
}

LocalResult<DownloadFile> local_fs_download_file(const fs::path& root, const DownloadArgs& args) {
    const std::string_view page_path = args.path;
    const fs::path target = TRY(resolve_in_root(root, page_path));
    OpenedFile file = TRY(open_regular_file(root, target, page_path));
    const auto size = static_cast<std::uint64_t>(file.st.st_size);
    if (size > kTransferLimit) return Err{too_large_error(page_path, kTransferLimitMb, size)};
    // Hands the open descriptor to the caller together with the size at the time of opening. The
    // file may change length while it is being sent, so the size is no promise of how many bytes
    // will follow.
    return DownloadFile{std::move(file.fd), size};
}

LocalResult<std::string> local_fs_download(const fs::path& root, const DownloadArgs& args) {
    const std::string_view page_path = args.path;
    DownloadFile file = TRY(local_fs_download_file(root, args));
    // Reading one byte past the limit exposes a file that grew after the size check; with the bare
    // limit it would be cut short and returned as if complete.
    auto bytes = read_capped(file.fd.get(), kTransferLimit + 1, file.size);
    if (!bytes) return Err{local_error_from_io(bytes.error(), page_path)};
    if (bytes->size() > kTransferLimit) return Err{too_large_error(page_path, kTransferLimitMb, bytes->size())};
    return std::move(bytes).value();
}

}  // namespace vantorelle::workspace
