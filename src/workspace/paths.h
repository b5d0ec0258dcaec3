#pragma once
// Confinement of page-supplied paths to a workspace root, and the small rules every workspace
// file command shares: I/O error mapping, entity tags, the hidden-path rule, the binary sniff
// and the upload header decoding.
//
// The resolvers here decide by path text and one canonicalisation, and give the messages the page
// expects. They are a check, not the act: the commands then reach the resolved path through
// directory handles (fs_handle.h), so a link swapped in after the check cannot lead outside.

#include "core/local_error.h"
#include "base/result.h"

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace vantorelle::workspace {

namespace fs = std::filesystem;

template <class T>
using LocalResult = Result<T, LocalError>;

// --- text --------------------------------------------------------------------------------------

// How a path is reported to the page: its text, lossily converted, with "/" separators.
std::string slash_text(const fs::path& path);

// --- confinement -------------------------------------------------------------------------------

// True when `path` is `root` or lies below it, comparing whole components exactly.
bool is_within(const fs::path& root, const fs::path& path);
// `path` relative to `root` as "a/b/c" ("" for the root itself). Requires is_within.
std::string relative_to(const fs::path& root, const fs::path& path);

// The lexically normalised page path ("." dropped, repeated and trailing "/" removed), or
// 400 for a relative path, one holding "..", or one longer than the system allows (PATH_MAX
// in all, NAME_MAX a name), 403 when it is not below the root by text.
LocalResult<fs::path> check_root_and_path(const fs::path& root, std::string_view page_path);
// An existing target, canonical (links followed), that must still lie below the root.
LocalResult<fs::path> resolve_in_root(const fs::path& root, std::string_view page_path);
// A target that may be missing: the canonical nearest existing ancestor joined with the
// missing names.
LocalResult<fs::path> resolve_target_in_root(const fs::path& root, std::string_view page_path);
// An existing entry to move or remove: the canonical parent joined with the entry's own name (a
// final link is not followed). The root itself is refused with 400.
LocalResult<fs::path> refuse_workspace_root(const fs::path& root, std::string_view page_path);

// --- errors ------------------------------------------------------------------------------------

// Maps an errno (or kEscapedRoot from fs_handle.h) to the record the page sees.
LocalError local_error_from_io(int err, std::string_view page_path);
LocalError etag_mismatch_error(std::string_view page_path, std::string current_etag);
LocalError outside_root_error(std::string_view page_path);
// 400 for a path the system refuses (PATH_MAX bytes or more, or a name longer than NAME_MAX):
// made anyway through handles, it could be neither read back nor renamed.
LocalError path_too_long_error(std::string_view page_path);
// "{path} is larger than {limit_mb} MB", with size and binary false.
LocalError too_large_error(std::string_view page_path, unsigned limit_mb, std::uint64_t size);

// --- entity tags, hidden paths, sniffing, headers ----------------------------------------------

// "\"{nanoseconds since 1970}-{length}\"", a time before 1970 counting as 0.
std::string make_etag(const struct timespec& mtime, std::uint64_t length);
std::string make_etag(const struct stat& st);

// True when the bytes hold a 0 byte. Callers pass at most the first 8192 bytes of a file.
inline constexpr std::size_t kSniffBytes = 8192;
bool looks_binary(std::string_view bytes);

// Whether the entry named `name` inside a folder whose last component is `parent_name` is hidden
// on its own account (.git, .scratch, .attachments, or skills directly inside .quarrytide).
bool is_hidden_component(std::string_view parent_name, std::string_view name);
// The rule over a whole path below the root; components after the first one that is not valid
// UTF-8 are not looked at. A path not below the root is not hidden.
bool is_hidden_path(const fs::path& root, const fs::path& path);

// Reads a form-encoded header (names in lower case in `headers`): 400 "{name} is missing" when
// absent or holding a byte other than tab or visible ASCII; the value ends at the first "&".
LocalResult<std::string> read_required_header(const std::map<std::string, std::string>& headers,
                                              std::string_view name);

}  // namespace vantorelle::workspace
