#pragma once
// How an MCP server stands, in a listing (listMcpServers, getMcpServer) and in a run's note of
// its servers ("custom" event "mcp.servers"); `to_text` gives the protocol's word for it.

#include <string_view>

namespace vantorelle::runtime::mcp {

enum class ServerState {
    Configured,    // listed, not checked
    Starting,      // a run's server still starting: its tools come when it is ready
    Connected,
    Unauthorized,  // the server asks to sign in
    Failed,
    Invalid,    // the entry cannot be used
    Disabled,   // "enabled": false
    Untrusted,  // a folder's own command (or saved values) before the folder is trusted
};

constexpr std::string_view to_text(ServerState s) {
    switch (s) {
        case ServerState::Configured: return "configured";
        case ServerState::Starting: return "starting";
        case ServerState::Connected: return "connected";
        case ServerState::Unauthorized: return "unauthorized";
        case ServerState::Failed: return "failed";
        case ServerState::Invalid: return "invalid";
        case ServerState::Disabled: return "disabled";
        case ServerState::Untrusted: return "untrusted";
    }
    return "failed";
}

}  // namespace vantorelle::runtime::mcp
