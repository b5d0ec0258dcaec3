#pragma once
// The bodies of the workspace file commands: read, write, mkdir, rename, remove, tree listing,
// upload and download. Each takes the workspace root already resolved by resolve_workspace_root
// (a canonical folder inside a linked folder) and its parsed arguments, runs blocking file work,
// and returns the command's value or the LocalError to reject it with. The dispatcher runs them
// on the blocking pool.
//
// Every path the page names is checked by the resolvers of paths.h (for their messages) and then
// reached through directory handles (fs_handle.h): a link swapped in between the check and the
// act fails the command with 403 instead of leading outside the root.

#include "workspace/paths.h"
#include "base/unique_fd.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorelle::workspace {

inline constexpr std::uint64_t kTextLimit = 5ull * 1024 * 1024;       // read as text, write
inline constexpr std::uint64_t kTransferLimit = 90ull * 1024 * 1024;  // upload, download
inline constexpr std::size_t kTreeEntryLimit = 20000;
inline constexpr std::size_t kTreePageSize = 5000;

struct ReadArgs {
    std::string root;
    std::string path;
};
struct WriteArgs {
    std::string root;
    std::string path;
    std::string text;
    std::optional<std::string> etag;
};
struct MkdirArgs {
    std::string root;
    std::string path;
};
struct RenameArgs {
    std::string root;
    std::string from;
    std::string to;
    bool overwrite = false;
};
struct RemoveArgs {
    std::string root;
    std::string path;
    bool recursive = false;
};
struct TreeArgs {
    std::string root;
    std::string path;
    std::optional<std::uint8_t> depth;
    std::optional<std::string> cursor;
};
struct DownloadArgs {
    std::string root;
    std::string path;
};
// What an upload names in its headers; its bytes are the request body.
struct UploadRequest {
    std::string root;
    std::string path;
};

// {"text", "etag", "size"} for UTF-8 text up to 5 MiB, else {"tooLarge": true, "size", "binary"}.
LocalResult<ordered_json> local_fs_read(const fs::path& root, const ReadArgs& args);
// {"etag"}: creates a missing file without an etag, replaces exactly the version of `etag`.
LocalResult<json> local_fs_write(const fs::path& root, const WriteArgs& args);
// null
LocalResult<json> local_fs_mkdir(const fs::path& root, const MkdirArgs& args);
// null
LocalResult<json> local_fs_rename(const fs::path& root, const RenameArgs& args);
// null
LocalResult<json> local_fs_remove(const fs::path& root, const RemoveArgs& args);
// {"path", "entries", "cursor"?, "truncated"}
LocalResult<ordered_json> local_fs_tree(const fs::path& root, const TreeArgs& args);
// {"etag"}: replaces the file unconditionally.
LocalResult<json> local_fs_upload(const fs::path& root, std::string_view page_path, std::string_view bytes);
// The file's bytes.
LocalResult<std::string> local_fs_download(const fs::path& root, const DownloadArgs& args);
// The file a download answers with: open for reading, a regular file within the transfer limit,
// and its size when opened. Lets the bytes be read where they are needed instead of here.
struct DownloadFile {
    UniqueFd fd;
    std::uint64_t size = 0;
};
LocalResult<DownloadFile> local_fs_download_file(const fs::path& root, const DownloadArgs& args);

// The sort key of a tree entry's name: lower-cased, split into digit runs and other runs.
struct NameChunk {
    bool number = false;
    std::uint64_t value = 0;  // saturates at the largest value
    std::string text;         // the digits of a number chunk, or the text
};
std::vector<NameChunk> split_name_for_sort(std::string_view name);
// Strict order over two chunk lists: numbers before text, numbers by value then digits.
bool name_chunks_less(const std::vector<NameChunk>& a, const std::vector<NameChunk>& b);
// Between two names of equal keys (they differ only in case): the one whose first differing
// letter is lower-case comes first, so the order never follows the folder's own order.
bool case_tie_less(std::string_view a, std::string_view b);
// Full Unicode lower-casing of UTF-8 text (invalid sequences become U+FFFD).
std::string lower_case_text(std::string_view text);

}  // namespace vantorelle::workspace
