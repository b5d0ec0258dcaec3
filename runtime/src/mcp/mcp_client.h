#pragma once
// A client of one MCP server: started as a command on standard streams (JSON-RPC lines) or
// reached at a URL, as streamable HTTP (each request a POST answered with JSON or an event
// stream) or, for an entry of type "sse", over the older transport (answers on one long event
// stream, requests posted to the address it names). Every request has a deadline; a server that
// hangs, crashes or answers nonsense fails the request, never the caller.

#include <atomic>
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
    // Cancelled: the caller's `cancelled` flag ended the wait.
    enum class Kind { Failed, Unauthorized, Cancelled };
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
    // One request; its "result", or the failure (an error answer gives its message). When
    // `cancelled` becomes true the wait ends within a tenth of a second, a command server (or one
    // of the older event stream) is told, and the request fails with Kind::Cancelled.
    virtual McpResult<json> request(const std::string& method, const json& params,
                                    const std::atomic<bool>* cancelled = nullptr) = 0;
    virtual McpResult<void> notify(const std::string& method, const json& params) = 0;
    // Ends a started server at once (its whole process group), without waiting for it; requests in
    // flight fail. Safe on any thread while the session lives.
    virtual void terminate() {}
    // False once the session is known to be over (a server's event stream that ended).
    virtual bool alive() const { return true; }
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

// Starts or reaches the server and does the protocol's handshake. A command server is a child of
// the calling thread: it gets SIGKILL when that thread ends.
McpResult<std::unique_ptr<Session>> connect(const Target& target, const std::atomic<bool>* cancelled = nullptr);

// The server's tools, every page of them.
McpResult<std::vector<Tool>> list_tools(Session& session, const std::atomic<bool>* cancelled = nullptr);

// A tool's answer as the model reads it: the text parts as they are, audio and resources named
// with their type and size, the structured content when no text came with it. Images (PNG, JPEG,
// GIF, WebP, a few at most) are kept for a model that takes them, each named in the text where it
// stood; otherwise, and when too many or too large, they are named as the rest is.
struct ToolImage {
    std::string mime;
    std::string data;  // decoded
};
struct CallResult {
    std::string text;
    bool is_error = false;  // the tool ran and reported a failure
    std::vector<ToolImage> images;
};
enum class Images { AsNotes, Kept };
inline constexpr std::size_t kMaxToolImages = 8;
inline constexpr std::size_t kMaxToolImageBytes = 8 * 1024 * 1024;
CallResult tool_result(const json& result, Images images = Images::AsNotes);

// Calls one tool.
McpResult<CallResult> call_tool(Session& session, const std::string& name, const json& arguments,
                                const std::atomic<bool>* cancelled = nullptr, Images images = Images::AsNotes);

// "${VAR}" in a text replaced by the environment's value (empty when unset), "${secret:KEY}" by
// the value kept on this computer; a secret that is not kept is an error naming it.
Result<std::string, std::string> expand(const std::string& text, const std::map<std::string, std::string>& secrets = {});

}  // namespace vantorelle::runtime::mcp
