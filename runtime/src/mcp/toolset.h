#pragma once
// The MCP tools one run offers the model: the tools of the enabled servers of the user's and the
// run folder's mcp.json (the same listing as listMcpServers; a folder's own command servers only
// once the folder is trusted), connected through the process's pool.
//
// Names: the model sees a server's tool as "mcp__{server}__{tool}", every character other than
// ASCII letters, digits, "_" and "-" replaced by "_" (what model tool names allow). A name longer
// than 64 characters, or one already given to another tool of the run, keeps its first 55
// characters followed by "_" and 8 hexadecimal digits of a hash of the server and tool names. No
// built-in tool name begins with "mcp__", so the names never collide with them, and a run keeps
// every name it gave. The toolset maps each name back to its server and tool.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mcp/connections.h"
#include "mcp/server_state.h"

namespace vantorelle::runtime::mcp {

inline constexpr std::string_view kToolPrefix = "mcp__";
inline constexpr std::size_t kMaxToolName = 64;

// Gives each server's tool its model name, once; `find` maps a name back.
class ToolNames {
public:
    struct Origin {
        std::string server;
        std::string tool;
    };
    // The name of the tool; the same one when asked again.
    std::string assign(const std::string& server, const std::string& tool);
    const Origin* find(const std::string& name) const;

private:
    std::map<std::string, Origin> m_by_name;
    std::map<std::pair<std::string, std::string>, std::string> m_by_origin;
};

struct Entry;

// How a usable server of the listing is reached from `folder`: its entry with what is kept on this
// computer for it (`data_dir`: the runtime's data folder; empty: nothing kept). The same for a
// run and for a listing, so both find the same pooled connection.
WantedServer wanted_server(const Entry& entry, const std::filesystem::path& folder, const std::filesystem::path& data_dir);

// How one server stood when the run began.
struct ServerNote {
    std::string name;
    ServerState state = ServerState::Starting;  // Connected, Starting or Failed
    std::string error;
    std::size_t tools = 0;
};

class Toolset {
public:
    // Most tools one run offers from all its servers together; the rest are left out.
    static constexpr std::size_t kMaxTools = 100;

    // `data_dir`: the runtime's data folder, whose kept values (secrets, sign-in tokens) the
    // connections use; empty: none.
    Toolset(ConnectionPool& pool, std::filesystem::path folder, std::filesystem::path data_dir = {});
    ~Toolset();
    Toolset(const Toolset&) = delete;
    Toolset& operator=(const Toolset&) = delete;

    // Reads the files, takes a connection to each usable server (starting those not connected
    // yet) and waits for them together, each at most until `wait` after its start (a server an
    // earlier run started long ago and that is still starting is not waited for again).
    std::vector<ServerNote> open(std::chrono::milliseconds wait, const std::atomic<bool>& cancelled);

    // The tool definitions (chat-completions "tools" form) of every server that is ready; a
    // server that becomes ready later adds its tools to the next turn.
    json definitions();

    bool offers(const std::string& name) const { return m_offered.count(name) > 0; }
    // "{tool} ({server})", for the transcript and the approval request.
    std::string describe(const std::string& name) const;
    McpResult<CallResult> call(const std::string& name, const json& arguments, const std::atomic<bool>* cancelled,
                               Images images = Images::AsNotes);

private:
    struct Offered {
        std::size_t server = 0;  // index into m_connections
        std::string tool;
        json definition;
    };

    void add_ready_servers();

    ConnectionPool& m_pool;
    std::filesystem::path m_folder;
    std::filesystem::path m_data_dir;
    std::vector<std::shared_ptr<Connection>> m_connections;
    std::vector<bool> m_added;  // whose tools are offered
    ToolNames m_names;
    std::map<std::string, Offered> m_offered;
    std::vector<std::string> m_order;  // offered names in the order given
};

}  // namespace vantorelle::runtime::mcp
