#pragma once
// A client of one MCP server: started as a command on standard streams (JSON-RPC lines) or
// reached at a URL (streamable HTTP: each request a POST answered with JSON or an event
// stream). Every request has a deadline; a server that hangs, crashes or answers nonsense fails
// the request, never the caller.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace vantorelle::runtime::mcp {

struct Failure {
    enum class Kind { Failed, Unauthorized };
    Kind kind = Kind::Failed;
    std::string message;
};

template <class T>
using McpResult = Result<T, Failure>;

struct Tool {
    std::string name;
    std::string description;
    json input_schema = json::object();
};

class Session {
public:
    virtual ~Session() = default;
    // One request; its "result", or the failure (an error answer gives its message).
    virtual McpResult<json> request(const std::string& method, const json& params) = 0;
    virtual McpResult<void> notify(const std::string& method, const json& params) = 0;
};

// Where a server runs: the entry of its file, the folder of the task (a command's default
// working folder) and the time each request may take.
struct Target {
    ordered_json entry;
    std::filesystem::path folder;
    std::chrono::milliseconds timeout{60000};
    // Values kept on this computer (mcp_vault.h): what "${secret:KEY}" stands for, and the
    // sign-in's access token, sent as a bearer header unless the entry names an Authorization.
    std::map<std::string, std::string> secrets;
    std::string bearer;
};

// Starts or reaches the server and does the protocol's handshake.
McpResult<std::unique_ptr<Session>> connect(const Target& target);

// The server's tools, every page of them.
McpResult<std::vector<Tool>> list_tools(Session& session);

// Calls one tool; the result's text content joined (images and other parts named).
McpResult<std::string> call_tool(Session& session, const std::string& name, const json& arguments, bool& is_error);

// "${VAR}" in a text replaced by the environment's value (empty when unset), "${secret:KEY}" by
// the value kept on this computer; a secret that is not kept is an error naming it.
Result<std::string, std::string> expand(const std::string& text, const std::map<std::string, std::string>& secrets = {});

}  // namespace vantorelle::runtime::mcp
