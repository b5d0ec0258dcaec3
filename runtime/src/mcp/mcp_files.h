#pragma once
// The MCP configuration files the runtime starts servers from, the same files the host's
// configuration commands edit: the user's ($VANTORELLE_HOME/mcp.json, the folder the host decides)
// and the folder's own (<folder>/.vantorelle/mcp.json). Entries are read as they stand; edits
// rewrite one entry and keep the rest of the file (its key order, unknown keys, a leading U+FEFF
// and CRLF line endings).

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "mcp/server_state.h"

namespace vantorelle::runtime::mcp {

enum class Scope { User, Project };

std::string_view scope_name(Scope scope);  // "user", "project"

// The user's file: mcp.json in the folder the host gives as VANTORELLE_HOME (absolute); none when
// it gave none.
Result<std::filesystem::path, std::string> user_file();
std::filesystem::path project_file(const std::filesystem::path& folder);

// One server as a file names it.
struct Entry {
    std::string name;
    Scope source = Scope::User;
    std::filesystem::path file;
    ordered_json value;     // the entry object as stored
    std::string invalid;    // why the entry cannot be used; empty when it can
};

struct Problem {
    std::string file;
    std::string server;  // empty for a problem of the whole file
    std::string message;
};

struct Listing {
    std::vector<Entry> servers;  // the folder's own first; a name in both files is the folder's
    std::vector<Problem> problems;
};

// Reads both files for `folder`. A missing file holds no servers; a file that cannot be read or
// parsed is one problem and no servers.
Listing read_files(const std::filesystem::path& folder);

// Why `entry` cannot be used as a server, or the empty text.
std::string check_entry(const ordered_json& entry);
bool valid_name(std::string_view name);

// "stdio", "sse", "http", or the empty text for an entry that names neither.
std::string transport_of(const ordered_json& entry);
bool enabled_of(const Entry& server);
// What keeps a server from being connected, as its listed state (Invalid, Disabled, or Untrusted
// for a command in the file of a folder that is not trusted); nullopt when nothing does.
std::optional<ServerState> blocked_state(const Entry& server, bool folder_trusted);
// What the listing says of a server in a blocked state (the same text refuses its sign-in):
// why it is invalid, why it waits for trust; empty for a server turned off.
std::string blocked_text(const Entry& server, ServerState state);
// How long one request to the server may take: its "timeout" in seconds, 60 by default.
std::chrono::milliseconds request_timeout(const ordered_json& entry);

// Rewrites the file: `edit` receives the "mcpServers" object (created when missing) and answers
// an error text to refuse. The file keeps everything else; it is replaced atomically.
Result<void, std::string> edit_file(const std::filesystem::path& file,
                                    const std::function<Result<void, std::string>(ordered_json&)>& edit);

// The folders the user trusts to start their own file's commands, kept beside the user's file.
bool is_trusted(const std::filesystem::path& folder);
Result<void, std::string> trust(const std::filesystem::path& folder);

}  // namespace vantorelle::runtime::mcp
