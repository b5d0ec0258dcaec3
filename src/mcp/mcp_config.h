#pragma once
// The MCP configuration files the local runtime reads its servers from: one per user and one per
// project (a linked folder). The page reads a file with a revision stamp (the SHA-256 of its
// bytes) and writes it back only while the file still has that revision.

#include "core/linked_folders.h"
#include "base/json.h"
#include "base/result.h"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantorelle {

// The linked folders a project file must stay inside; null: no folder is linked.
using LinkedFolderSet = std::shared_ptr<LinkedFolders>;

// A file or a text to be written may have at most this many bytes.
inline constexpr std::size_t kMcpConfigLimit = 262144;

// The 23 bytes written by "open" when the file is missing.
inline constexpr std::string_view kMcpConfigTemplate = "{\n  \"mcpServers\": {}\n}\n";

// One file as the page sees it. Members in the order of the JSON form.
struct McpConfigFile {
    std::string path;      // lossy text of the full path
    bool exists = false;   // whether the file existed when it was read
    std::string text;      // the whole file, exactly as stored (a leading U+FEFF stays)
    std::string revision;  // 64 lowercase hex digits of the SHA-256 of the bytes; empty when missing

    ordered_json to_json() const;
    bool operator==(const McpConfigFile&) const = default;
};

struct McpConfigError {
    enum class Kind { Invalid, Conflict, Io };

    Kind kind = Kind::Invalid;
    std::string message;                  // Invalid and Io; always valid UTF-8
    std::optional<McpConfigFile> current; // Conflict: the file as the write found it

    static McpConfigError invalid(std::string_view message);
    static McpConfigError io(std::string_view message);
    static McpConfigError conflict(McpConfigFile current);

    std::string_view kind_name() const;  // "invalid", "conflict", "io"
    // {"kind", "message"} or {"kind", "current"}.
    ordered_json to_json() const;
};

// The folder of the user's file: $VANTORELLE_HOME when that is set and not empty (it must be an
// absolute path), else ~/.vantorelle. The environment is read on every call. The local runtime is
// handed this folder when it starts, so the host and the runtime read the same file.
Result<std::filesystem::path, std::string> mcp_user_folder();

// Where the file lives. With a folder: `folder` as given, then ".vantorelle/mcp.json", once the
// folder is found to lie inside a linked folder ("Unknown folder" otherwise). Without one:
// mcp.json in mcp_user_folder(). Takes the set's lock itself.
Result<std::filesystem::path, std::string> mcp_config_path(const LinkedFolderSet& folders,
                                                           const std::optional<std::string>& folder);

// Reads the file at `path` (a link followed to its target, the path kept as given): missing gives
// exists false; other read errors kind "io"; a file over the limit or not UTF-8 kind "invalid".
Result<McpConfigFile, McpConfigError> read_mcp_config(const std::filesystem::path& path);

// The file for the page: the path, then the read. A project file whose folder or file leads out of
// the linked folders through a link (its own, or one of its folder's) is refused rather than read.
Result<McpConfigFile, McpConfigError> load_mcp_config(const LinkedFolderSet& folders,
                                                      const std::optional<std::string>& folder);

// How deep the file's JSON may nest: what the runtime's reader of the file takes.
inline constexpr std::size_t kMcpConfigDepth = kMaxJsonDepth;

// Checks `text` as a configuration: size, one JSON value (a leading U+FEFF ignored) nested no
// deeper than kMcpConfigDepth, an object, "mcpServers" absent or an object. The message of the
// first failure.
Result<void, std::string> check_mcp_config_text(std::string_view text);

// Writes `text` when the file's current revision is `revision` (empty: the file must not exist),
// then answers the file as written. A file that is a link is written through it: its target is
// replaced, in the target's folder, and the link stays a link. For a project file the target is
// held to the rules of a file in place; a link into a folder that does not exist is refused.
Result<McpConfigFile, McpConfigError> write_mcp_config(const LinkedFolderSet& folders,
                                                       const std::optional<std::string>& folder,
                                                       std::string_view text, std::string_view revision);

// For "open": the file's path, with the template written first when the file is missing, where a
// save would write it: through a link at its target, under the same folder rules, and refused
// where a save is refused, with the same message. The template is created exclusively; a link put
// there meanwhile is not followed. Plain message texts.
Result<std::filesystem::path, std::string> prepare_mcp_config_for_open(const LinkedFolderSet& folders,
                                                                       const std::optional<std::string>& folder);

}  // namespace vantorelle
